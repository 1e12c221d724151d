// The engines' part of the application's exit, with real children run through the child-process
// plugin: each child has a watcher that, when its child ends, does what the engine's output
// watcher does with the record.
#include "vl/engine/state.hpp"
#include "vl/fw/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vl::engine {
namespace {

using namespace std::chrono_literals;

// What the exit's kill saw, in order (the kill is a plain function).
std::vector<std::uint64_t> g_exit_killed;
void recording_kill(KillList list) {
  for (const auto& [generation, child] : list) g_exit_killed.push_back(generation);
  kill_engine_children(std::move(list));
}

class EngineExit : public ::testing::Test {
protected:
  EngineExit() { g_exit_killed.clear(); }
  ~EngineExit() override {
    plugin.kill_all_and_reap();
    for (auto& w : watchers) w.join();
  }

  // Starts a child for `generation` and, unless told otherwise, its watcher; the handle is returned
  // for the caller to file.
  EngineChild start(std::uint64_t generation, bool watched = true) {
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
            ended.notify_all();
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

  fw::ChildProcessPlugin plugin{fw::ChildProcessPlugin::Settings{}};
  EngineLifecycleState engines;
  std::vector<std::thread> watchers;
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::uint64_t, std::optional<int>> ended_by_signal;  // guarded by `mutex`
};

TEST_F(EngineExit, ChildrenAreKilledOneByOneInGenerationOrderAndTheirWatchersAwaited) {
  for (std::uint64_t g : {3u, 1u, 2u}) engines.children.emplace(g, start(g));
  engines.current_generation = 3;
  stop_on_exit(engines, {}, recording_kill);
  EXPECT_EQ(g_exit_killed, (std::vector<std::uint64_t>{1, 2, 3}));
  expect_empty_after();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ended_by_signal.size(), 3u);
  }
  // A second exit event finds nothing to do.
  g_exit_killed.clear();
  stop_on_exit(engines, {}, recording_kill);
  EXPECT_TRUE(g_exit_killed.empty());
}

TEST_F(EngineExit, ASpawnInProgressIsAwaitedAndItsChildKilledToo) {
  engines.spawns_in_progress = 1;
  // The spawn files its child only once the exit has begun: the exit must have waited for it.
  std::thread spawner([this] {
    {
      std::unique_lock lock(engines.lock);
      engines.changed.wait(lock, [this] { return engines.shutting_down; });
    }
    auto child = start(5);
    std::lock_guard lock(engines.lock);
    // Filed while shutting down: it stays filed, not current, for the exit to take.
    engines.children.emplace(5, std::move(child));
    engines.spawns_in_progress = 0;
    engines.changed.notify_all();
  });
  stop_on_exit(engines, {}, recording_kill);
  spawner.join();
  EXPECT_EQ(g_exit_killed, std::vector<std::uint64_t>{5});
  expect_empty_after();
}

TEST_F(EngineExit, ARetiringChildIsNotKilledAgainButItsEndIsAwaited) {
  engine::EngineChild retiring = start(1);
  const pid_t retiring_pid = retiring.pid();
  engines.retiring.insert(1);
  engines.children.emplace(2, start(2));
  engines.current_generation = 2;
  // The earlier kill of the retiring child lands from elsewhere, and only once the exit is left
  // waiting for it alone: after the child it killed itself has been seen to end.
  std::thread late([&] {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return ended_by_signal.contains(2); });
    ::kill(retiring_pid, SIGTERM);
  });
  stop_on_exit(engines, {}, recording_kill);
  late.join();
  EXPECT_EQ(g_exit_killed, std::vector<std::uint64_t>{2});
  expect_empty_after();
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended_by_signal[1], SIGTERM);
  EXPECT_EQ(ended_by_signal[2], SIGKILL);
}

TEST_F(EngineExit, EachCapLetsTheExitGoOnWhenATerminationIsNeverSeen) {
  ExitTimes times;
  times.spawns_wait = 200ms;
  times.watchers_wait = 200ms;
  struct Case {
    const char* name;
    bool stuck_spawn;
    bool unwatched_child;
  };
  for (const Case& c :
       {Case{"a spawn that never ends", true, false}, Case{"a watcher that never reports", false, true}}) {
    SCOPED_TRACE(c.name);
    EngineLifecycleState record;
    if (c.stuck_spawn) record.spawns_in_progress = 1;
    if (c.unwatched_child) record.children.emplace(9, start(9, false));
    auto started = std::chrono::steady_clock::now();
    stop_on_exit(record, times);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(record.children.empty());
  }
}

}  // namespace
}  // namespace vl::engine
