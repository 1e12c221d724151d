#pragma once
// The async runtime: command tasks run on a worker pool and may block their worker (database
// work, lock waits, child processes). So that blocked workers can never starve the queue, the
// pool grows whenever work is waiting and no worker is idle, and shrinks back to its base size
// when the extra workers have been idle for a while. A separate blocking pool takes the long
// waits, and a timer thread hands due callbacks to the workers.
//
// Tasks are move-only: an invocation, its arguments and its reply are moved into the task, never
// copied. A task that wants to end early when the runtime stops takes a std::stop_token.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vl::fw {

using Task = std::move_only_function<void()>;
using StoppableTask = std::move_only_function<void(std::stop_token)>;

class ThreadPool {
public:
  struct Options {
    std::string name;                                // thread name prefix (at most 15 bytes on Linux with the index)
    std::size_t base = 0;                            // workers kept alive
    std::size_t max = 512;                           // hard ceiling of workers
    std::chrono::milliseconds idle_timeout{10'000};  // extra workers retire after this
    std::stop_token stop;                            // handed to the tasks that take one
    // Counts every task submitted and not yet finished, shared by the pools of one runtime.
    std::atomic<std::size_t>* outstanding = nullptr;
  };
  explicit ThreadPool(Options options);
  ~ThreadPool();  // runs every queued task, then joins all workers
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // `name` says which task it was if it ends by an exception (a broken invariant: fatal).
  void submit(Task task, std::string name = {});
  void submit(StoppableTask task, std::string name = {});
  std::size_t worker_count() const;
  // True on a thread of this pool.
  bool on_pool_thread() const noexcept;
  // Stops taking tasks once the queue is empty and joins every worker. Idempotent.
  void shut_down();
  // For a process that ends without shutting the pool down: no worker retires from now on, and
  // those that have retired are joined, so that none of its threads has ended unjoined when the
  // process ends.
  void hold_workers();

private:
  struct Job {
    Task plain;
    StoppableTask stoppable;
    std::string name;
  };
  void enqueue(Job job);
  void start_worker_locked();
  void worker_loop(std::size_t index);
  void run(Job& job);

  Options m_options;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::condition_variable m_all_done;
  std::deque<Job> m_queue;
  // Every worker's thread, joined before the pool is gone: a worker's thread-exit work (the
  // destructors of its thread_local objects, a library's per-thread clean-up) never runs after
  // shut_down returns. A worker that retires moves its own handle to m_retired, joined by the
  // next start of a worker or by shut_down.
  std::map<std::size_t, std::thread> m_threads;
  std::vector<std::thread> m_retired;
  std::size_t m_workers = 0;
  std::size_t m_idle = 0;
  std::size_t m_next_index = 0;
  bool m_stopping = false;
  bool m_holding = false;  // hold_workers: idle workers stay
};

class Runtime {
public:
  using TimerId = std::uint64_t;

  // `workers` 0 means one per hardware thread.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A command task or other async work. `name` (a command name, say) is what a fatal exception
  // report calls it.
  void spawn(Task task, std::string name = {});
  void spawn(StoppableTask task, std::string name = {});
  // Work that waits for long (sockets, child processes, key derivations).
  void spawn_blocking(Task task, std::string name = {});
  void spawn_blocking(StoppableTask task, std::string name = {});
  // Runs `task` on a worker once `delay` has passed, unless cancelled first. A timer still pending
  // when the runtime stops never runs.
  TimerId after(std::chrono::milliseconds delay, Task task);
  // True when the timer was still pending and will now never run.
  bool cancel(TimerId id);

  // Requested when the runtime stops; long tasks watch it (or take it as their argument).
  std::stop_token stop_token() const noexcept { return m_stop.get_token(); }

  // Stops the runtime: requests stop, drops pending timers, then waits until every queued and
  // running task has finished (tasks they spawn meanwhile run too) and joins every thread. Called
  // from outside the runtime (fatal on one of its own threads); idempotent.
  void stop();

  // For a process that ends without stopping the runtime (its tasks may be blocked for good): every
  // pool's hold_workers.
  void hold_workers();

  std::size_t worker_count() const { return m_workers.worker_count(); }
  std::size_t blocking_count() const { return m_blocking.worker_count(); }

private:
  void timer_loop();

  std::stop_source m_stop;
  std::atomic<std::size_t> m_outstanding{0};
  ThreadPool m_workers;
  ThreadPool m_blocking;
  std::mutex m_timer_mutex;
  std::condition_variable m_timer_cv;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, Task>> m_timers;
  TimerId m_next_timer = 1;
  bool m_timer_stop = false;
  std::thread m_timer_thread;
  std::once_flag m_stopped;
};

}  // namespace vl::fw
