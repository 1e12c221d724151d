// The FIFO mutex and the writer-preferring reader-writer lock. Threads are ordered by the locks'
// own probes (who holds, who waits), never by sleeping.
#include "vl/sync/fifo_mutex.hpp"
#include "vl/sync/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vl::sync {
namespace {

using namespace std::chrono_literals;

// Yields until `pred` holds, or fails after a generous deadline (a hang shows as a failure).
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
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
    EXPECT_EQ(m.waiting(), static_cast<std::uint64_t>(i));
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
  EXPECT_EQ(m.contenders(), 0u);
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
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
  ASSERT_TRUE(eventually([&] { return lock.probe().writers_waiting == 1; }));
  // The writer waits for the reader; a new reader must not overtake it.
  EXPECT_FALSE(writer_in.load());
  EXPECT_FALSE(lock.try_lock_shared());
  std::atomic<bool> late_reader_in{false};
  std::atomic<bool> writer_was_first{false};
  std::thread late_reader([&] {
    lock.lock_shared();
    late_reader_in = true;
    writer_was_first = writer_in.load();
    lock.unlock_shared();
  });
  ASSERT_TRUE(eventually([&] { return lock.probe().readers_waiting == 1; }));
  EXPECT_FALSE(late_reader_in.load());
  auto probe = lock.probe();
  EXPECT_EQ(probe.readers, 1u);
  EXPECT_FALSE(probe.writer);
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_in.load());
  EXPECT_TRUE(writer_was_first.load()) << "the writer went first";
  EXPECT_TRUE(lock.try_lock());
  EXPECT_TRUE(lock.probe().writer);
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}

TEST(RwLock, WritersAreServedInArrivalOrder) {
  RwLock lock;
  lock.lock();
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < 5; ++i) {
    writers.emplace_back([&, i] {
      std::unique_lock g(lock);
      order.push_back(i);
    });
    ASSERT_TRUE(eventually([&] { return lock.probe().writers_waiting == static_cast<std::uint64_t>(i + 1); }));
  }
  lock.unlock();
  for (auto& t : writers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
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

TEST(RwLock, ManyReadersHoldItTogether) {
  RwLock lock;
  constexpr int N = 6;
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < N; ++i) {
    readers.emplace_back([&] {
      std::shared_lock g(lock);
      while (!release.load()) std::this_thread::yield();
    });
  }
  // All of them inside at once: a lock that admitted one reader at a time never gets here.
  EXPECT_TRUE(eventually([&] { return lock.probe().readers == static_cast<std::size_t>(N); }));
  EXPECT_FALSE(lock.try_lock());
  release = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace vl::sync
