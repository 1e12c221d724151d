/*
 * Wraps POSIX TCP calls on the IPv4 loopback address: connecting within a deadline, listening,
 * accepting, polling, sending everything, and reading what has already arrived. Both
 * receive_available and discard_available run the read_available loop with a small callable that
 * reports how many more bytes it wants and whether to go on; the first keeps the bytes, the second
 * only counts them. Failures come back as std::error_code taken from errno, and interrupted calls
 * are retried or counted as no events. shut_down_and_drain ends a connection by closing its
 * sending side and then dropping incoming bytes until a time or byte limit.
 */
#include "vl/os/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vl::os {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) noexcept {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The wait poll(2) takes for `limit`: whole milliseconds, rounded up, within what an int holds.
int poll_timeout(Clock::duration limit) noexcept {
  // A negative limit becomes zero, so poll returns at once. A limit of 1.2 ms rounds up to 2 ms,
  // and anything over 1,000,000 ms is cut there, so a longer wait ends early with zero ready.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(limit, Clock::duration::zero()));
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 1'000'000));
}

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

// The reads without waiting behind receive_available and discard_available: `take` gets each
// read's bytes and answers whether to go on.
template <class Take>
Arrival read_available(int socket, std::span<char> buffer, Take&& take) {
  for (;;) {
    const auto room = take.room();
    if (room == 0) return Arrival::Enough;
    // Each read takes at most the taker's room and the buffer's size, and MSG_DONTWAIT keeps it
    // from waiting whatever the socket's own mode.
    const ssize_t got = ::recv(socket, buffer.data(), std::min(room, buffer.size()), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && would_block(errno)) return Arrival::Pending;
    // Zero bytes is the peer's orderly end of stream; any error other than EINTR or would-block
    // also ends the arrival.
    if (got <= 0) return Arrival::Ended;
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return Arrival::Enough;
  }
}

}  // namespace

std::expected<Fd, std::error_code> connect_loopback_tcp(std::uint16_t port,
                                                        std::chrono::milliseconds timeout) noexcept {
  if (port == 0) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  const auto deadline = Clock::now() + timeout;
  // The socket starts non-blocking so connect can be bounded by the deadline; it is switched back
  // to blocking once connected.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_error());
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINTR on a non-blocking connect leaves it going on, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
    for (;;) {
      // The time left is rounded up, so a fraction of a millisecond still polls once. Each poll
      // waits at most 60 s before the deadline is checked again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(std::error_code(ETIMEDOUT, std::system_category()));
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, left > 60'000 ? 60'000 : static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(last_error());
      if (r == 0) continue;  // the time left is checked above
      break;
    }
    // POLLOUT says only that the attempt finished; SO_ERROR tells whether it succeeded, for
    // example ECONNREFUSED when nothing listens on the port.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(last_error());
    if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  }
  if (auto blocking = set_non_blocking(fd.get(), false); !blocking) return std::unexpected(blocking.error());
  return fd;
}

std::expected<Fd, std::error_code> listen_loopback_tcp(std::uint16_t port, int backlog) noexcept {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(last_error());
  const int one = 1;
  // This lets a restarted listener bind a port whose old connections still linger in TIME_WAIT.
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(last_error());
  }
  const sockaddr_in address = loopback(port);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(last_error());
  }
  if (::listen(listener.get(), backlog) != 0) return std::unexpected(last_error());
  return listener;
}

std::expected<void, std::error_code> set_non_blocking(int fd, bool on) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::optional<Fd>, std::error_code> accept_tcp(int listener) noexcept {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Fd>(Fd(fd));
    switch (errno) {
      case EINTR: continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      // Having nothing to accept, or losing a connection before it was taken, gives an empty
      // optional instead of an error, so the listener stays in use.
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH: return std::optional<Fd>();
      default: return std::unexpected(last_error());
    }
  }
}

std::expected<std::size_t, std::error_code> poll_for(std::span<pollfd> fds, Clock::duration limit) noexcept {
  const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), poll_timeout(limit));
  if (ready >= 0) return static_cast<std::size_t>(ready);
  // An interrupted poll reports zero ready, the same as a timeout.
  if (errno == EINTR) return 0;
  return std::unexpected(last_error());
}

std::expected<void, std::error_code> send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; short sends loop
    // until every byte is out.
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Arrival receive_available(int socket, std::string& into, std::size_t limit, std::optional<char> stop) {
  struct Keep {
    std::string& into;
    std::size_t limit;
    std::optional<char> stop;
    // A string already at or over limit has no room, so nothing is read and the result is Enough.
    std::size_t room() const noexcept { return into.size() < limit ? limit - into.size() : 0; }
    bool operator()(std::string_view added) {
      into.append(added);
      // Reading stops after a chunk that holds the stop character. The whole chunk is kept, so
      // bytes past that character are appended too.
      return !stop || added.find(*stop) == std::string_view::npos;
    }
  } keep{into, limit, stop};
  char buffer[4096];
  return read_available(socket, buffer, keep);
}

Arrival discard_available(int socket, std::size_t& dropped, std::size_t limit) {
  struct Drop {
    std::size_t& dropped;
    std::size_t limit;
    // Room is unbounded until dropped reaches limit, so the total can pass limit by less than one
    // 1024-byte read.
    std::size_t room() const noexcept { return dropped < limit ? SIZE_MAX : 0; }
    bool operator()(std::string_view added) {
      dropped += added.size();
      return true;
    }
  } drop{dropped, limit};
  char sink[1024];
  return read_available(socket, sink, drop);
}

void shut_down_and_drain(int socket, Clock::duration patience, std::size_t limit) {
  (void)::shutdown(socket, SHUT_WR);
  std::size_t dropped = 0;
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    pollfd entry{socket, POLLIN, 0};
    auto ready = poll_for(std::span(&entry, 1), deadline - now);
    // A poll error, an interruption or a quiet period each end the drain.
    if (!ready || *ready == 0) return;
    // The drain goes on only while the socket merely has nothing more yet; end of stream, reaching
    // limit or an error stops it.
    if (discard_available(socket, dropped, limit) != Arrival::Pending) return;
  }
}

}  // namespace vl::os
