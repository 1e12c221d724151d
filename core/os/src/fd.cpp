/*
 * Owned descriptors and the loops around raw reads, writes and syncs: every descriptor is opened
 * close-on-exec, each call is retried after EINTR, and the loops stop only on end of file, a real
 * error or a full buffer.
 */
#include "vl/os/fd.hpp"

#include "vl/base/try.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vl::os {

// Reads errno when called, so it must come straight after the failing call, before anything else
// can overwrite it.
std::error_code last_error() noexcept { return {errno, std::system_category()}; }

std::expected<void, std::error_code> Fd::close() noexcept {
  if (m_fd < 0) return {};
  // Never retried: on Linux the descriptor is released even when close reports EINTR, and a
  // retry could close a descriptor another thread has just been given.
  int rc = ::close(m_fd);
  // Cleared before the result is checked, so a second close is a no-op even after an error.
  m_fd = -1;
  // EINTR counts as success, since the descriptor is already released.
  if (rc != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

std::expected<Fd, std::error_code> open_fd(const char* path, int flags, unsigned mode) noexcept {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

std::expected<Pipe, std::error_code> make_pipe() noexcept {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> into) noexcept {
  for (;;) {
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> into) noexcept {
  std::size_t filled = 0;
  while (filled < into.size()) {
    auto n = VL_TRY(read_some(fd, into.subspan(filled)));
    // End of file before the span is full returns the count so far: a 10-byte file into 16 bytes
    // gives 10, and the caller compares that with the size.
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

std::expected<std::size_t, std::error_code> read_full_at(int fd, std::span<std::uint8_t> into,
                                                         std::uint64_t offset) noexcept {
  std::size_t filled = 0;
  while (filled < into.size()) {
    // pread leaves the file position alone; the offset advances by what is filled.
    ssize_t n = ::pread(fd, into.data() + filled, into.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write that takes nothing would loop for ever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view text) noexcept {
  // The text's bytes are written as they are, with no terminator added.
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, std::error_code> sync_fd(int fd) noexcept {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace vl::os
