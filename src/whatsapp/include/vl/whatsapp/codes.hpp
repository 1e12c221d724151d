#pragma once
// The connector's error codes and the two state machines' values, with the texts the page and
// the connector use for them.
#include "vl/json/record.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vl::whatsapp {

// Every failure of the connector subsystem, towards the page and inside, is one of these. The
// declaration order is the lookup order of their wire strings.
enum class WhatsAppErrorCode : std::uint8_t {
  no_runtime,     // the connector's runtime cannot be verified or started in time
  qr_expired,     // only ever reported by the connector itself
  auth_rejected,  // only ever reported by the connector itself
  relink,         // a start while a new pairing is needed, or no local session
  offline,        // not running for the caller's generation; a frame not written in time; output ended
  protocol,       // a frame or event breaks the protocol; a counter at its bound; a foreign caller
  upstream,       // an internal failure; also every code this host does not know
  store,          // the connector's data folders fail their checks or cannot be made or erased
  duplicate,      // a start or erase while another one is still in flight
};

inline constexpr std::array<std::string_view, 9> WHATSAPP_ERROR_CODE_WIRE = {
    "VL-WA-LOCAL-NO-RUNTIME", "VL-WA-LOCAL-QR-EXPIRED", "VL-WA-LOCAL-AUTH-REJECTED",
    "VL-WA-LOCAL-RELINK",     "VL-WA-LOCAL-OFFLINE",    "VL-WA-LOCAL-PROTOCOL",
    "VL-WA-LOCAL-UPSTREAM",   "VL-WA-LOCAL-STORE",      "VL-WA-LOCAL-DUPLICATE",
};

std::string_view wire_string(WhatsAppErrorCode code) noexcept;
// The code whose wire string equals `text` byte for byte; nothing for any other text.
std::optional<WhatsAppErrorCode> error_code_from_wire(std::string_view text) noexcept;
// The code a stored or reported code stands for: the exact match, else (an absent code, another
// letter case, a trailing blank, an unknown name) the internal failure.
WhatsAppErrorCode normalize_error_code(std::optional<std::string_view> code) noexcept;

// The host's view of the connector process.
enum class ConnectorProcessState : std::uint8_t { stopped, starting, running, stopping, failed };
inline constexpr std::array<std::string_view, 5> PROCESS_STATE_WIRE = {"stopped", "starting", "running", "stopping",
                                                                       "failed"};
// As the status answer reports it.
constexpr auto json_enum(const ConnectorProcessState*) {
  return json::enumeration<ConnectorProcessState>("ConnectorProcessState", PROCESS_STATE_WIRE);
}
// The connection state the connector last reported.
enum class ConnectorState : std::uint8_t {
  disconnected,
  pairing,
  connecting,
  initial_sync,
  ready,
  reconnecting,
  needs_relink,
  failed
};
inline constexpr std::array<std::string_view, 8> CONNECTOR_STATE_WIRE = {
    "disconnected", "pairing", "connecting", "initial_sync", "ready", "reconnecting", "needs_relink", "failed"};
// As the connector's STATE_CHANGED event carries it.
constexpr auto json_enum(const ConnectorState*) {
  return json::enumeration<ConnectorState>("ConnectorState", CONNECTOR_STATE_WIRE);
}

std::string_view wire_string(ConnectorProcessState state) noexcept;
std::string_view wire_string(ConnectorState state) noexcept;
std::optional<ConnectorState> connector_state_from_wire(std::string_view text) noexcept;

// How a generation's event reader ended: no reader yet, reading, the output ended while a stop
// was under way, or anything else, with the code it ended on.
struct ReaderOutcome {
  enum class Kind : std::uint8_t { none, running, clean_end, failed };
  Kind kind = Kind::none;
  WhatsAppErrorCode code = WhatsAppErrorCode::upstream;  // meaningful for `failed` only

  static constexpr ReaderOutcome none() noexcept { return {}; }
  static constexpr ReaderOutcome running() noexcept { return {Kind::running}; }
  static constexpr ReaderOutcome clean_end() noexcept { return {Kind::clean_end}; }
  static constexpr ReaderOutcome failed(WhatsAppErrorCode c) noexcept { return {Kind::failed, c}; }
  constexpr bool is_failed() const noexcept { return kind == Kind::failed; }
  friend constexpr bool operator==(const ReaderOutcome& a, const ReaderOutcome& b) noexcept {
    return a.kind == b.kind && (a.kind != Kind::failed || a.code == b.code);
  }
};

}  // namespace vl::whatsapp
