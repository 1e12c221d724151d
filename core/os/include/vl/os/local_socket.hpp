#pragma once
// Local (Unix-domain) stream sockets between processes of this machine: every descriptor
// close-on-exec, no write ever raising SIGPIPE, and the peer's user as the kernel saw it connect.
#include "vl/os/fd.hpp"
#include "vl/os/files.hpp"
#include "vl/os/socket.hpp"  // send_all, for the peers of a local socket too

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace vl::os {

// The longest path a local socket can live at: the address holds it with its terminating NUL.
inline constexpr std::size_t LOCAL_SOCKET_PATH_MAX = 107;

// Connects to the socket at `path`. A listener whose queue of waiting peers is full is waited for
// at most `timeout` (EAGAIN after that), and so is every later send on the socket. ECONNREFUSED: a
// socket file that no one listens on (or not a socket); ENOENT: nothing there; ENAMETOOLONG: a path
// longer than LOCAL_SOCKET_PATH_MAX.
std::expected<Fd, std::error_code> connect_local(const std::filesystem::path& path, std::chrono::milliseconds timeout);

struct LocalListener {
  Fd fd;
  // The socket file made for it, for a removal that must take only that file.
  FileIdentity identity;
};

// A non-blocking listening socket at `path`, where nothing may be yet (EADDRINUSE otherwise). The socket's own
// mode is set before it is bound, so the file never exists with more than `mode` allows; it is then
// set to exactly `mode`.
std::expected<LocalListener, std::error_code> listen_local(const std::filesystem::path& path, unsigned mode,
                                                           int backlog);

// Takes one waiting peer, non-blocking: EAGAIN when none waits.
std::expected<Fd, std::error_code> accept_local(int listener);

struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
// Who connected (SO_PEERCRED): the peer's process and effective ids at the time of its connect.
std::expected<PeerCredentials, std::error_code> peer_credentials(int socket);

}  // namespace vl::os
