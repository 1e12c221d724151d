#include "vl/os/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vl::os {

std::expected<Fd, std::error_code> connect_loopback_tcp(std::uint16_t port, std::chrono::milliseconds timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  if (port == 0) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  const auto deadline = Clock::now() + timeout;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINTR on a non-blocking connect leaves it going on, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(std::error_code(ETIMEDOUT, std::system_category()));
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, left > 60'000 ? 60'000 : static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(last_error());
      if (r == 0) continue;  // the time left is checked above
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(last_error());
    if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace vl::os
