#include "vl/fw/runtime.hpp"
#include "vl/fw/run_blocking.hpp"
#include "vl/test/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vl::fw {
namespace {

using namespace std::chrono_literals;

using test::eventually;

TEST(Runtime, PoolGrowsWhenEveryWorkerIsBlocked) {
  // Two workers, and four tasks that each wait for all four to be running: a fixed pool of two
  // would deadlock here.
  Runtime rt(2);
  constexpr int N = 4;
  std::atomic<int> running{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::future<void>> done;
  for (int i = 0; i < N; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    rt.spawn([&, p, gate] {
      ++running;
      gate.wait();
      p->set_value();
    });
  }
  EXPECT_TRUE(eventually([&] { return running.load() == N; }));
  EXPECT_GE(rt.worker_count(), static_cast<std::size_t>(N));
  release.set_value();
  for (auto& f : done) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
}

// A worker's thread-exit work: set up by the tasks, it takes a while and counts itself when done.
std::atomic<int> g_thread_exits_done{0};
struct SlowThreadExit {
  bool armed = false;
  ~SlowThreadExit() {
    if (!armed) return;
    std::this_thread::sleep_for(100ms);
    ++g_thread_exits_done;
  }
};
thread_local SlowThreadExit t_slow_exit;

// Once a pool has shut down, none of its threads is still ending: whatever a worker's thread does
// on its way out (its thread_local destructors, a library's per-thread clean-up) is over, both
// for the workers that shut_down ended and for those that had retired on their own before.
TEST(Runtime, ShutDownReturnsOnlyOnceEveryWorkerThreadHasEnded) {
  struct Case {
    const char* what;
    std::size_t base;
    bool wait_for_retirement;
  };
  for (const Case c : {Case{"kept workers", 2, false}, Case{"workers that retired", 0, true}}) {
    SCOPED_TRACE(c.what);
    g_thread_exits_done = 0;
    std::atomic<int> ran{0};
    std::atomic<int> armed_threads{0};
    ThreadPool pool(
        {.name = "vl-test", .base = c.base, .max = 2, .idle_timeout = 20ms, .stop = {}, .outstanding = nullptr});
    for (int i = 0; i < 2; ++i) {
      pool.submit([&] {
        if (!t_slow_exit.armed) {
          t_slow_exit.armed = true;
          ++armed_threads;
        }
        ++ran;
      });
    }
    ASSERT_TRUE(eventually([&] { return ran.load() == 2; }));
    if (c.wait_for_retirement) {
      ASSERT_TRUE(eventually([&] { return pool.worker_count() == 0; }));
    }
    pool.shut_down();
    EXPECT_EQ(g_thread_exits_done.load(), armed_threads.load());
  }
}

// A process that ends without shutting its pools down (the application's exit) holds them first:
// the workers that had retired are joined then, not left ended and unjoined when it ends, and no
// worker retires after that.
TEST(Runtime, HeldWorkersStayAndThoseThatRetiredAreJoined) {
  g_thread_exits_done = 0;
  std::atomic<int> ran{0};
  ThreadPool pool({.name = "vl-test", .base = 0, .max = 2, .idle_timeout = 20ms, .stop = {}, .outstanding = nullptr});
  const auto arm = [&] {
    t_slow_exit.armed = true;
    ++ran;
  };
  pool.submit(arm);
  ASSERT_TRUE(eventually([&] { return ran.load() == 1 && pool.worker_count() == 0; }));
  pool.hold_workers();
  EXPECT_EQ(g_thread_exits_done.load(), 1);  // its exit is over: it was joined

  pool.submit(arm);
  ASSERT_TRUE(eventually([&] { return ran.load() == 2; }));
  std::this_thread::sleep_for(200ms);  // ten idle timeouts
  EXPECT_EQ(pool.worker_count(), 1u);
  pool.shut_down();
  EXPECT_EQ(g_thread_exits_done.load(), 2);
}

TEST(Runtime, BlockingPoolAndTimersRunAndCancel) {
  Runtime rt(1);
  std::promise<std::thread::id> blocking;
  rt.spawn_blocking([&] { blocking.set_value(std::this_thread::get_id()); });
  auto f = blocking.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());

  std::promise<void> fired;
  std::atomic<bool> cancelled_ran{false};
  auto keep = rt.after(5ms, [&] { fired.set_value(); });
  auto drop = rt.after(200ms, [&] { cancelled_ran = true; });
  EXPECT_TRUE(rt.cancel(drop));
  EXPECT_FALSE(rt.cancel(drop));
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(rt.cancel(keep));  // already fired
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(Runtime, TasksAreMovedNeverCopied) {
  // A task owning a move-only value (a key, an invocation) goes through every path as it is.
  Runtime rt(1);
  std::promise<int> a, b, c;
  auto owned = std::make_unique<int>(7);
  rt.spawn([v = std::move(owned), &a] { a.set_value(*v); });
  rt.spawn_blocking([v = std::make_unique<int>(8), &b](std::stop_token) { b.set_value(*v); });
  rt.after(1ms, [v = std::make_unique<int>(9), &c] { c.set_value(*v); });
  EXPECT_EQ(a.get_future().get(), 7);
  EXPECT_EQ(b.get_future().get(), 8);
  EXPECT_EQ(c.get_future().get(), 9);
}

TEST(Runtime, RunBlockingAnswersTheResultOrNothingForALostTask) {
  Runtime rt(1);
  auto key = std::make_unique<std::string>("secret");
  auto answer = run_blocking(rt, [k = std::move(key)] { return *k + "!"; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "secret!");
  auto lost = run_blocking(rt, []() -> int { throw std::runtime_error("gone"); });
  EXPECT_FALSE(lost);
  // The worker that ran it is still there.
  EXPECT_EQ(run_blocking(rt, [] { return 3; }), std::optional<int>(3));
}

TEST(Runtime, StopRequestsStopRunsWhatIsQueuedAndDropsPendingTimers) {
  auto rt = std::make_unique<Runtime>(1);
  std::atomic<bool> long_task_saw_stop{false};
  std::atomic<int> queued_ran{0};
  std::atomic<bool> spawned_during_stop_ran{false};
  std::atomic<bool> timer_ran{false};
  std::atomic<bool> long_task_started{false};
  Runtime* raw = rt.get();
  rt->spawn([&, raw](std::stop_token stop) {
    long_task_started = true;
    // A long task that only ends when asked to.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    long_task_saw_stop = stop.stop_requested();
    // Work it hands on while the runtime stops still runs.
    raw->spawn_blocking([&] { spawned_during_stop_ran = true; });
  });
  ASSERT_TRUE(eventually([&] { return long_task_started.load(); }));
  for (int i = 0; i < 5; ++i) rt->spawn([&] { ++queued_ran; });
  rt->after(std::chrono::hours(1), [&] { timer_ran = true; });
  EXPECT_FALSE(rt->stop_token().stop_requested());
  rt.reset();  // stops and joins; a hang here is the failure
  EXPECT_TRUE(long_task_saw_stop.load());
  EXPECT_EQ(queued_ran.load(), 5);
  EXPECT_TRUE(spawned_during_stop_ran.load());
  EXPECT_FALSE(timer_ran.load());
}

TEST(RuntimeDeathTest, ATaskThatThrowsIsFatalAndNamed) {
  EXPECT_DEATH(
      {
        Runtime rt(1);
        rt.spawn([] { throw std::runtime_error("the text stays private"); }, "spatial_project_get");
        std::this_thread::sleep_for(10s);
      },
      "runtime task spatial_project_get ended by an exception");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        rt.spawn_blocking([](std::stop_token) { throw 1; });
        std::this_thread::sleep_for(10s);
      },
      "a runtime task ended by an exception");
}

TEST(RuntimeDeathTest, StoppingFromInsideWouldWaitForItselfAndIsFatal) {
  EXPECT_DEATH(
      {
        Runtime rt(1);
        rt.spawn([&rt] { rt.stop(); });
        std::this_thread::sleep_for(10s);
      },
      "stop from one of its own threads");
}

}  // namespace
}  // namespace vl::fw
