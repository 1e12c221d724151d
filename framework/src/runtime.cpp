#include "vl/fw/runtime.hpp"

#include "vl/fw/fatal.hpp"
#include "vl/fw/limits.hpp"
#include "vl/os/thread.hpp"

#include <string>

namespace vl::fw {

namespace {
// The pool whose worker is the current thread, so that a stop requested from inside the runtime
// (which would wait for itself) is caught.
thread_local const ThreadPool* t_pool = nullptr;
}  // namespace

// ---------------------------------------------------------------------------------------------
// ThreadPool

ThreadPool::ThreadPool(Options options) : m_options(std::move(options)) {
  if (m_options.max == 0 || m_options.base > m_options.max) fatal("thread pool limits are inconsistent");
  std::lock_guard lock(m_mutex);
  for (std::size_t i = 0; i < m_options.base; ++i) start_worker_locked();
}

ThreadPool::~ThreadPool() { shut_down(); }

void ThreadPool::shut_down() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_cv.notify_all();
    m_all_done.wait(lock, [this] { return m_workers == 0; });
    ended.swap(m_retired);
  }
  // Each has left the pool; what is left of it is its thread's own exit.
  for (auto& thread : ended) thread.join();
}

void ThreadPool::hold_workers() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(m_mutex);
    m_holding = true;
    ended.swap(m_retired);
  }
  // Each has given up the lock for good: joining waits only for its thread's exit.
  for (auto& thread : ended) thread.join();
}

bool ThreadPool::on_pool_thread() const noexcept { return t_pool == this; }

void ThreadPool::start_worker_locked() {
  // A retired worker has given up the lock for good: joining it here waits only for its exit.
  for (auto& thread : m_retired) thread.join();
  m_retired.clear();
  std::size_t index = m_next_index++;
  // The worker needs the lock before it touches its handle, so the handle is in place first.
  auto slot = m_threads.try_emplace(index).first;
  ++m_workers;
  try {
    slot->second = std::thread([this, index] { worker_loop(index); });
  } catch (const std::system_error&) {
    m_threads.erase(slot);
    --m_workers;
    if (m_workers == 0) fatal("could not start a runtime worker thread");
  }
}

void ThreadPool::submit(Task task, std::string name) { enqueue(Job{std::move(task), nullptr, std::move(name)}); }

void ThreadPool::submit(StoppableTask task, std::string name) {
  enqueue(Job{nullptr, std::move(task), std::move(name)});
}

void ThreadPool::enqueue(Job job) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) fatal("task submitted to a stopped runtime");
    if (m_options.outstanding != nullptr) m_options.outstanding->fetch_add(1, std::memory_order_relaxed);
    m_queue.push_back(std::move(job));
    // Every worker is busy (possibly blocked): add one rather than let the task wait behind them.
    if (m_idle < m_queue.size() && m_workers < m_options.max) {
      start_worker_locked();
      return;
    }
  }
  // Woken outside the lock, so the worker does not wake only to block on it.
  m_cv.notify_one();
}

std::size_t ThreadPool::worker_count() const {
  std::lock_guard lock(m_mutex);
  return m_workers;
}

void ThreadPool::run(Job& job) {
  // The one exception barrier of the runtime: a throw must never end a worker silently, nor
  // leave a command unanswered without a trace. Its text is not shown: it may quote input.
  try {
    if (job.stoppable) {
      job.stoppable(m_options.stop);
    } else {
      job.plain();
    }
  } catch (...) {
    fatal(job.name.empty() ? std::string("a runtime task ended by an exception")
                           : "runtime task " + job.name + " ended by an exception");
  }
}

void ThreadPool::worker_loop(std::size_t index) {
  t_pool = this;
  os::set_thread_name(m_options.name + "-" + std::to_string(index));
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_queue.empty()) {
      if (m_stopping) break;
      ++m_idle;
      bool woke = m_cv.wait_for(lock, m_options.idle_timeout, [this] { return !m_queue.empty() || m_stopping; });
      --m_idle;
      // An extra worker that is no longer needed, unless the process is about to end around it.
      if (!woke && m_workers > m_options.base && !m_holding) break;
      continue;
    }
    Job job = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    run(job);
    job = Job{};  // captured state is destroyed before the task counts as finished, outside the lock
    if (auto* outstanding = m_options.outstanding;
        outstanding != nullptr && outstanding->fetch_sub(1, std::memory_order_acq_rel) == 1) {
      outstanding->notify_all();
    }
    lock.lock();
  }
  if (auto self = m_threads.extract(index)) {
    try {
      m_retired.push_back(std::move(self.mapped()));
    } catch (const std::bad_alloc&) {
      self.mapped().detach();  // nowhere to keep the handle: this one thread goes unjoined
    }
  }
  --m_workers;
  if (m_workers == 0) m_all_done.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Runtime

namespace {
std::size_t default_workers(std::size_t requested) {
  if (requested != 0) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}
}  // namespace

Runtime::Runtime(std::size_t workers)
    : m_workers({.name = "vl-worker",
                 .base = default_workers(workers),
                 .max = RUNTIME_MAX_WORKERS,
                 .idle_timeout = RUNTIME_IDLE_THREAD_TIMEOUT,
                 .stop = m_stop.get_token(),
                 .outstanding = &m_outstanding}),
      m_blocking({.name = "vl-blocking",
                  .base = 0,
                  .max = RUNTIME_MAX_BLOCKING_THREADS,
                  .idle_timeout = RUNTIME_IDLE_THREAD_TIMEOUT,
                  .stop = m_stop.get_token(),
                  .outstanding = &m_outstanding}),
      m_timer_thread([this] { timer_loop(); }) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  std::call_once(m_stopped, [this] {
    if (m_workers.on_pool_thread() || m_blocking.on_pool_thread() ||
        std::this_thread::get_id() == m_timer_thread.get_id()) {
      fatal("the runtime was asked to stop from one of its own threads");
    }
    m_stop.request_stop();

    decltype(m_timers) dropped;
    {
      std::lock_guard lock(m_timer_mutex);
      m_timer_stop = true;
      dropped.swap(m_timers);
    }
    m_timer_cv.notify_all();
    m_timer_thread.join();
    dropped.clear();

    // Every queued and running task finishes, and whatever those tasks spawn meanwhile; the pools
    // keep taking work until both are idle together.
    for (std::size_t left = m_outstanding.load(std::memory_order_acquire); left != 0;
         left = m_outstanding.load(std::memory_order_acquire)) {
      m_outstanding.wait(left, std::memory_order_acquire);
    }
    m_workers.shut_down();
    m_blocking.shut_down();
  });
}

void Runtime::hold_workers() {
  m_workers.hold_workers();
  m_blocking.hold_workers();
}

void Runtime::spawn(Task task, std::string name) { m_workers.submit(std::move(task), std::move(name)); }
void Runtime::spawn(StoppableTask task, std::string name) { m_workers.submit(std::move(task), std::move(name)); }
void Runtime::spawn_blocking(Task task, std::string name) { m_blocking.submit(std::move(task), std::move(name)); }
void Runtime::spawn_blocking(StoppableTask task, std::string name) {
  m_blocking.submit(std::move(task), std::move(name));
}

Runtime::TimerId Runtime::after(std::chrono::milliseconds delay, Task task) {
  std::unique_lock lock(m_timer_mutex);
  TimerId id = m_next_timer++;
  if (m_timer_stop) {
    lock.unlock();
    task = nullptr;  // the runtime has stopped: it never runs
    return id;
  }
  m_timers.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(task)));
  m_timer_cv.notify_all();
  return id;
}

bool Runtime::cancel(TimerId id) {
  Task dropped;  // destroyed outside the lock
  std::lock_guard lock(m_timer_mutex);
  for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
    if (it->second.first == id) {
      dropped = std::move(it->second.second);
      m_timers.erase(it);
      return true;
    }
  }
  return false;
}

void Runtime::timer_loop() {
  os::set_thread_name("vl-timers");
  std::unique_lock lock(m_timer_mutex);
  while (!m_timer_stop) {
    if (m_timers.empty()) {
      m_timer_cv.wait(lock);
      continue;
    }
    auto due = m_timers.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      m_timer_cv.wait_until(lock, due);
      continue;
    }
    auto task = std::move(m_timers.begin()->second.second);
    m_timers.erase(m_timers.begin());
    lock.unlock();
    m_workers.submit(std::move(task), "timer");
    lock.lock();
  }
}

}  // namespace vl::fw
