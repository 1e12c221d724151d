#pragma once
// A mutual-exclusion lock granted strictly in arrival order (a ticket lock), so no waiter can be
// overtaken indefinitely. Meets the standard Lockable requirements.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vl::sync {

class FifoMutex {
public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock();
  // Succeeds only when nobody holds the lock and nobody is waiting for it.
  bool try_lock();
  void unlock();

  // Probes for tests and diagnostics: the holder plus its waiters, and the waiters alone.
  std::uint64_t contenders();
  std::uint64_t waiting();

private:
  std::mutex m_mutex;
  std::condition_variable m_turn;
  std::uint64_t m_next_ticket = 0;
  std::uint64_t m_serving = 0;
};

}  // namespace vl::sync
