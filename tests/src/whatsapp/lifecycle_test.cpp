// Lifecycle frames and stops with the stand-in connector as a real process: spawned in an owned
// tree and registered in the bridge record as the launch does it, its output read by the event
// reader. Frames are checked byte for byte in the stand-in's log.
#include "connector_lifecycle.hpp"

#include "event_reader.hpp"
#include "frames.hpp"
#include "renderer_commands.hpp"
#include "threads.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/record.hpp"
#include "vl/os/fd.hpp"
#include "vl/whatsapp/process_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "reader_support.hpp"
#include "standin.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace standin = vl::whatsapp::standin;
namespace os = vl::os;
using namespace vl::whatsapp;
using namespace vl::whatsapp::test;
using namespace std::chrono_literals;

// Short waits, so that a stuck write or a lingering output shows in a fraction of a second.
ConnectorTimes quick_times() {
  ConnectorTimes times;
  times.frame_write = 300ms;
  times.reader_end = 2s;
  times.kill_wait = 1s;
  return times;
}

class Connector : public ::testing::Test {
protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Spawns the stand-in and registers it as the launch does: tree and input in the record, the
  // reader on "vl-wa-stdout", the diagnostics drained. Then waits until its HELLO was delivered.
  void launch(ConnectorTimes times = quick_times()) {
    bridge = WhatsAppBridgeState(times);
    control.export_to_environment();
    auto tree = spawn_owned_tree(bundle.program.string(), standin::arguments(bundle.script, data));
    ASSERT_TRUE(tree) << tree.error().message();
    leader = tree->leader_pid;
    os::Fd in = std::move(tree->stdin_pipe);
    os::Fd out = std::move(tree->stdout_pipe);
    os::Fd err = std::move(tree->stderr_pipe);
    generation = register_connector(bridge, std::move(*tree), std::move(in));
    ASSERT_TRUE(run_stdout_thread(bridge, generation, std::move(out), sink));
    ASSERT_TRUE(run_stderr_thread(std::move(err)));
    ASSERT_TRUE(wait_for_record(bridge, [](const BridgeRecord& r) {
      return r.process_state() == ConnectorProcessState::running && r.last_event_sequence() == 1;
    })) << "HELLO delivered";
  }

  // SHUTDOWN written, the input closed after it and the stop committed, as the shutdown command
  // does it.
  void send_shutdown() { ASSERT_TRUE(send_lifecycle_frames(bridge, generation, SHUTDOWN_FRAMES)); }

  template <class Getter>
  auto read(Getter getter) {
    return test::read_record(bridge, getter);
  }
  bool holds_tree() { return read(&BridgeRecord::holds_tree); }

  // Fills the connector's input pipe (shrunk to one page) with blank lines until it takes no more.
  void fill_input() {
    std::lock_guard lock(bridge.shared().state_mutex);
    const int in = *bridge.shared().record.connector_stdin();
    ASSERT_GT(::fcntl(in, F_SETPIPE_SZ, 4096), 0);
    const int flags = ::fcntl(in, F_GETFL);
    ASSERT_EQ(::fcntl(in, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string line = std::string(4095, ' ') + "\n";
    while (::write(in, line.data(), line.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(in, F_SETFL, flags), 0);
  }

  // The frames the stand-in read, in order.
  std::vector<std::string> frames_read() {
    std::vector<std::string> out;
    for (const auto& record : control.log_of("frame")) out.emplace_back(record["line"].as_string());
    return out;
  }

  void TearDown() override {
    // Whatever a case left running goes with the bridge's own forced kill.
    (void)kill_connector(bridge, read(&BridgeRecord::bridge_generation));
    if (auto pid = control.read_file("detached.pid")) ::kill(static_cast<pid_t>(std::stol(*pid)), SIGKILL);
    EXPECT_TRUE(vl::test::children_of_self().empty());
  }

  vl::test::TempDir scratch{"vl-wa-life"};
  standin::Control control{scratch.path() / "control"};
  standin::Install bundle = standin::install(scratch.path() / "bundle");
  fs::path data = scratch.path() / "data";
  WhatsAppBridgeState bridge;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::uint64_t generation = 0;
  pid_t leader = -1;
};

TEST_F(Connector, StartThenAGracefulStop) {
  launch();
  auto started = send_lifecycle_command(bridge, generation, LifecycleCommand::start);
  ASSERT_TRUE(started);
  std::string answer;
  ASSERT_TRUE(vl::json::write_record(answer, *started));
  EXPECT_EQ(answer, R"({"accepted":true,"bridgeGeneration":1,"requestId":"native_1_1"})");
  EXPECT_TRUE(read(&BridgeRecord::connector_stdin)) << "the input is back in the record";
  ASSERT_TRUE(sink->wait_for(5));
  EXPECT_EQ(frames_read(), std::vector<std::string>{R"({"id":"native_1_1","payload":{},"type":"START","v":1})"});
  ASSERT_TRUE(
      wait_for_record(bridge, [](const BridgeRecord& r) { return r.connector_state() == ConnectorState::ready; }));

  send_shutdown();
  // The product's grace: the stand-in leaves at once, so nothing waits for it.
  auto stopped = stop_connector(bridge, generation, PAGE_STOP_GRACE);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped) << "graceful";
  EXPECT_EQ(frames_read().back(), R"({"id":"native_1_2","payload":{},"type":"SHUTDOWN","v":1})");
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::stopped);
  EXPECT_EQ(read(&BridgeRecord::connector_state), ConnectorState::disconnected);
  EXPECT_FALSE(read(&BridgeRecord::last_error_code));
  EXPECT_FALSE(read(&BridgeRecord::connector_stdin));
  EXPECT_FALSE(holds_tree());
  EXPECT_EQ(read(&BridgeRecord::reader_outcome), ReaderOutcome::clean_end());
  EXPECT_EQ(read(&BridgeRecord::stop_forced), false);
  EXPECT_FALSE(vl::test::process_alive(leader));

  // A second stop of the generation answers the result at once: there is no tree left to look at.
  auto again = stop_connector(bridge, generation, PAGE_STOP_GRACE);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto other = stop_connector(bridge, generation + 1, PAGE_STOP_GRACE);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), WhatsAppErrorCode::offline);
}

// The commit of a stop leaves an erase of this generation the folder the launch verified.
TEST_F(Connector, TheCommitKeepsTheDataRootForAPendingErase) {
  struct Case {
    const char* name;
    bool ignore_shutdown;
    int erase_offset;  // -1: no erase pending; else the erase's generation minus this one
    std::expected<bool, WhatsAppErrorCode> answer;
    ConnectorProcessState state;
    std::optional<std::string> last_error;
    bool root_kept;
  };
  const Case cases[] = {
      {"no erase", false, -1, false, ConnectorProcessState::stopped, std::nullopt, false},
      {"an erase of this generation", false, 0, false, ConnectorProcessState::stopping, std::nullopt, true},
      {"forced, with an erase of this generation", true, 0, true, ConnectorProcessState::failed, "VL-WA-LOCAL-UPSTREAM",
       true},
      {"an erase of another generation", false, 1, std::unexpected(WhatsAppErrorCode::store),
       ConnectorProcessState::stopping, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ignore_shutdown) {
      control.set("ignore-shutdown");
    } else {
      control.clear("ignore-shutdown");
    }
    launch();
    auto root = prepare_launch_data_root(data);
    ASSERT_TRUE(root);
    with_record(bridge, [&](RecordFields r) {
      r.launch_data_root = std::make_pair(*root, generation);
      if (c.erase_offset >= 0) r.pending_erase_generation = generation + static_cast<std::uint64_t>(c.erase_offset);
    });
    send_shutdown();
    EXPECT_EQ(stop_connector(bridge, generation, 300ms), c.answer);
    EXPECT_EQ(read(&BridgeRecord::process_state), c.state);
    EXPECT_EQ(read(&BridgeRecord::last_error_code), c.last_error);
    EXPECT_EQ(read(&BridgeRecord::launch_data_root).has_value(), c.root_kept);
  }
}

TEST_F(Connector, LifecycleCommandsAndTheirRefusals) {
  launch();
  auto pairing = send_lifecycle_command(bridge, generation, LifecycleCommand::begin_pairing);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->request_id, "native_1_1");
  ASSERT_TRUE(sink->wait_for(3));
  ASSERT_TRUE(wait_for_record(bridge, [](const BridgeRecord& r) { return r.current_qr().has_value(); }));

  // START while the connector needs a new pairing: no frame, no request id used.
  with_record(bridge, [](RecordFields r) { r.connector_state = ConnectorState::needs_relink; });
  auto relink = send_lifecycle_command(bridge, generation, LifecycleCommand::start);
  ASSERT_FALSE(relink);
  EXPECT_EQ(relink.error(), WhatsAppErrorCode::relink);
  EXPECT_EQ(read(&BridgeRecord::request_counter), 1u);
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::running) << "a refusal fails nothing";
  with_record(bridge, [](RecordFields r) { r.connector_state = ConnectorState::pairing; });
  EXPECT_EQ(frames_read(),
            std::vector<std::string>{R"({"id":"native_1_1","payload":{},"type":"BEGIN_PAIRING","v":1})"});

  struct Case {
    const char* name;
    std::function<void(RecordFields)> change;
    std::uint64_t generation_offset;
    WhatsAppErrorCode code;
  };
  const Case cases[] = {
      {"another generation", nullptr, 1, WhatsAppErrorCode::offline},
      {"HELLO not yet accepted", [](RecordFields r) { r.handshake_complete = false; }, 0, WhatsAppErrorCode::offline},
      {"a connector being stopped", [](RecordFields r) { r.process_state = ConnectorProcessState::stopping; }, 0,
       WhatsAppErrorCode::offline},
      {"the request counter at its bound", [](RecordFields r) { r.request_counter = MAX_REQUEST_COUNTER; }, 0,
       WhatsAppErrorCode::protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhatsAppBridgeState other(quick_times());
    const std::uint64_t g = register_connector(other);
    with_record(other, [](RecordFields r) {
      r.process_state = ConnectorProcessState::running;
      r.handshake_complete = true;
    });
    if (c.change) with_record(other, c.change);
    const std::uint64_t counter = other.shared().record.request_counter();
    auto sent = send_lifecycle_command(other, g + c.generation_offset, LifecycleCommand::start);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.code);
    EXPECT_EQ(other.shared().record.request_counter(), counter) << "no request id used";
    EXPECT_FALSE(other.shared().record.last_error_code()) << "a refusal fails nothing";
  }
  EXPECT_EQ(frames_read().size(), 1u);

  // No input to write to: the connector is failed.
  os::Fd input;
  with_record(bridge, [&input](RecordFields r) { input = std::move(r.connector_stdin); });
  auto missing = send_lifecycle_command(bridge, generation, LifecycleCommand::begin_pairing);
  (void)input.close();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), WhatsAppErrorCode::offline);
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::failed);
  EXPECT_EQ(read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-OFFLINE");
  EXPECT_FALSE(holds_tree());
  EXPECT_FALSE(vl::test::process_alive(leader));
}

TEST_F(Connector, AShutdownIgnoredIsKilledAfterTheGrace) {
  control.set("ignore-shutdown");
  launch();
  send_shutdown();
  auto stopped = stop_connector(bridge, generation, 300ms);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped) << "forced";
  ASSERT_TRUE(control.wait_for_log("ignored"));
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::failed);
  EXPECT_EQ(read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-UPSTREAM");
  EXPECT_EQ(read(&BridgeRecord::connector_state), ConnectorState::disconnected);
  EXPECT_EQ(read(&BridgeRecord::stop_forced), true);
  EXPECT_FALSE(holds_tree());
  EXPECT_FALSE(vl::test::process_alive(leader));
  auto again = stop_connector(bridge, generation, 300ms);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// The product's own times: five seconds of grace, then SIGKILL and a second for the tree to go.
TEST_F(Connector, TheProductGracesFiveSecondsBeforeTheKill) {
  control.set("ignore-shutdown");
  launch(ConnectorTimes{});
  send_shutdown();
  const auto began = std::chrono::steady_clock::now();
  auto stopped = stop_connector(bridge, generation, PAGE_STOP_GRACE);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_GE(took, PAGE_STOP_GRACE) << "not killed before the grace was over";
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::failed);
}

TEST_F(Connector, EndsThatAreFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> modes;
    ConnectorTimes times;
    WhatsAppErrorCode code;
  };
  ConnectorTimes short_reader_end = quick_times();
  short_reader_end.reader_end = 300ms;
  const Case cases[] = {
      {"the connector exits with 1 on its own", {"exit-code"}, quick_times(), WhatsAppErrorCode::upstream},
      {"its output does not end within the wait after the exit",
       {"detached-output"},
       short_reader_end,
       WhatsAppErrorCode::protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& mode : c.modes) control.set(mode, mode == "exit-code" ? "1" : "");
    launch(c.times);
    send_shutdown();
    auto stopped = stop_connector(bridge, generation, PAGE_STOP_GRACE);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), c.code);
    EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::failed);
    EXPECT_EQ(read(&BridgeRecord::last_error_code), std::string(wire_string(c.code)));
    EXPECT_EQ(read(&BridgeRecord::stop_forced), true);
    EXPECT_FALSE(holds_tree());
    // The same answer again, at once.
    auto again = stop_connector(bridge, generation, PAGE_STOP_GRACE);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.code);
    for (const auto& mode : c.modes) control.clear(mode);
    if (auto pid = control.read_file("detached.pid")) ::kill(static_cast<pid_t>(std::stol(*pid)), SIGKILL);
    std::filesystem::remove(control.dir() / "detached.pid");
  }
}

TEST_F(Connector, AFailureStopsTheTreeAtOnce) {
  launch();
  fail_connector(bridge, generation + 1, WhatsAppErrorCode::protocol);  // another generation: nothing
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::running);
  fail_connector(bridge, generation, WhatsAppErrorCode::protocol);
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::failed);
  EXPECT_EQ(read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-PROTOCOL");
  EXPECT_TRUE(read(&BridgeRecord::stop_requested));
  EXPECT_FALSE(read(&BridgeRecord::handshake_complete));
  EXPECT_FALSE(read(&BridgeRecord::connector_stdin));
  EXPECT_FALSE(holds_tree());
  EXPECT_FALSE(vl::test::process_alive(leader));
}

// A connector that stops reading its input while its pipe is full: the frame is late, the
// connector is failed and stopped, and the writer thread closes the descriptor once its write ends
// (here with EPIPE, as the connector is gone).
TEST_F(Connector, AWriteTheConnectorNeverTakesTimesOut) {
  control.set("no-read");
  launch();
  fill_input();
  auto sent = send_lifecycle_command(bridge, generation, LifecycleCommand::start);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), WhatsAppErrorCode::offline);
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::failed);
  EXPECT_EQ(read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-OFFLINE");
  EXPECT_FALSE(holds_tree());
  EXPECT_FALSE(vl::test::process_alive(leader));
  for (int i = 0; i < 2000 && threads_named(STDIN_THREAD_NAME) != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads_named(STDIN_THREAD_NAME), 0) << "the late writer ended and closed its descriptor";
}

// The same with the product's own two seconds.
TEST_F(Connector, TheProductWaitsTwoSecondsForAFrame) {
  control.set("no-read");
  launch(ConnectorTimes{});
  {
    std::lock_guard lock(bridge.shared().state_mutex);
    const int in = *bridge.shared().record.connector_stdin();
    const int flags = ::fcntl(in, F_GETFL);
    ASSERT_EQ(::fcntl(in, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string line = std::string(4095, ' ') + "\n";
    while (::write(in, line.data(), line.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(in, F_SETFL, flags), 0);
  }
  const auto began = std::chrono::steady_clock::now();
  auto sent = send_lifecycle_command(bridge, generation, LifecycleCommand::begin_pairing);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), WhatsAppErrorCode::offline);
  EXPECT_GE(std::chrono::steady_clock::now() - began, FRAME_WRITE_TIMEOUT);
}

vl::json::Document json_of(const std::string& text) { return vl::json::read_json(text).value(); }

// Runs `body` while another thread holds `mutex`.
template <class F>
void while_held(std::mutex& mutex, F&& body) {
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    std::lock_guard lock(mutex);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  body();
  done.set_value();
  holder.join();
}

// The main thread's try at a checked page command: it answers a connector that takes no frames at
// once, and writes the frame itself only when nothing has to wait; everything else is left to the
// task (nothing written, nothing failed), which then does the whole call.
TEST_F(Connector, APageCommandIsWrittenOnTheCallingThreadOnlyWhenNothingWaits) {
  launch();
  const CheckedRendererCommand command =
      check_renderer_command(
          json_of(R"({"v":1,"id":"g-1","type":"GET_MESSAGES","payload":{"threadId":"thread-1","limit":1}})"))
          .value();
  const CheckedRendererCommand too_long =
      check_renderer_command(json_of(R"({"v":1,"id":"s-1","type":"SEND_MESSAGE","payload":{"threadId":"t",)"
                                     R"("body":")" +
                                     std::string(PIPE_BUF, 'x') + R"("}})"))
          .value();
  // The try made while another thread holds `mutex`.
  const auto try_while_held = [&](std::mutex& mutex) {
    std::optional<std::expected<ConnectorCommandResult, WhatsAppErrorCode>> out;
    while_held(mutex, [&] { out = try_forward_renderer_command(bridge, command); });
    return out;
  };
  struct Case {
    const char* name;
    std::function<std::optional<std::expected<ConnectorCommandResult, WhatsAppErrorCode>>()> attempt;
    std::optional<WhatsAppErrorCode> answered;  // none: left to the task
  };
  const Case cases[] = {
      {"the lifecycle lock held", [&] { return try_while_held(bridge.shared().lifecycle_mutex); }, std::nullopt},
      {"the state lock held", [&] { return try_while_held(bridge.shared().state_mutex); }, std::nullopt},
      {"a frame past one pipe write", [&] { return try_forward_renderer_command(bridge, too_long); }, std::nullopt},
      {"no input in the record",
       [&] {
         os::Fd input;
         with_record(bridge, [&input](RecordFields r) { input = std::move(r.connector_stdin); });
         auto out = try_forward_renderer_command(bridge, command);
         with_record(bridge, [&input](RecordFields r) { r.connector_stdin = std::move(input); });
         return out;
       },
       std::nullopt},
      {"HELLO not yet accepted",
       [&] {
         with_record(bridge, [](RecordFields r) { r.handshake_complete = false; });
         auto out = try_forward_renderer_command(bridge, command);
         with_record(bridge, [](RecordFields r) { r.handshake_complete = true; });
         return out;
       },
       WhatsAppErrorCode::offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tried = c.attempt();
    if (c.answered) {
      ASSERT_TRUE(tried);
      ASSERT_FALSE(*tried);
      EXPECT_EQ(tried->error(), *c.answered);
    } else {
      EXPECT_FALSE(tried);
    }
    EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::running) << "nothing failed";
    EXPECT_FALSE(read(&BridgeRecord::last_error_code));
  }

  auto written = try_forward_renderer_command(bridge, command);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(**written, (ConnectorCommandResult{true, generation, "g-1"}));
  EXPECT_TRUE(read([](const BridgeRecord& r) { return r.connector_stdin().has_value(); })) << "the input stays";
  ASSERT_TRUE(sink->wait_for(2));
  EXPECT_NE(sink->payloads().back().find(R"("type":"MESSAGE_UPSERTED")"), std::string::npos);
  // Only the written frame reached the connector, byte for byte as the task would write it.
  EXPECT_EQ(frames_read(), std::vector<std::string>{command.frame.substr(0, command.frame.size() - 1)});
}

// A pipe the connector does not empty: the try writes nothing and fails nothing; the task's write
// of the same frame then meets the full pipe, and its deadline fails the connector as it always did.
TEST_F(Connector, AFullPipeLeavesThePageCommandToItsTask) {
  control.set("no-read");
  launch();
  fill_input();
  const CheckedRendererCommand command =
      check_renderer_command(json_of(R"({"v":1,"id":"r-1","type":"REFRESH","payload":{}})")).value();
  EXPECT_FALSE(try_forward_renderer_command(bridge, command));
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::running);
  EXPECT_FALSE(read(&BridgeRecord::last_error_code));
  auto sent = forward_renderer_command(bridge, command);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), WhatsAppErrorCode::offline);
  EXPECT_EQ(read(&BridgeRecord::process_state), ConnectorProcessState::failed);
  EXPECT_EQ(read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-OFFLINE");
  EXPECT_FALSE(vl::test::process_alive(leader));
}

}  // namespace
