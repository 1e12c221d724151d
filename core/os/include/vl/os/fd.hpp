#pragma once
// One owned file descriptor, and reads and writes that retry after a signal interrupts them.
// Every call here reports failure as the operating system's error code.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace vl::os {

// The error code of the last failed system call (errno).
std::error_code last_error() noexcept;

// Owns a descriptor: closed when the owner goes, moved never copied.
class Fd {
public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  ~Fd() { (void)close(); }
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      (void)close();
      m_fd = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes now and reports close(2)'s result, which matters after a write (a deferred write
  // error shows up here). The descriptor is gone either way; closing twice does nothing.
  std::expected<void, std::error_code> close() noexcept;

private:
  int m_fd = -1;
};

// open(2), retried after EINTR; O_CLOEXEC is always added.
std::expected<Fd, std::error_code> open_fd(const char* path, int flags, unsigned mode = 0) noexcept;
// Two connected pipe ends, both close-on-exec: {read end, write end}.
struct Pipe {
  Fd read;
  Fd write;
};
std::expected<Pipe, std::error_code> make_pipe() noexcept;

// One read(2) retried after EINTR: the bytes read, 0 at end of input.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> into) noexcept;
// Reads until `into` is full or the input ends: the number of bytes read (short only at the end).
std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> into) noexcept;
// Reads at `offset` (pread(2), the file position untouched) until `into` is full or the file ends:
// the number of bytes read.
std::expected<std::size_t, std::error_code> read_full_at(int fd, std::span<std::uint8_t> into,
                                                         std::uint64_t offset) noexcept;
// Writes every byte, looping over short writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;
std::expected<void, std::error_code> write_all(int fd, std::string_view text) noexcept;
// fsync(2), retried after EINTR.
std::expected<void, std::error_code> sync_fd(int fd) noexcept;

}  // namespace vl::os
