#include "vl/os/local_socket.hpp"

#include "vl/base/try.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vl::os {
namespace fs = std::filesystem;

namespace {

static_assert(sizeof(sockaddr_un::sun_path) == LOCAL_SOCKET_PATH_MAX + 1);

std::unexpected<std::error_code> failed(int err) {
  return std::unexpected(std::error_code(err, std::system_category()));
}

// The address of `path`, or false when it does not fit.
bool address_of(const fs::path& path, sockaddr_un& address) {
  const std::string& text = path.native();
  if (text.empty() || text.size() > LOCAL_SOCKET_PATH_MAX) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

socklen_t length_of(const sockaddr_un& address) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(address.sun_path) + 1);
}

std::expected<Fd, std::error_code> new_socket(int flags = 0) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

}  // namespace

std::expected<Fd, std::error_code> connect_local(const fs::path& path, std::chrono::milliseconds timeout) {
  sockaddr_un address;
  if (!address_of(path, address)) return failed(ENAMETOOLONG);
  auto fd = VL_TRY(new_socket());
  // A local connect waits for room in a full listener's queue only as long as the send timeout.
  const auto ms = timeout.count() > 0 ? timeout.count() : 1;
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return std::unexpected(last_error());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length_of(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_error());
  return fd;
}

std::expected<LocalListener, std::error_code> listen_local(const fs::path& path, unsigned mode, int backlog) {
  sockaddr_un address;
  if (!address_of(path, address)) return failed(ENAMETOOLONG);
  // Non-blocking, so that a peer that gave up before it was taken never holds the acceptor up.
  auto fd = VL_TRY(new_socket(SOCK_NONBLOCK));
  // The file a bind makes takes the socket's own mode, narrowed by the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length_of(address)) != 0) {
    return std::unexpected(last_error());
  }
  auto identity = identity_of(path);
  auto undo = [&](std::error_code cause) -> std::unexpected<std::error_code> {
    if (identity) (void)remove_if_same(path, *identity);
    return std::unexpected(cause);
  };
  if (!identity) return undo(identity.error());
  // A socket file is never opened, so its mode is set by path: the umask may have taken bits the
  // owner needs to connect. Nothing but the folder's owner can have put another file there.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return undo(last_error());
  if (::listen(fd.get(), backlog) != 0) return undo(last_error());
  return LocalListener{std::move(fd), *identity};
}

std::expected<Fd, std::error_code> accept_local(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Fd(fd);
    // A peer that gave up while it waited is not a failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(last_error());
  }
}

std::expected<PeerCredentials, std::error_code> peer_credentials(int socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::unexpected(last_error());
  if (size != sizeof cred) return failed(EINVAL);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace vl::os
