#pragma once
// The one writer of a running connector's input, for the lifecycle frames and the page's commands
// alike: nothing else writes to it. One write at a time (`lifecycle_mutex` held through it). A write
// that may wait takes the descriptor out of the record, so that `state_mutex` is free meanwhile,
// and its failure fails the connector's generation. The write that never waits (the main thread's)
// is one write(2) that the pipe takes whole or not at all, made under both locks: it neither waits
// nor fails anything, and what it cannot write is left to a write that may wait.
#include "vl/os/fd.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace vl::whatsapp::detail {

// The generation of the connector that takes frames now, read under `state_mutex` alone; the
// offline code otherwise.
std::expected<std::uint64_t, WhatsAppErrorCode> frame_taking_generation(WhatsAppBridgeState& bridge);

// With `lifecycle` and `state` held on the bridge's mutexes, the connector of `generation` taking
// frames: takes its input out of the record, releases `state`, and writes `frames` within the
// frame-write time, `lifecycle` still held. The written descriptor comes back; on a failure (no
// input, a failed or late write) both locks are released, the generation is failed and its code
// answered.
std::expected<os::Fd, WhatsAppErrorCode> write_connector_input(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                               std::unique_lock<std::mutex>& lifecycle,
                                                               std::unique_lock<std::mutex>& state, std::string frames);

// With `lifecycle` and `state` held on the bridge's mutexes (taken without waiting), a connector
// taking frames: writes `frame` whole at once (write_frame_at_once) on its input, which stays in the
// record; both locks stay held. False when nothing was written (no input in the record, a frame or
// descriptor that cannot be written in one go, a full pipe, a failed write), with nothing changed.
bool write_connector_input_at_once(WhatsAppBridgeState& bridge, const std::unique_lock<std::mutex>& lifecycle,
                                   const std::unique_lock<std::mutex>& state, std::string_view frame);

// Puts the written input back into the record and releases `lifecycle`. When that generation has
// gone, or another input took its place, the descriptor is closed, the generation failed and the
// offline code answered.
std::expected<void, WhatsAppErrorCode> put_back_connector_input(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                                std::unique_lock<std::mutex>& lifecycle,
                                                                os::Fd written);

}  // namespace vl::whatsapp::detail
