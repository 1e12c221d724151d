/*
 * Maps error codes and connector states to their wire strings and back, by position in the WIRE
 * tables, so an enumerator's value is its index in its table. Text lookups scan the table and
 * answer nullopt when nothing matches, and normalize_error_code turns absent or unknown text into
 * upstream.
 */
#include "vl/whatsapp/codes.hpp"

#include <cstddef>

namespace vl::whatsapp {
// Precondition: `code` is a declared enumerator, because its value indexes the table directly.
std::string_view wire_string(WhatsAppErrorCode code) noexcept {
  return WHATSAPP_ERROR_CODE_WIRE[static_cast<std::size_t>(code)];
}

std::optional<WhatsAppErrorCode> error_code_from_wire(std::string_view text) noexcept {
  for (std::size_t i = 0; i < WHATSAPP_ERROR_CODE_WIRE.size(); ++i) {
    // The first matching entry wins, so the lowest index is answered.
    if (WHATSAPP_ERROR_CODE_WIRE[i] == text) return static_cast<WhatsAppErrorCode>(i);
  }
  return std::nullopt;
}

WhatsAppErrorCode normalize_error_code(std::optional<std::string_view> code) noexcept {
  if (!code) return WhatsAppErrorCode::upstream;
  return error_code_from_wire(*code).value_or(WhatsAppErrorCode::upstream);
}

std::string_view wire_string(ConnectorProcessState state) noexcept {
  return PROCESS_STATE_WIRE[static_cast<std::size_t>(state)];
}

std::string_view wire_string(ConnectorState state) noexcept {
  return CONNECTOR_STATE_WIRE[static_cast<std::size_t>(state)];
}

std::optional<ConnectorState> connector_state_from_wire(std::string_view text) noexcept {
  for (std::size_t i = 0; i < CONNECTOR_STATE_WIRE.size(); ++i) {
    if (CONNECTOR_STATE_WIRE[i] == text) return static_cast<ConnectorState>(i);
  }
  return std::nullopt;
}

}  // namespace vl::whatsapp
