#pragma once
// A blocking mutex that admits waiters strictly in the order they asked (a ticket lock).
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vl::store {

class FifoMutex {
public:
  void lock() {
    std::unique_lock guard(m_mutex);
    const std::uint64_t ticket = m_next_ticket++;
    m_turn.wait(guard, [&] { return m_serving == ticket; });
  }
  bool try_lock() {
    std::lock_guard guard(m_mutex);
    if (m_serving != m_next_ticket) return false;
    ++m_next_ticket;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(m_mutex);
      ++m_serving;
    }
    m_turn.notify_all();
  }

  // Callers waiting for their turn (the holder not counted); for tests of the admission order.
  std::uint64_t waiting() {
    std::lock_guard guard(m_mutex);
    return m_next_ticket - m_serving - (m_next_ticket != m_serving ? 1 : 0);
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_turn;
  std::uint64_t m_next_ticket = 0;
  std::uint64_t m_serving = 0;
};

}  // namespace vl::store
