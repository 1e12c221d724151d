// The sidecars' shutdown at exit, with real stand-in children: the connector's operations are fakes
// that record each call and do the real process work (write, wait, kill), and the engine children
// run through the child-process plugin with a watcher like the engine's.
#include "vl/shell/shutdown.hpp"

#include "vl/os/fd.hpp"
#include "vl/os/spawn.hpp"
#include "vl/whatsapp/codes.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iterator>
#include <thread>

#include <sys/wait.h>

namespace vl::shell {
namespace {

using namespace std::chrono_literals;
using whatsapp::BridgeRecord;
using whatsapp::ConnectorProcessState;
using whatsapp::WhatsAppBridgeState;
using whatsapp::WhatsAppErrorCode;

// A stand-in connector: copies its standard input into `file` until the input ends, then exits.
whatsapp::OwnedProcessTree start_connector(const std::filesystem::path& file, std::optional<int>* connector_stdin) {
  os::SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", "cat > '" + file.string() + "'"};
  request.env = os::current_environment();
  request.stdio = {connector_stdin != nullptr ? os::Stdio::Pipe : os::Stdio::Null, os::Stdio::Null, os::Stdio::Null};
  auto child = os::spawn(request);
  EXPECT_TRUE(child);
  if (connector_stdin != nullptr) *connector_stdin = child->in.release();
  whatsapp::OwnedProcessTree out;
  out.leader_pid = child->pid;
  out.process_group_id = child->pid;
  return out;
}

using vl::test::read_file;

// Records every call; stops and kills the stand-in for real.
struct FakeOps : whatsapp::ConnectorOperations {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> frames;
  bool stop_fails = false;
  bool exited_by_itself = false;

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  std::expected<std::string, WhatsAppErrorCode> next_request_id(BridgeRecord& bridge) override {
    note("next_request_id");
    return whatsapp::next_request_id(bridge);
  }
  std::expected<int, WhatsAppErrorCode> write_frame_with_timeout(int fd, std::string frame) override {
    note("write");
    frames.push_back(frame);
    if (!os::write_all(fd, frame)) {
      ::close(fd);
      return std::unexpected(WhatsAppErrorCode::offline);
    }
    return fd;
  }
  void fail_connector(WhatsAppBridgeState& bridge, std::uint64_t, WhatsAppErrorCode code) override {
    note("fail " + std::string(whatsapp::wire_string(code)));
    std::scoped_lock lock(bridge.shared().lifecycle_mutex, bridge.shared().state_mutex);
    bridge.shared().record.last_error_code = std::string(whatsapp::wire_string(code));
  }
  std::expected<void, WhatsAppErrorCode> mark_connector_stopping(BridgeRecord& bridge, std::uint64_t generation) override {
    note("mark_stopping");
    if (bridge.bridge_generation != generation || (bridge.process_state != ConnectorProcessState::starting &&
                                            bridge.process_state != ConnectorProcessState::running)) {
      return std::unexpected(WhatsAppErrorCode::offline);
    }
    bridge.process_state = ConnectorProcessState::stopping;
    bridge.advance_state_revision();
    return {};
  }
  std::expected<void, WhatsAppErrorCode> stop_connector(WhatsAppBridgeState& bridge, std::uint64_t,
                                                        std::chrono::seconds grace) override {
    auto& shared = bridge.shared();
    pid_t pid = -1;
    {
      std::lock_guard lock(shared.state_mutex);
      note("stop " + std::to_string(grace.count()) + "s " +
           std::string(whatsapp::wire_string(shared.record.process_state)) +
           (shared.record.connector_stdin ? " stdin-open" : " stdin-closed"));
      if (shared.record.process_tree) pid = shared.record.process_tree->leader_pid;
    }
    if (stop_fails) return std::unexpected(WhatsAppErrorCode::upstream);
    auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
      auto done = os::try_wait_pid(pid);
      if (done && *done) {
        exited_by_itself = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid, SIGKILL);
        (void)os::wait_pid(pid);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(shared.state_mutex);
    shared.record.process_tree.reset();
    shared.record.process_state = ConnectorProcessState::stopped;
    shared.state_cv.notify_all();
    return {};
  }
  std::expected<void, WhatsAppErrorCode> kill_connector(WhatsAppBridgeState& bridge, std::uint64_t) override {
    note("kill");
    auto& shared = bridge.shared();
    std::optional<whatsapp::OwnedProcessTree> child;
    {
      std::scoped_lock lock(shared.lifecycle_mutex, shared.state_mutex);
      child = std::exchange(shared.record.process_tree, std::nullopt);
      if (shared.record.connector_stdin) ::close(*shared.record.connector_stdin);
      shared.record.connector_stdin.reset();
      shared.record.process_state = ConnectorProcessState::failed;
    }
    if (child) {
      ::kill(child->leader_pid, SIGKILL);
      (void)os::wait_pid(child->leader_pid);
    }
    return {};
  }
};

struct ConnectorCase {
  const char* name;
  ConnectorProcessState state;
  bool child;
  bool handshake;
  bool stdin_held;
  bool stop_fails;
  std::vector<std::string> calls;
  bool frame;  // exactly one SHUTDOWN frame, after which the connector read the end of its input
};

TEST(ShutdownConnector, EachStartingStateIsStoppedByItsRule) {
  using S = ConnectorProcessState;
  const std::vector<ConnectorCase> cases = {
      {"nothing started", S::stopped, false, false, false, false, {}, false},
      {"stopping", S::stopping, true, false, true, false, {"stop 3s stopping stdin-open"}, false},
      {"running with handshake",
       S::running,
       true,
       true,
       true,
       false,
       {"next_request_id", "write", "mark_stopping", "stop 3s stopping stdin-closed"},
       true},
      {"handshake without standard input",
       S::running,
       true,
       true,
       false,
       false,
       {"next_request_id", "fail VL-WA-LOCAL-OFFLINE", "kill", "kill"},
       false},
      {"starting", S::starting, true, false, true, false, {"mark_stopping", "stop 0s stopping stdin-closed"}, false},
      {"running without handshake",
       S::running,
       true,
       false,
       true,
       false,
       {"mark_stopping", "stop 0s stopping stdin-closed"},
       false},
      {"stopped with a child", S::stopped, true, false, true, false, {"stop 0s stopping stdin-closed"}, false},
      {"failed with a child", S::failed, true, false, false, false, {"stop 0s stopping stdin-closed"}, false},
      {"a failed stop ends in a kill",
       S::running,
       true,
       true,
       true,
       true,
       {"next_request_id", "write", "mark_stopping", "stop 3s stopping stdin-closed", "kill"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    auto input = dir.path() / "input";
    WhatsAppBridgeState bridge;
    FakeOps ops;
    ops.stop_fails = c.stop_fails;
    BridgeRecord& b = bridge.shared().record;
    b.bridge_generation = 7;
    b.request_counter = 2;
    b.process_state = c.state;
    b.handshake_complete = c.handshake;
    const auto revision = b.state_revision;
    if (c.child) b.process_tree = start_connector(input, c.stdin_held ? &b.connector_stdin : nullptr);

    stop_connector_on_exit(bridge, ops);
    EXPECT_EQ(ops.calls, c.calls);
    if (c.frame) {
      ASSERT_EQ(ops.frames.size(), 1u);
      EXPECT_EQ(ops.frames[0], R"({"id":"native_7_3","payload":{},"type":"SHUTDOWN","v":1})"
                               "\n");
      // The connector got the frame, then the end of its input, and ended by itself in its grace.
      if (!c.stop_fails) {
        EXPECT_TRUE(ops.exited_by_itself);
        EXPECT_EQ(read_file(input), ops.frames[0]);
      }
    } else {
      EXPECT_TRUE(ops.frames.empty());
    }
    if (c.child && !c.handshake && c.state != S::stopping) {
      EXPECT_NE(b.state_revision, revision);
    }
    // Whatever was started is gone; a second exit event finds nothing left to do.
    if (b.process_tree) {
      ::kill(b.process_tree->leader_pid, SIGKILL);
      (void)os::wait_pid(b.process_tree->leader_pid);
      ADD_FAILURE() << "a child is still registered";
    }
    auto before = ops.calls;
    stop_connector_on_exit(bridge, ops);
    EXPECT_EQ(ops.calls, before);
  }
}

TEST(ShutdownConnector, ALaunchInFlightIsMarkedThenWaitedForAndItsChildStopped) {
  vl::test::TempDir dir;
  WhatsAppBridgeState bridge;
  FakeOps ops;
  auto& shared = bridge.shared();
  shared.record.bridge_generation = 3;
  shared.record.process_state = ConnectorProcessState::starting;
  shared.record.launch_in_progress = true;
  bool seen_marked = false;
  // The launcher: it sees the stop request, files its child anyway and ends its launch.
  std::thread launcher([&] {
    std::unique_lock lock(shared.state_mutex);
    shared.state_cv.wait(lock, [&] { return shared.record.stop_requested; });
    seen_marked = shared.record.process_state == ConnectorProcessState::stopping && !shared.record.handshake_complete;
    lock.unlock();
    std::this_thread::sleep_for(200ms);
    lock.lock();
    shared.record.process_tree = start_connector(dir.path() / "input", nullptr);
    shared.record.launch_in_progress = false;
    shared.state_cv.notify_all();
  });
  stop_connector_on_exit(bridge, ops);
  launcher.join();
  EXPECT_TRUE(seen_marked);
  EXPECT_EQ(ops.calls, std::vector<std::string>{"stop 3s stopping stdin-closed"});
  EXPECT_FALSE(shared.record.process_tree.has_value());
}

TEST(ShutdownConnector, ALaunchThatNeverEndsIsWaitedForInStepsUpToTheCap) {
  WhatsAppBridgeState bridge;
  FakeOps ops;
  auto& shared = bridge.shared();
  shared.record.process_state = ConnectorProcessState::starting;
  shared.record.launch_in_progress = true;
  ShutdownTimes times;
  times.launch_wait_step = 50ms;
  times.launch_wait_cap = 300ms;
  // Another thread can take the state lock between the steps: each step releases it.
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) {
      {
        std::lock_guard lock(shared.state_mutex);
        ++taken;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto started = std::chrono::steady_clock::now();
  stop_connector_on_exit(bridge, ops, times);
  auto took = std::chrono::steady_clock::now() - started;
  done = true;
  prober.join();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(taken.load(), 2);
  EXPECT_TRUE(ops.calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Engines

// Engine children run through the plugin; each has a watcher that, at its child's termination,
// does what the engine's output watcher does with the record.
class EngineFixture : public ::testing::Test {
protected:
  fw::ChildProcessPlugin plugin{fw::ChildProcessPlugin::Settings{}};
  engine::EngineLifecycleState engines;
  std::vector<std::thread> watchers;
  std::mutex mutex;
  std::map<std::uint64_t, std::optional<int>> ended_by_signal;

  ~EngineFixture() override {
    plugin.kill_all_and_reap();
    for (auto& w : watchers) w.join();
  }

  // Starts a child for `generation` and its watcher; the handle is returned for the caller to file.
  engine::EngineChild start(std::uint64_t generation, bool watched = true) {
    fw::ChildCommand command;
    command.program = "/bin/sh";
    command.arg("-c").arg("exec sleep 60");
    auto spawned = plugin.spawn(std::move(command));
    EXPECT_TRUE(spawned);
    if (watched) {
      watchers.emplace_back([this, generation, events = std::move(spawned->events)]() mutable {
        while (auto event = events.next()) {
          if (event->kind != fw::ChildEvent::Kind::Terminated) continue;
          {
            std::lock_guard lock(mutex);
            ended_by_signal[generation] = event->signal;
          }
          std::lock_guard lock(engines.lock);
          engines.children.erase(generation);
          engines.retiring.erase(generation);
          if (engines.current_generation == generation) engines.current_generation.reset();
          engines.changed.notify_all();
        }
      });
    }
    return std::move(spawned->child);
  }

  void expect_empty_after() {
    std::lock_guard lock(engines.lock);
    EXPECT_TRUE(engines.shutting_down);
    EXPECT_TRUE(engines.children.empty());
    EXPECT_TRUE(engines.retiring.empty());
    EXPECT_FALSE(engines.current_generation.has_value());
  }
};

std::vector<std::uint64_t> g_killed;
void recording_kill(engine::KillList list) {
  for (const auto& [generation, child] : list) g_killed.push_back(generation);
  engine::kill_engine_children(std::move(list));
}

TEST_F(EngineFixture, ChildrenAreKilledOneByOneInGenerationOrderAndTheirWatchersAwaited) {
  for (std::uint64_t g : {3u, 1u, 2u}) engines.children.emplace(g, start(g));
  engines.current_generation = 3;
  g_killed.clear();
  stop_engines_on_exit(engines, {}, recording_kill);
  EXPECT_EQ(g_killed, (std::vector<std::uint64_t>{1, 2, 3}));
  expect_empty_after();
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended_by_signal.size(), 3u);
  // A second exit event finds nothing to do.
  g_killed.clear();
  stop_engines_on_exit(engines, {}, recording_kill);
  EXPECT_TRUE(g_killed.empty());
}

TEST_F(EngineFixture, ASpawnInProgressIsAwaitedAndItsChildKilledToo) {
  engines.spawns_in_progress = 1;
  std::thread spawner([this] {
    std::this_thread::sleep_for(200ms);
    auto child = start(5);
    std::lock_guard lock(engines.lock);
    // Filed while shutting down: it stays filed, not current, for the shutdown to take.
    EXPECT_TRUE(engines.shutting_down);
    engines.children.emplace(5, std::move(child));
    engines.spawns_in_progress = 0;
    engines.changed.notify_all();
  });
  g_killed.clear();
  stop_engines_on_exit(engines, {}, recording_kill);
  spawner.join();
  EXPECT_EQ(g_killed, std::vector<std::uint64_t>{5});
  expect_empty_after();
}

TEST_F(EngineFixture, ARetiringChildIsNotKilledAgainButItsEndIsAwaited) {
  engine::EngineChild retiring = start(1);
  const pid_t retiring_pid = retiring.pid();
  engines.retiring.insert(1);
  engines.children.emplace(2, start(2));
  engines.current_generation = 2;
  // The earlier kill of the retiring child lands a little later, from elsewhere.
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    ::kill(retiring_pid, SIGTERM);
  });
  g_killed.clear();
  stop_engines_on_exit(engines, {}, recording_kill);
  late.join();
  EXPECT_EQ(g_killed, std::vector<std::uint64_t>{2});
  expect_empty_after();
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended_by_signal[1], SIGTERM);
  EXPECT_EQ(ended_by_signal[2], SIGKILL);
}

TEST_F(EngineFixture, EachCapLetsTheExitGoOnWhenATerminationIsNeverSeen) {
  ShutdownTimes times;
  times.spawns_cap = 200ms;
  times.watchers_cap = 200ms;
  struct Case {
    const char* name;
    bool stuck_spawn;
    bool unwatched_child;
  };
  for (const Case& c : {Case{"a spawn that never ends", true, false}, Case{"a watcher that never reports", false, true}}) {
    SCOPED_TRACE(c.name);
    engine::EngineLifecycleState record;
    if (c.stuck_spawn) record.spawns_in_progress = 1;
    if (c.unwatched_child) record.children.emplace(9, start(9, false));
    auto started = std::chrono::steady_clock::now();
    stop_engines_on_exit(record, times);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(record.children.empty());
  }
}

}  // namespace
}  // namespace vl::shell
