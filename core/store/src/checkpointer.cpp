/*
 * Runs the log copy on a thread of its own, started at the first request. log_grew counts the
 * frames since the last request and then calls request, which sets a wanted flag under the mutex;
 * serve clears that flag before each run of the copy. stop sets stopping and takes the thread out
 * to join it.
 */
#include "checkpointer.hpp"

#include "vl/os/thread.hpp"

#include <system_error>

namespace vl::store {

bool Checkpointer::log_grew(int frames) noexcept {
  m_log_frames.store(frames, std::memory_order_relaxed);
  if (frames < m_frames_at_request) m_frames_at_request = 0;  // the log started over
  if (frames - m_frames_at_request < CHECKPOINT_AFTER_FRAMES) return true;
  m_frames_at_request = frames;
  return request();
}

bool Checkpointer::request() noexcept {
  {
    std::lock_guard guard(m_mutex);
    if (m_stopping) return false;
    m_wanted = true;
    if (!m_thread.joinable()) {
      try {
        m_thread = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        m_wanted = false;
        return false;
      }
      // A thread just started finds m_wanted already set, so no notify is needed.
      return true;
    }
  }
  m_changed.notify_one();
  return true;
}

void Checkpointer::stop() noexcept {
  std::thread thread;
  {
    std::lock_guard guard(m_mutex);
    m_stopping = true;
    m_wanted = false;
    thread.swap(m_thread);
  }
  m_changed.notify_one();
  // The join happens outside the lock, because serve must take the mutex again after a copy before
  // it can see m_stopping.
  if (thread.joinable()) thread.join();
}

void Checkpointer::serve() {
  os::set_thread_name("vl-store-ckpt");
  std::unique_lock guard(m_mutex);
  for (;;) {
    m_changed.wait(guard, [&] { return m_wanted || m_stopping; });
    if (m_stopping) return;
    m_wanted = false;
    guard.unlock();
    m_run();
    guard.lock();
  }
}

}  // namespace vl::store
