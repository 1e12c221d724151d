#pragma once
// The connector's page commands. What a window other than the main one is answered by each of
// them is its row's caller rule; the bodies here run only for the main window.
#include "vl/fw/command.hpp"
#include "vl/json/value.hpp"
#include "vl/whatsapp/launch.hpp"
#include "vl/whatsapp/lifecycle.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::fw {
class App;
class Runtime;
}

namespace vl::whatsapp {

// The protocol code, answered to any caller but the main window.
inline constexpr std::string_view CALLER_REFUSAL = "VL-WA-LOCAL-PROTOCOL";

// The answer of whatsapp_status, written with its keys in this order.
struct WhatsAppStatus {
  bool supported = true;
  std::uint64_t bridge_generation = 0;
  std::uint64_t last_event_sequence = 0;
  ConnectorProcessState process_state = ConnectorProcessState::stopped;
  ConnectorState connector_state = ConnectorState::disconnected;
  bool handshake_complete = false;
  bool has_local_session = false;
  json::RequiredNullable<std::string> last_error_code;
  json::RequiredNullable<CurrentQr> current_qr;
};
constexpr auto json_record(const WhatsAppStatus*) {
  using S = WhatsAppStatus;
  return json::describe<S>("WhatsAppStatus", json::field("supported", &S::supported),
                           json::field("bridgeGeneration", &S::bridge_generation),
                           json::field("lastEventSequence", &S::last_event_sequence),
                           json::field("processState", &S::process_state),
                           json::field("connectorState", &S::connector_state),
                           json::field("handshakeComplete", &S::handshake_complete),
                           json::field("hasLocalSession", &S::has_local_session),
                           json::field("lastErrorCode", &S::last_error_code),
                           json::field("currentQr", &S::current_qr));
}

// Reads the record for the status answer, under `lifecycle_mutex` then `state_mutex` (so it waits
// for an event or a frame in flight). A QR is dropped first when the connector is no longer
// pairing or the QR's expiry is at or before `now_millis`; that is the only change it makes.
WhatsAppStatus read_status(WhatsAppBridgeState& bridge, bool has_local_session, std::uint64_t now_millis);

// whatsapp_status: the session folder's check (its code is the answer), then the record as above
// at the wall clock's now.
fw::Answer whatsapp_status(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);

// The blocking bodies of the commands below, each run on the runtime's blocking pool.
//
// whatsapp_start: no login session folder is the relink code, with nothing launched; otherwise
// the connector is started (or joined) and sent START.
std::expected<ConnectorCommandResult, WhatsAppErrorCode> start_connector_with_session(WhatsAppBridgeState& bridge,
                                                                                     const LaunchSetting& setting);
// whatsapp_begin_pairing: the connector started (or joined) and sent BEGIN_PAIRING.
std::expected<ConnectorCommandResult, WhatsAppErrorCode> begin_connector_pairing(WhatsAppBridgeState& bridge,
                                                                                 const LaunchSetting& setting);
// whatsapp_shutdown: a connector running with its handshake is sent SHUTDOWN and stopped within the
// page stop grace (offline otherwise); never erased.
std::expected<ConnectorStopResult, WhatsAppErrorCode> shutdown_connector(WhatsAppBridgeState& bridge);

// The asynchronous commands. Each body runs on the blocking pool and is awaited; a body that is
// lost (it ended without an answer) is the internal failure. Answers are the result records, or
// the code as a JSON string.
fw::Answer whatsapp_start(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);
fw::Answer whatsapp_begin_pairing(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);
fw::Answer whatsapp_send_command(fw::CallerWindow caller, WhatsAppBridgeState& bridge, fw::Runtime& runtime,
                                 json::Document command);
fw::Answer whatsapp_shutdown(fw::CallerWindow caller, WhatsAppBridgeState& bridge, fw::Runtime& runtime);
fw::Answer whatsapp_disconnect_and_erase(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);

}  // namespace vl::whatsapp
