#include "checkpointer.hpp"

#include "vl/os/thread.hpp"

#include <system_error>

namespace vl::store {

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
