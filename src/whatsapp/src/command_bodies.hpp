#pragma once
// What the connector's page commands are made of: the status record and the blocking bodies the
// commands run on the runtime's blocking pool.
#include "vl/whatsapp/commands.hpp"

#include "connector_launch.hpp"
#include "connector_lifecycle.hpp"

#include "vl/json/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vl::whatsapp {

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
  return json::describe<S>(
      "WhatsAppStatus", json::field("supported", &S::supported), json::field("bridgeGeneration", &S::bridge_generation),
      json::field("lastEventSequence", &S::last_event_sequence), json::field("processState", &S::process_state),
      json::field("connectorState", &S::connector_state), json::field("handshakeComplete", &S::handshake_complete),
      json::field("hasLocalSession", &S::has_local_session), json::field("lastErrorCode", &S::last_error_code),
      json::field("currentQr", &S::current_qr));
}

// Reads the record for the status answer, under `lifecycle_mutex` then `state_mutex` (so it waits
// for an event or a frame in flight). A QR is dropped first when the connector is no longer
// pairing or the QR's expiry is at or before `now_millis`; that is the only change it makes.
WhatsAppStatus read_status(WhatsAppBridgeState& bridge, bool has_local_session, std::uint64_t now_millis);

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

}  // namespace vl::whatsapp
