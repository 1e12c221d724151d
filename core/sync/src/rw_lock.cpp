/*
 * All state sits under one mutex. Writers take tickets and are admitted one at a time, in ticket
 * order, once no writer or reader holds the lock. Readers enter only when no writer holds it and
 * every issued writer ticket has been served.
 */
#include "vl/sync/rw_lock.hpp"

namespace vl::sync {

void RwLock::lock() {
  std::unique_lock guard(m_mutex);
  const std::uint64_t ticket = m_writer_tickets++;
  m_writers_cv.wait(guard, [&] { return m_writer_serving == ticket && !m_writer && m_readers == 0; });
  m_writer = true;
  // Serving advances on entry, so once this writer unlocks, only the next ticket holder can pass
  // the wait. Readers are held back meanwhile by m_writer.
  ++m_writer_serving;
}

bool RwLock::try_lock() {
  std::lock_guard guard(m_mutex);
  if (m_writer || m_readers != 0 || m_writer_tickets != m_writer_serving) return false;
  ++m_writer_tickets;
  ++m_writer_serving;
  m_writer = true;
  return true;
}

void RwLock::unlock() {
  {
    std::lock_guard guard(m_mutex);
    m_writer = false;
  }
  // Both sides wake: the next writer by its ticket, and readers, who get in only if no writer
  // ticket is still outstanding.
  m_writers_cv.notify_all();
  m_readers_cv.notify_all();
}

void RwLock::lock_shared() {
  std::unique_lock guard(m_mutex);
  // Queued writers go first: readers arriving after a writer wait for it.
  ++m_readers_waiting;
  m_readers_cv.wait(guard, [&] { return !m_writer && m_writer_tickets == m_writer_serving; });
  --m_readers_waiting;
  ++m_readers;
}

bool RwLock::try_lock_shared() {
  std::lock_guard guard(m_mutex);
  if (m_writer || m_writer_tickets != m_writer_serving) return false;
  ++m_readers;
  return true;
}

void RwLock::unlock_shared() {
  bool last;
  {
    std::lock_guard guard(m_mutex);
    last = --m_readers == 0;
  }
  // Only the last reader leaving can satisfy a writer's wait, and no reader waits on other
  // readers, so waiting readers are not woken here.
  if (last) m_writers_cv.notify_all();
}

RwLock::Probe RwLock::probe() {
  std::lock_guard guard(m_mutex);
  return {m_readers, m_writer, m_writer_tickets - m_writer_serving, m_readers_waiting};
}

}  // namespace vl::sync
