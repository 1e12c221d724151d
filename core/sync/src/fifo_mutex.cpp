/*
 * Each locker takes the next ticket under the internal mutex and sleeps until the serving counter
 * reaches it. Unlock advances that counter and wakes every sleeper, so the lock passes in strict
 * ticket order.
 */
#include "vl/sync/fifo_mutex.hpp"

namespace vl::sync {

void FifoMutex::lock() {
  std::unique_lock guard(m_mutex);
  const std::uint64_t ticket = m_next_ticket++;
  m_turn.wait(guard, [&] { return m_serving == ticket; });
}

bool FifoMutex::try_lock() {
  std::lock_guard guard(m_mutex);
  // Equal counters mean no ticket is outstanding, so taking one here can never jump ahead of a
  // waiter.
  if (m_next_ticket != m_serving) return false;
  ++m_next_ticket;
  return true;
}

void FifoMutex::unlock() {
  {
    std::lock_guard guard(m_mutex);
    ++m_serving;
  }
  // Every waiter checks its own ticket; only the next one proceeds.
  m_turn.notify_all();
}

std::uint64_t FifoMutex::contenders() {
  std::lock_guard guard(m_mutex);
  return m_next_ticket - m_serving;
}

std::uint64_t FifoMutex::waiting() {
  std::lock_guard guard(m_mutex);
  const std::uint64_t contenders = m_next_ticket - m_serving;
  return contenders == 0 ? 0 : contenders - 1;
}

}  // namespace vl::sync
