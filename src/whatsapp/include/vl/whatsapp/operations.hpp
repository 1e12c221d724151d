#pragma once
// The operations on a running connector that the application's shutdown needs, as one interface
// (the shutdown's tests put recording fakes in its place). The application registers the bridge's
// own (`bridge_connector_operations`) as managed state (`ConnectorControl`).
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vl::whatsapp {

class ConnectorOperations {
public:
  virtual ~ConnectorOperations() = default;

  // With `state_mutex` held: the next request identifier of the generation ("native_<g>_<n>"), counting
  // it; the protocol code, and no change, once the counter is at its bound.
  virtual std::expected<std::string, WhatsAppErrorCode> next_request_id(BridgeRecord& locked) = 0;
  // Writes the whole frame to the connector's standard input, waiting a bounded time; success
  // hands the descriptor back, a failed write closes it.
  virtual std::expected<int, WhatsAppErrorCode> write_frame_with_timeout(int stdin_fd, std::string frame) = 0;
  // Takes `lifecycle_mutex` and `state_mutex` itself: records the failure of that generation and stops it.
  virtual void fail_connector(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code) = 0;
  // With `state_mutex` held: a `starting` or `running` connector of that generation becomes `stopping`.
  virtual std::expected<void, WhatsAppErrorCode> mark_connector_stopping(BridgeRecord& locked,
                                                                         std::uint64_t generation) = 0;
  // Takes the locks itself: lets the process tree end within `grace`, then kills it.
  virtual std::expected<void, WhatsAppErrorCode> stop_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                                std::chrono::seconds grace) = 0;
  // Takes the locks itself: kills the process tree at once and waits until it is gone.
  virtual std::expected<void, WhatsAppErrorCode> kill_connector(WhatsAppBridgeState& bridge,
                                                                std::uint64_t generation) = 0;
};

// Managed state through which the shutdown finds the connector's operations.
struct ConnectorControl {
  std::shared_ptr<ConnectorOperations> operations;
};

// The real operations on the bridge record: request ids, the frame writer (with the product's
// frame-write time), failing, marking a stop, stopping within a grace and the forced kill.
std::shared_ptr<ConnectorOperations> bridge_connector_operations();

}  // namespace vl::whatsapp
