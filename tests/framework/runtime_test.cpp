#include "vl/fw/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vl::fw {
namespace {

using namespace std::chrono_literals;

// Spins until `pred` holds or a generous deadline passes (only used to order threads, never to
// measure them).
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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

TEST(FifoMutex, GrantsInArrivalOrder) {
  FifoMutex m;
  std::vector<int> order;
  std::mutex order_mutex;
  m.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // Start waiter i only once waiter i-1 holds its ticket, so arrival order is known.
    ASSERT_TRUE(eventually([&] { return m.contenders() == static_cast<std::uint64_t>(i + 1); }));
    threads.emplace_back([&, i] {
      m.lock();
      {
        std::lock_guard g(order_mutex);
        order.push_back(i);
      }
      m.unlock();
    });
  }
  ASSERT_TRUE(eventually([&] { return m.contenders() == 7; }));
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(RwLock, WaitingWriterBlocksNewReadersAndTryLocksRespectIt) {
  RwLock lock;
  lock.lock_shared();  // a reader inside
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock());

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    lock.lock();
    writer_in = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(20ms);
  // The writer waits for the reader; a new reader must not overtake it.
  EXPECT_FALSE(writer_in.load());
  EXPECT_FALSE(lock.try_lock_shared());
  std::atomic<bool> late_reader_in{false};
  std::thread late_reader([&] {
    lock.lock_shared();
    late_reader_in = true;
    EXPECT_TRUE(writer_in.load());  // the writer went first
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late_reader_in.load());
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_in.load());
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}

TEST(RwLock, ReadersShareAndWritersExclude) {
  RwLock lock;
  std::atomic<int> readers{0}, max_readers{0}, writers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        if ((i + k) % 4 == 0) {
          std::unique_lock g(lock);
          if (++writers != 1 || readers.load() != 0) overlap = true;
          --writers;
        } else {
          std::shared_lock g(lock);
          int now = ++readers;
          if (writers.load() != 0) overlap = true;
          int prev = max_readers.load();
          while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
          }
          --readers;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace vl::fw
