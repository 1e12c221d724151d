#pragma once
// The host's side of the line protocol: one compact JSON object per line on the connector's
// standard input.
#include "vl/json/value.hpp"
#include "vl/os/fd.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/limits.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vl::whatsapp {

// The `v` of every frame, either way.
inline constexpr std::uint64_t FRAME_VERSION = 1;

// The lifecycle commands the host sends itself.
inline constexpr std::string_view START_COMMAND = "START";
inline constexpr std::string_view BEGIN_PAIRING_COMMAND = "BEGIN_PAIRING";
inline constexpr std::string_view SHUTDOWN_COMMAND = "SHUTDOWN";
inline constexpr std::string_view DISCONNECT_AND_ERASE_COMMAND = "DISCONNECT_AND_ERASE";

// The value written compactly, keys in ascending byte order, then a line feed: 2 to
// MAX_FRAME_BYTES + 1 bytes. A value that cannot be written (text that is not UTF-8, a number that
// is not finite), or whose compact form is empty or longer than MAX_FRAME_BYTES, is the protocol
// code.
std::expected<std::string, WhatsAppErrorCode> encode_ndjson_frame(const json::Value& value);
// The same for a frame whose compact text is written already: 1 to MAX_FRAME_BYTES bytes get their
// line feed; any other length is the protocol code.
std::expected<void, WhatsAppErrorCode> end_ndjson_frame(std::string& frame);

// A native frame: {"id": request_id, "payload": {}, "type": type, "v": 1}.
json::Document native_frame(std::string_view request_id, std::string_view type);

// The two writes below are the connector's writer's (connector_input.hpp), which alone writes to
// the connector's input.
//
// Writes the whole frame to the connector's input from the calling thread, on the descriptor made
// non-blocking, waiting for room in the pipe at most `timeout`; no lock is taken. Success hands
// the descriptor back. A failed write (EPIPE for a connector whose input is closed: the process
// ignores SIGPIPE) closes it and is the offline code; so is a write still under way at the
// deadline, whose rest is then written by a thread of its own ("vl-wa-stdin") that owns the
// descriptor and closes it once the write ends.
std::expected<os::Fd, WhatsAppErrorCode> write_frame_with_timeout(
    os::Fd stdin_fd, std::string frame, std::chrono::milliseconds timeout = FRAME_WRITE_TIMEOUT);

// For a thread that must not wait: one write of the whole frame to the connector's input when that
// is a pipe and the frame is at most PIPE_BUF bytes, which a pipe takes whole or not at all (the
// descriptor made non-blocking). True when it was written; false when nothing was (a frame or
// descriptor of another kind, a full pipe, or a failed write, which a later write meets again).
bool write_frame_at_once(int stdin_fd, std::string_view frame) noexcept;

}  // namespace vl::whatsapp
