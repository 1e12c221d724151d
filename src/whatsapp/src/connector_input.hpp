#pragma once
// Writing to a running connector's input, for the lifecycle frames and the page's commands alike:
// one writer at a time (`lifecycle_mutex` held through the write), the descriptor taken out of the
// record for the write so that `state_mutex` is free meanwhile, and a failure failing the
// connector's generation.
#include "vl/os/fd.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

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

// Puts the written input back into the record and releases `lifecycle`. When that generation has
// gone, or another input took its place, the descriptor is closed, the generation failed and the
// offline code answered.
std::expected<void, WhatsAppErrorCode> put_back_connector_input(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                                std::unique_lock<std::mutex>& lifecycle,
                                                                os::Fd written);

}  // namespace vl::whatsapp::detail
