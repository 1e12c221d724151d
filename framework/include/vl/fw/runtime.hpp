#pragma once
// The async runtime: command tasks run on a worker pool and may block their worker (database
// work, lock waits, child processes). So that blocked workers can never starve the queue, the
// pool grows whenever work is waiting and no worker is idle, and shrinks back to its base size
// when the extra workers have been idle for a while. A separate blocking pool takes the long
// waits, and a timer thread hands due callbacks to the workers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::fw {

class ThreadPool {
public:
  struct Options {
    std::string name;           // thread name prefix (at most 15 bytes on Linux with the index)
    std::size_t base = 0;       // workers kept alive
    std::size_t max = 512;      // hard ceiling of workers
    std::chrono::milliseconds idle_timeout{10'000};  // extra workers retire after this
  };
  explicit ThreadPool(Options options);
  ~ThreadPool();  // runs every queued task, then joins all workers
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> task);
  std::size_t worker_count() const;

private:
  void start_worker_locked();
  void worker_loop(std::size_t index);

  Options m_options;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::condition_variable m_all_done;
  std::deque<std::function<void()>> m_queue;
  std::size_t m_workers = 0;
  std::size_t m_idle = 0;
  std::size_t m_next_index = 0;
  bool m_stopping = false;
};

class Runtime {
public:
  using TimerId = std::uint64_t;

  // `workers` 0 means one per hardware thread.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A command task or other async work.
  void spawn(std::function<void()> task);
  // Work that waits for long (sockets, child processes, key derivations).
  void spawn_blocking(std::function<void()> task);
  // Runs `task` on a worker once `delay` has passed, unless cancelled first.
  TimerId after(std::chrono::milliseconds delay, std::function<void()> task);
  // True when the timer was still pending and will now never run.
  bool cancel(TimerId id);

  std::size_t worker_count() const { return m_workers.worker_count(); }
  std::size_t blocking_count() const { return m_blocking.worker_count(); }

private:
  void timer_loop();

  ThreadPool m_workers;
  ThreadPool m_blocking;
  std::mutex m_timer_mutex;
  std::condition_variable m_timer_cv;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, std::function<void()>>> m_timers;
  TimerId m_next_timer = 1;
  bool m_timer_stop = false;
  std::thread m_timer_thread;
};

// A mutual-exclusion lock that is granted strictly in arrival order, so no waiting task can be
// overtaken indefinitely. Meets the standard Lockable requirements.
class FifoMutex {
public:
  void lock();
  // Succeeds only when nobody holds the lock and nobody is waiting for it.
  bool try_lock();
  void unlock();
  // Holder plus waiters; for tests and diagnostics.
  std::uint64_t contenders();

private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::uint64_t m_next_ticket = 0;
  std::uint64_t m_serving = 0;
};

// A reader-writer lock that prefers writers: once a writer waits, new readers queue behind it,
// so a stream of readers can never starve an unlock or lock of the repository. Writers are
// served in arrival order. Meets SharedLockable.
class RwLock {
public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

private:
  std::mutex m_mutex;
  std::condition_variable m_readers_cv;
  std::condition_variable m_writers_cv;
  std::size_t m_readers = 0;
  bool m_writer = false;
  std::uint64_t m_writer_tickets = 0;  // issued to writers, in arrival order
  std::uint64_t m_writer_serving = 0;  // next writer ticket allowed in
};

// Names the calling thread (Linux keeps at most 15 bytes; longer names are cut). Failure to
// name a thread is not a failure of the thread.
void set_thread_name(std::string_view name) noexcept;

}  // namespace vl::fw
