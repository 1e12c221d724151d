/*
 * Runs work on named, detached threads. start_detached_thread returns false when a thread cannot
 * start, and run_stderr_thread uses it to read and discard the connector's stderr until it ends,
 * then close it.
 */
#include "threads.hpp"

#include "vl/os/thread.hpp"
#include "vl/whatsapp/limits.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace vl::whatsapp {

bool start_detached_thread(std::string_view name, std::function<void()> body) {
  try {
    // The name is copied into a std::string because the caller's string_view may not outlive the
    // detached thread.
    std::thread thread([name = std::string(name), body = std::move(body)]() mutable {
      os::set_thread_name(name);
      body();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void drain_connector_stderr(os::Fd stderr_pipe) noexcept {
  std::array<std::uint8_t, STDERR_CHUNK_BYTES> chunk;
  for (;;) {
    auto got = os::read_some(stderr_pipe.get(), chunk);  // EINTR is retried inside
    // Zero bytes means the output has ended, and an empty result means a read failed. Either one
    // ends the loop.
    if (!got || *got == 0) break;
  }
  (void)stderr_pipe.close();
}

bool run_stderr_thread(os::Fd stderr_pipe) {
  // The lambda owns the descriptor: it closes with the lambda if the thread never starts.
  auto pipe = std::make_shared<os::Fd>(std::move(stderr_pipe));
  return start_detached_thread(STDERR_THREAD_NAME, [pipe] { drain_connector_stderr(std::move(*pipe)); });
}

}  // namespace vl::whatsapp
