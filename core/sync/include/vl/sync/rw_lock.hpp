#pragma once
// A reader-writer lock that prefers writers: once a writer waits, new readers queue behind it, so
// a stream of readers can never starve a writer. Writers are served in arrival order. Meets
// SharedLockable.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vl::sync {

class RwLock {
public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  // Fails while anyone holds the lock or a writer waits.
  bool try_lock();
  void unlock();
  void lock_shared();
  // Fails while a writer holds the lock or waits for it.
  bool try_lock_shared();
  void unlock_shared();

  // Probes for tests and diagnostics, each read under the lock's own mutex.
  struct Probe {
    std::size_t readers = 0;  // holding it shared
    bool writer = false;      // holding it exclusively
    std::uint64_t writers_waiting = 0;
    std::size_t readers_waiting = 0;
  };
  Probe probe();

private:
  std::mutex m_mutex;
  std::condition_variable m_readers_cv;
  std::condition_variable m_writers_cv;
  std::size_t m_readers = 0;
  std::size_t m_readers_waiting = 0;
  bool m_writer = false;
  std::uint64_t m_writer_tickets = 0;  // issued to writers, in arrival order
  std::uint64_t m_writer_serving = 0;  // next writer ticket allowed in
};

}  // namespace vl::sync
