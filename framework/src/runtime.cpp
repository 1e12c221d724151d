#include "vl/fw/runtime.hpp"

#include "vl/fw/fatal.hpp"

#include <pthread.h>

#include <string>

namespace vl::fw {

void set_thread_name(std::string_view name) noexcept {
  char buf[16] = {};
  std::size_t n = name.size() < 15 ? name.size() : 15;
  for (std::size_t i = 0; i < n; ++i) buf[i] = name[i];
  (void)pthread_setname_np(pthread_self(), buf);
}

// ---------------------------------------------------------------------------------------------
// ThreadPool

ThreadPool::ThreadPool(Options options) : m_options(std::move(options)) {
  if (m_options.max == 0 || m_options.base > m_options.max) fatal("thread pool limits are inconsistent");
  std::lock_guard lock(m_mutex);
  for (std::size_t i = 0; i < m_options.base; ++i) start_worker_locked();
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(m_mutex);
  m_stopping = true;
  m_cv.notify_all();
  m_all_done.wait(lock, [this] { return m_workers == 0; });
}

void ThreadPool::start_worker_locked() {
  std::size_t index = m_next_index++;
  ++m_workers;
  try {
    std::thread([this, index] { worker_loop(index); }).detach();
  } catch (const std::system_error&) {
    --m_workers;
    if (m_workers == 0) fatal("could not start a runtime worker thread");
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) fatal("task submitted to a stopped thread pool");
    m_queue.push_back(std::move(task));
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

void ThreadPool::worker_loop(std::size_t index) {
  set_thread_name(m_options.name + "-" + std::to_string(index));
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_queue.empty()) {
      if (m_stopping) break;
      ++m_idle;
      bool woke = m_cv.wait_for(lock, m_options.idle_timeout,
                                [this] { return !m_queue.empty() || m_stopping; });
      --m_idle;
      if (!woke && m_workers > m_options.base) break;  // an extra worker that is no longer needed
      continue;
    }
    auto task = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy captured state outside the lock
    lock.lock();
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
    : m_workers({.name = "vl-worker", .base = default_workers(workers), .max = 1024, .idle_timeout = std::chrono::seconds(10)}),
      m_blocking({.name = "vl-blocking", .base = 0, .max = 512, .idle_timeout = std::chrono::seconds(10)}),
      m_timer_thread([this] { timer_loop(); }) {}

Runtime::~Runtime() {
  {
    std::lock_guard lock(m_timer_mutex);
    m_timer_stop = true;
  }
  m_timer_cv.notify_all();
  m_timer_thread.join();
}

void Runtime::spawn(std::function<void()> task) { m_workers.submit(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { m_blocking.submit(std::move(task)); }

Runtime::TimerId Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(m_timer_mutex);
  TimerId id = m_next_timer++;
  m_timers.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(task)));
  m_timer_cv.notify_all();
  return id;
}

bool Runtime::cancel(TimerId id) {
  std::lock_guard lock(m_timer_mutex);
  for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
    if (it->second.first == id) {
      m_timers.erase(it);
      return true;
    }
  }
  return false;
}

void Runtime::timer_loop() {
  set_thread_name("vl-timers");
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
    m_workers.submit(std::move(task));
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// FifoMutex

void FifoMutex::lock() {
  std::unique_lock lock(m_mutex);
  std::uint64_t ticket = m_next_ticket++;
  m_cv.wait(lock, [&] { return m_serving == ticket; });
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(m_mutex);
  if (m_next_ticket != m_serving) return false;
  ++m_next_ticket;
  return true;
}

std::uint64_t FifoMutex::contenders() {
  std::lock_guard lock(m_mutex);
  return m_next_ticket - m_serving;
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(m_mutex);
    ++m_serving;
  }
  m_cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// RwLock

void RwLock::lock() {
  std::unique_lock lock(m_mutex);
  std::uint64_t ticket = m_writer_tickets++;
  m_writers_cv.wait(lock, [&] { return m_writer_serving == ticket && !m_writer && m_readers == 0; });
  m_writer = true;
  ++m_writer_serving;
}

bool RwLock::try_lock() {
  std::lock_guard lock(m_mutex);
  if (m_writer || m_readers != 0 || m_writer_tickets != m_writer_serving) return false;
  ++m_writer_tickets;
  ++m_writer_serving;
  m_writer = true;
  return true;
}

void RwLock::unlock() {
  {
    std::lock_guard lock(m_mutex);
    m_writer = false;
  }
  m_writers_cv.notify_all();
  m_readers_cv.notify_all();
}

void RwLock::lock_shared() {
  std::unique_lock lock(m_mutex);
  // Queued writers go first: readers arriving after a writer wait for it.
  m_readers_cv.wait(lock, [&] { return !m_writer && m_writer_tickets == m_writer_serving; });
  ++m_readers;
}

bool RwLock::try_lock_shared() {
  std::lock_guard lock(m_mutex);
  if (m_writer || m_writer_tickets != m_writer_serving) return false;
  ++m_readers;
  return true;
}

void RwLock::unlock_shared() {
  bool last;
  {
    std::lock_guard lock(m_mutex);
    last = --m_readers == 0;
  }
  if (last) m_writers_cv.notify_all();
}

}  // namespace vl::fw
