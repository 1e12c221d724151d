/*
 * Turns one connector frame into a checked event and back into the page's JSON.
 * `read_checked_event` deserializes the envelope and checks its version, id and type. It then
 * checks optional keys for explicit nulls on the raw payload, reads the typed record, and
 * dispatches through `std::visit` to the per-type `check_payload` overload. Each check reads only
 * its arguments and constant tables, and any refusal is the protocol code. Connection-state moves
 * are judged by a constant table holding, for each source state, a bit mask of allowed targets.
 */
#include "event_checks.hpp"

#include "frames.hpp"
#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/whatsapp/limits.hpp"
#include "vl/whatsapp/pinned.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace vl::whatsapp {
namespace {

// Every refusal in this file is built here, so no caller can tell which field failed.
CheckResult refuse() { return std::unexpected(WhatsAppErrorCode::protocol); }
CheckResult ok_if(bool condition) { return condition ? CheckResult() : refuse(); }

// Both bounds are inclusive byte counts: with min 1 and max 128, a 128-byte text passes and a
// 129-byte one fails.
bool length_within(std::string_view text, std::size_t min, std::size_t max) noexcept {
  return text.size() >= min && text.size() <= max;
}
// A null or absent number counts as safe; only a present value above the maximum is refused.
bool safe(std::uint64_t n) noexcept { return n <= SAFE_INTEGER_MAX; }
bool safe(const RequiredNullable<std::uint64_t>& n) noexcept { return n.is_null() || safe(*n); }
bool safe(const std::optional<std::uint64_t>& n) noexcept { return !n || safe(*n); }

// A present text, where the record allows none, must be 1 to `max` bytes.
bool present_within(const std::optional<std::string>& text, std::size_t max) noexcept {
  // Absent passes, but a present empty string fails because the minimum is 1.
  return !text || length_within(*text, 1, max);
}
bool present_within(const RequiredNullable<std::string>& text, std::size_t max) noexcept {
  return text.is_null() || length_within(*text, 1, max);
}

// Compares raw byte ranges, so no byte of a multi-byte UTF-8 sequence can pass.
bool ascii_alnum(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <class T>
inline constexpr auto OPTIONAL_KEYS = json::optional_keys<T>();

// The fold over `||` stops at the first index that matches; an index past the last alternative
// leaves `keys` empty. Callers pass an `EventType` cast to an index, so the enum's values must
// follow the order of `EventPayload`'s alternatives.
template <std::size_t... I>
std::span<const std::string_view> optional_keys_by_index(std::size_t index, std::index_sequence<I...>) noexcept {
  std::span<const std::string_view> keys;
  (void)((index == I ? (keys = OPTIONAL_KEYS<std::variant_alternative_t<I, EventPayload>>, true) : false) || ...);
  return keys;
}

// Allowed moves between different connection states, one bit per target, by source.
constexpr std::uint16_t bit(ConnectorState s) { return static_cast<std::uint16_t>(1U << static_cast<unsigned>(s)); }
// Sets bits 0 to 7, one per state, so a source with this mask may move to every state including
// `ready`. For example, needs_relink to connecting is refused: that row holds only the
// disconnected, pairing and failed bits.
constexpr std::uint16_t ANY_STATE = 0xFF;
constexpr std::array<std::uint16_t, 8> ALLOWED_TRANSITIONS = [] {
  using S = ConnectorState;
  std::array<std::uint16_t, 8> t{};
  t[static_cast<std::size_t>(S::disconnected)] =
      bit(S::pairing) | bit(S::connecting) | bit(S::needs_relink) | bit(S::failed);
  t[static_cast<std::size_t>(S::pairing)] = bit(S::disconnected) | bit(S::connecting) | bit(S::initial_sync) |
                                            bit(S::reconnecting) | bit(S::needs_relink) | bit(S::failed);
  t[static_cast<std::size_t>(S::connecting)] = bit(S::disconnected) | bit(S::pairing) | bit(S::initial_sync) |
                                               bit(S::reconnecting) | bit(S::needs_relink) | bit(S::failed);
  t[static_cast<std::size_t>(S::initial_sync)] = ANY_STATE;
  t[static_cast<std::size_t>(S::ready)] = bit(S::disconnected) | bit(S::connecting) | bit(S::initial_sync) |
                                          bit(S::reconnecting) | bit(S::needs_relink) | bit(S::failed);
  t[static_cast<std::size_t>(S::reconnecting)] = ANY_STATE;
  t[static_cast<std::size_t>(S::needs_relink)] = bit(S::disconnected) | bit(S::pairing) | bit(S::failed);
  t[static_cast<std::size_t>(S::failed)] = bit(S::disconnected) | bit(S::pairing) | bit(S::connecting) |
                                           bit(S::initial_sync) | bit(S::reconnecting) | bit(S::needs_relink);
  return t;
}();

}  // namespace

// The length check runs first, so `text[0]` is never read on an empty string.
bool is_valid_protocol_id(std::string_view text) noexcept {
  if (!length_within(text, 1, MAX_PROTOCOL_ID_BYTES)) return false;
  if (!ascii_alnum(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// A non-object payload is refused outright; an absent key passes, and only a present null is
// refused.
CheckResult check_optional_keys_not_null(const json::Value& payload, std::span<const std::string_view> keys) {
  if (!payload.is_object()) return refuse();
  for (std::string_view key : keys) {
    const json::Value* value = payload.find(key);
    if (value != nullptr && value->is_null()) return refuse();
  }
  return {};
}

// The index sequence covers every payload alternative, so each valid type maps to its record's key
// list.
std::span<const std::string_view> optional_keys_of(EventType type) noexcept {
  return optional_keys_by_index(static_cast<std::size_t>(type),
                                std::make_index_sequence<std::variant_size_v<EventPayload>>());
}

// The length bound is tested before the lookup, so an oversized text is refused without being
// compared to the known codes.
CheckResult require_known_error_code(std::string_view text) {
  if (text.size() > MAX_ERROR_CODE_BYTES) return refuse();
  return ok_if(error_code_from_wire(text).has_value());
}

// The switch lists every kind without a default; any other value falls through to the final false.
bool is_media_kind(MessageKind kind) noexcept {
  switch (kind) {
    case MessageKind::image:
    case MessageKind::document:
    case MessageKind::audio:
    case MessageKind::video:
    case MessageKind::sticker: return true;
    case MessageKind::text:
    case MessageKind::revoked:
    case MessageKind::view_once:
    case MessageKind::unsupported: return false;
  }
  return false;
}

CheckResult validate_media_payload(const MediaPayload& media) {
  // A null width or height passes; only a present 0 makes `nonzero` false.
  const bool nonzero = (media.width.is_null() || *media.width != 0) && (media.height.is_null() || *media.height != 0);
  return ok_if(present_within(media.mime_type, MAX_EVENT_TEXT_BYTES) &&
               present_within(media.file_name, MAX_EVENT_TEXT_BYTES) && safe(media.size_bytes) && safe(media.width) &&
               safe(media.height) && safe(media.duration_seconds) && nonzero);
}

// Repeating the current state passes before the table is read, so the diagonal never needs its own
// bit. A source past the table's eight rows is refused rather than read out of bounds.
bool is_allowed_connector_transition(ConnectorState from, ConnectorState to) noexcept {
  if (from == to) return true;
  const auto source = static_cast<std::size_t>(from);
  if (source >= ALLOWED_TRANSITIONS.size()) return false;
  return (ALLOWED_TRANSITIONS[source] & bit(to)) != 0;
}

// Every version must equal its pin exactly, and `ranges::equal` also requires the capabilities in
// the same order and count.
CheckResult check_payload(const HelloPayload& p) {
  const auto& pins = PINNED_CONNECTOR;
  return ok_if(p.protocol_version == pins.protocol_version && p.connector_version == pins.connector_version &&
               p.whatsapp_web_js_version == pins.whatsapp_web_js_version && p.browser_version == pins.browser_version &&
               std::ranges::equal(p.capabilities, pins.capabilities));
}

CheckResult check_payload(const StateChangedPayload& p) {
  // Whether the move itself is allowed depends on the bridge's state; the reader decides that.
  if (p.reason_code) return require_known_error_code(*p.reason_code);
  return {};
}

// An expiry of 0 is refused; how far ahead the expiry may lie is judged by the reader, which knows
// the clock.
CheckResult check_payload(const QrChangedPayload& p) {
  return ok_if(length_within(p.qr, 1, MAX_QR_TEXT_BYTES) && p.expires_at >= 1 && safe(p.expires_at) &&
               safe(p.sequence));
}

CheckResult check_payload(const SyncProgressPayload& p) {
  return ok_if(safe(p.completed_threads) && safe(p.completed_messages) && safe(p.estimated_threads) &&
               safe(p.estimated_messages));
}

CheckResult check_payload(const ThreadUpsertedPayload& p) {
  // Only the display name may be empty; the thread id must hold at least one byte.
  return ok_if(length_within(p.id, 1, MAX_EVENT_TEXT_BYTES) && length_within(p.display_name, 0, MAX_EVENT_TEXT_BYTES) &&
               safe(p.unread_count) && safe(p.last_message_at) &&
               present_within(p.last_message_id, MAX_EVENT_TEXT_BYTES));
}

CheckResult check_payload(const MessageUpsertedPayload& p) {
  if (!(length_within(p.id, 1, MAX_EVENT_TEXT_BYTES) && length_within(p.thread_id, 1, MAX_EVENT_TEXT_BYTES) &&
        length_within(p.sender_id, 1, MAX_EVENT_TEXT_BYTES) && length_within(p.body, 0, MAX_EVENT_TEXT_BYTES) &&
        safe(p.sent_at) && present_within(p.reply_to_id, MAX_EVENT_TEXT_BYTES))) {
    return refuse();
  }
  // Media comes exactly with the kinds that carry it.
  if (is_media_kind(p.kind) != p.media.has_value()) return refuse();
  if (p.media) return validate_media_payload(*p.media);
  return {};
}

CheckResult check_payload(const MessageRevokedPayload& p) {
  return ok_if(length_within(p.id, 1, MAX_EVENT_TEXT_BYTES) && length_within(p.thread_id, 1, MAX_EVENT_TEXT_BYTES) &&
               safe(p.revoked_at));
}

// The client request id must follow the protocol id rule, while thread and message ids only need a
// length within bounds.
CheckResult check_payload(const SendStatusPayload& p) {
  if (!(is_valid_protocol_id(p.client_request_id) && present_within(p.thread_id, MAX_EVENT_TEXT_BYTES) &&
        present_within(p.message_id, MAX_EVENT_TEXT_BYTES) && safe(p.at))) {
    return refuse();
  }
  if (p.error_code) return require_known_error_code(*p.error_code);
  return {};
}

CheckResult check_payload(const BatchProgressPayload& p) {
  return ok_if(is_valid_protocol_id(p.batch_id) && safe(p.total) && safe(p.completed) && safe(p.sent) &&
               safe(p.failed) && safe(p.cancelled) && present_within(p.current_recipient_id, MAX_EVENT_TEXT_BYTES));
}

// The recovery action is checked before the code, so an over-long action is refused even when the
// code is known.
CheckResult check_payload(const ConnectorErrorPayload& p) {
  if (!present_within(p.recovery_action, MAX_RECOVERY_ACTION_BYTES)) return refuse();
  return require_known_error_code(p.code);
}

// The generic lambda calls the overload that matches the alternative held, so each event type
// reaches its own field checks.
CheckResult check_payload(const EventPayload& payload) {
  return std::visit([](const auto& record) { return check_payload(record); }, payload);
}

std::expected<CheckedEvent, WhatsAppErrorCode> read_checked_event(std::string_view frame) {
  constexpr auto PROTOCOL = WhatsAppErrorCode::protocol;
  // The envelope: one JSON value, then v, id and type.
  auto envelope = RawEventEnvelope::deserialize(frame);
  if (!envelope) return std::unexpected(PROTOCOL);
  if (envelope->v != FRAME_VERSION) return std::unexpected(PROTOCOL);
  if (!is_valid_protocol_id(envelope->id)) return std::unexpected(PROTOCOL);
  const auto type = event_type_from_wire(envelope->type);
  if (!type) return std::unexpected(PROTOCOL);

  // The payload: explicit nulls of optional keys, the record, its fields.
  const auto optional_keys = optional_keys_of(*type);
  // Runs on the raw JSON before `read_event_payload`, because once the record is read, a null and
  // an absent key look the same.
  if (!optional_keys.empty()) VL_TRY(check_optional_keys_not_null(envelope->payload, optional_keys));
  auto payload = read_event_payload(*type, envelope->payload);
  if (!payload) return std::unexpected(PROTOCOL);
  VL_TRY(check_payload(*payload));
  // The id is moved out of the envelope, which is not used after this point.
  return CheckedEvent{std::move(envelope->id), *type, std::move(*payload)};
}

// Keys are written in ascending order, and the payload is nested through its record writer.
// `finish` reports false when any part failed to write.
bool write_event_object(const CheckedEvent& event, std::string& out) {
  json::ObjectWriter w(out);
  w.text("id", event.id);
  w.nested("payload", [&event](std::string& o) { return write_event_payload(event.payload, o); });
  w.text("type", wire_string(event.type));
  w.unsigned_integer("v", FRAME_VERSION);
  return w.finish();
}

}  // namespace vl::whatsapp
