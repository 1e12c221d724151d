#pragma once
// Stream sockets: loopback TCP connections made and taken within bounded times, and the loops
// that move bytes on a connected socket without a signal cutting them short, never raising
// SIGPIPE, and never waiting where the caller polls.
#include "vl/os/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <poll.h>

namespace vl::os {

// A TCP connection to 127.0.0.1 at `port`, close-on-exec and back in blocking mode, established
// within `timeout` (a non-blocking connect, then a poll retried after EINTR with the time left).
// ETIMEDOUT when the time ran out first; the connect's own error otherwise (ECONNREFUSED when
// nothing listens). Port 0 is EINVAL, nothing is attempted.
std::expected<Fd, std::error_code> connect_loopback_tcp(std::uint16_t port, std::chrono::milliseconds timeout) noexcept;

// A TCP listener on 127.0.0.1 at `port`, close-on-exec and blocking. Address reuse is on (the
// connections of an earlier listener left in TIME_WAIT do not keep the port), port sharing never
// (a second listener on the port fails to bind, EADDRINUSE, instead of splitting the connections).
std::expected<Fd, std::error_code> listen_loopback_tcp(std::uint16_t port, int backlog) noexcept;

// Switches O_NONBLOCK on or off.
std::expected<void, std::error_code> set_non_blocking(int fd, bool on) noexcept;

// Takes one connection waiting on a non-blocking TCP listener, close-on-exec and blocking. None
// when there is nothing to take now: nothing waits, or the connection waiting went away before it
// was taken (with the network errors Linux passes on from such a one). A signal is retried; any
// other error is the listener's.
std::expected<std::optional<Fd>, std::error_code> accept_tcp(int listener) noexcept;

// poll(2) for at most `limit`, rounded up to whole milliseconds (nothing left: no wait): the
// number of descriptors with events, 0 when the time ran out or a signal came first.
std::expected<std::size_t, std::error_code> poll_for(std::span<pollfd> fds,
                                                     std::chrono::steady_clock::duration limit) noexcept;

// Writes every byte to a connected socket; EPIPE (never the signal) once the peer has gone.
std::expected<void, std::error_code> send_all(int socket, std::string_view bytes);

// How a read of what has already arrived ended.
enum class Arrival {
  Pending,  // everything that had arrived is taken, and more may come
  Enough,   // the limit is reached, or a read brought the stop byte
  Ended,    // the peer's end, or a failed read: nothing more comes
};

// Appends to `into` what has already arrived on `socket`, never waiting, until `into` holds
// `limit` bytes or a read brings `stop` (when one is given). A signal is retried.
Arrival receive_available(int socket, std::string& into, std::size_t limit, std::optional<char> stop = std::nullopt);

// Reads and drops what has already arrived on `socket`, never waiting, until `dropped` (the count
// so far, kept by the caller across calls) reaches `limit`; a read may take it past the limit by
// less than a kilobyte. A signal is retried.
Arrival discard_available(int socket, std::size_t& dropped, std::size_t limit);

// Ends the sending side and then reads and drops what the peer still sends until it closes, at
// most `limit` bytes and for at most `patience`. Closing a socket with bytes unread resets the
// connection, and a reset can cost the peer what it has received but not yet shown.
void shut_down_and_drain(int socket, std::chrono::steady_clock::duration patience, std::size_t limit);

}  // namespace vl::os
