/*
 * Adapts the bridge's free functions to the ConnectorOperations interface, so that code holding
 * only that interface drives the real connector; each method forwards to the function of the same
 * name.
 */
#include "vl/whatsapp/operations.hpp"

#include "vl/whatsapp/erase.hpp"
#include "vl/whatsapp/frames.hpp"
#include "vl/whatsapp/lifecycle.hpp"

#include <utility>

namespace vl::whatsapp {
namespace {

class BridgeOperations final : public ConnectorOperations {
public:
  std::expected<std::string, WhatsAppErrorCode> next_request_id(BridgeRecord& locked) override {
    return whatsapp::next_request_id(locked);
  }
  // The raw descriptor is wrapped for the write with the default FRAME_WRITE_TIMEOUT and released
  // again on success, so the caller owns the int; on failure the wrapped call has already closed
  // it or handed it to the late writer.
  std::expected<int, WhatsAppErrorCode> write_frame_with_timeout(int stdin_fd, std::string frame) override {
    auto written = whatsapp::write_frame_with_timeout(os::Fd(stdin_fd), std::move(frame));
    if (!written) return std::unexpected(written.error());
    return written->release();
  }
  void fail_connector(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code) override {
    whatsapp::fail_connector(bridge, generation, code);
  }
  std::expected<void, WhatsAppErrorCode> mark_connector_stopping(BridgeRecord& locked,
                                                                 std::uint64_t generation) override {
    return whatsapp::mark_connector_stopping(locked, generation);
  }
  // The grace in seconds converts to milliseconds; whether the group had to be killed is dropped.
  std::expected<void, WhatsAppErrorCode> stop_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                        std::chrono::seconds grace) override {
    auto stopped = whatsapp::stop_connector(bridge, generation, grace);
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  }
  std::expected<void, WhatsAppErrorCode> kill_connector(WhatsAppBridgeState& bridge,
                                                        std::uint64_t generation) override {
    return whatsapp::kill_connector(bridge, generation);
  }
};

}  // namespace

// A new instance on each call; the class holds no state.
std::shared_ptr<ConnectorOperations> bridge_connector_operations() { return std::make_shared<BridgeOperations>(); }

}  // namespace vl::whatsapp
