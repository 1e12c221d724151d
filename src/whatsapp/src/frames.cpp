#include "frames.hpp"

#include "threads.hpp"
#include "vl/base/try.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::whatsapp {
namespace {

using Clock = std::chrono::steady_clock;

enum class WriteEnd : std::uint8_t { written, failed, late };

// One write(2) of what is left of the frame on the non-blocking descriptor, retried after a
// signal: the bytes taken (0 while the pipe is full), or the write's end.
std::expected<std::size_t, WriteEnd> write_some(int fd, std::string_view rest) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd, rest.data(), std::min(rest.size(), FRAME_WRITE_CALL_MAX_BYTES));
    if (n > 0) return static_cast<std::size_t>(n);
    // A write that takes nothing ends the attempt rather than looping ("failed to write whole
    // buffer"); EPIPE is a connector whose input is closed (SIGPIPE is ignored).
    if (n == 0) return std::unexpected(WriteEnd::failed);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(WriteEnd::failed);
  }
}

// Writes the frame from `written` on until it is whole, waiting for room in the pipe until
// `deadline` (none: for as long as it takes). A connector that has gone wakes the wait, and its
// write then fails.
WriteEnd write_until(int fd, std::string_view frame, std::size_t& written, std::optional<Clock::time_point> deadline) {
  while (written < frame.size()) {
    auto taken = write_some(fd, frame.substr(written));
    if (!taken) return taken.error();
    written += *taken;
    if (*taken != 0) continue;
    pollfd room{fd, POLLOUT, 0};
    if (!deadline) {
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return WriteEnd::failed;
      continue;
    }
    const auto now = Clock::now();
    if (now >= *deadline) return WriteEnd::late;
    if (!os::poll_for(std::span(&room, 1), *deadline - now)) return WriteEnd::failed;
  }
  return WriteEnd::written;
}

// A frame whose deadline passed half written is still written to its end, as a connector that
// resumes reading must find a whole line: by a thread of its own ("vl-wa-stdin") that owns the
// descriptor and the rest of the frame, holds no lock, and closes the descriptor when the write
// ends (once the connector reads, or is gone). Only a late write starts a thread.
void hand_over_late_write(os::Fd fd, std::string frame, std::size_t written) {
  auto late = std::make_shared<std::pair<os::Fd, std::string>>(std::move(fd), std::move(frame));
  // Should the thread not start, the descriptor closes here with the writer's state.
  (void)start_detached_thread(STDIN_THREAD_NAME, [late, written]() mutable {
    (void)write_until(late->first.get(), late->second, written, std::nullopt);
    (void)late->first.close();
  });
}

}  // namespace

std::expected<std::string, WhatsAppErrorCode> encode_ndjson_frame(const json::Value& value) {
  std::string frame;
  if (!json::write_compact_json(value, frame)) return std::unexpected(WhatsAppErrorCode::protocol);
  VL_TRY(end_ndjson_frame(frame));
  return frame;
}

std::expected<void, WhatsAppErrorCode> end_ndjson_frame(std::string& frame) {
  if (frame.empty() || frame.size() > MAX_FRAME_BYTES) return std::unexpected(WhatsAppErrorCode::protocol);
  frame.push_back('\n');
  return {};
}

bool write_frame_at_once(int stdin_fd, std::string_view frame) noexcept {
  if (frame.empty() || frame.size() > PIPE_BUF) return false;
  struct stat status {};
  if (::fstat(stdin_fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  if (!os::set_non_blocking(stdin_fd, true)) return false;
  for (;;) {
    const ssize_t n = ::write(stdin_fd, frame.data(), frame.size());
    if (n == static_cast<ssize_t>(frame.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A pipe never splits a write of at most PIPE_BUF bytes: the line protocol would be broken.
    fw::fatal("a pipe took part of a frame of at most PIPE_BUF bytes");
  }
}

json::Document native_frame(std::string_view request_id, std::string_view type) {
  return json::object({{"v", FRAME_VERSION}, {"id", request_id}, {"type", type}, {"payload", json::object()}});
}

std::expected<os::Fd, WhatsAppErrorCode> write_frame_with_timeout(os::Fd stdin_fd, std::string frame,
                                                                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Written from this thread: a full pipe is waited for with poll, never by blocking in write.
  if (!os::set_non_blocking(stdin_fd.get(), true)) return std::unexpected(WhatsAppErrorCode::offline);
  std::size_t written = 0;
  switch (write_until(stdin_fd.get(), frame, written, deadline)) {
    case WriteEnd::written: return stdin_fd;
    case WriteEnd::failed: (void)stdin_fd.close(); return std::unexpected(WhatsAppErrorCode::offline);
    case WriteEnd::late: break;
  }
  hand_over_late_write(std::move(stdin_fd), std::move(frame), written);
  return std::unexpected(WhatsAppErrorCode::offline);
}

}  // namespace vl::whatsapp
