#pragma once
// Loopback TCP: a connection to a port of this machine, made within a bounded time.
#include "vl/os/fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <system_error>

namespace vl::os {

// A TCP connection to 127.0.0.1 at `port`, close-on-exec and back in blocking mode, established
// within `timeout` (a non-blocking connect, then a poll retried after EINTR with the time left).
// ETIMEDOUT when the time ran out first; the connect's own error otherwise (ECONNREFUSED when
// nothing listens). Port 0 is EINVAL, nothing is attempted.
std::expected<Fd, std::error_code> connect_loopback_tcp(std::uint16_t port, std::chrono::milliseconds timeout) noexcept;

}  // namespace vl::os
