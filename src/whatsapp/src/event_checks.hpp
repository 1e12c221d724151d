#pragma once
// The checks a connector event passes before it may touch the bridge or reach the page, and the
// whole stateless part of reading one event line: envelope, payload record, checks.
//
// Every check is pure (its arguments and constant tables only), and every refusal is the single
// protocol code: no check says which key or value failed. Lengths are bytes of UTF-8; numbers the
// page receives stay at or below SAFE_INTEGER_MAX (limits.hpp).
#include "event_records.hpp"
#include "vl/json/value.hpp"
#include "vl/whatsapp/codes.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vl::whatsapp {

using CheckResult = std::expected<void, WhatsAppErrorCode>;

// The protocol's identifiers (event ids, SEND_STATUS client request ids, batch ids, renderer
// command ids): 1 to 128 bytes, an ASCII letter or digit first, then ASCII letters, digits and
// "-", ".", ":", "_".
bool is_valid_protocol_id(std::string_view text) noexcept;

// The payload must be an object, and each listed key either absent or not null. It runs on the raw
// payload before its record is read: the record reader would take an explicit null for an absent
// optional, and this makes that null a protocol violation.
CheckResult check_optional_keys_not_null(const json::Value& payload, std::span<const std::string_view> keys);

// The optional keys of each event type's payload (every optional key of its record). A type with
// none (HELLO, SYNC_PROGRESS) gets no object check at all: its payload may also be an array.
std::span<const std::string_view> optional_keys_of(EventType type) noexcept;

// At most 64 bytes and byte for byte one of the nine known codes; nothing is normalised here.
CheckResult require_known_error_code(std::string_view text);

// Message kinds that carry media: image, document, audio, video, sticker.
bool is_media_kind(MessageKind kind) noexcept;
// Texts, when not null, 1 to 65,536 bytes; numbers at most the safe maximum; width and height not
// 0 (a size or a duration may be 0).
CheckResult validate_media_payload(const MediaPayload& media);

// Whether the connector may move from one connection state to another; a report of the current
// state itself is always allowed, and `ready` is reached only from `initial_sync` and
// `reconnecting`.
bool is_allowed_connector_transition(ConnectorState from, ConnectorState to) noexcept;

// Field checks of each event type, on the record as read.
CheckResult check_payload(const HelloPayload& payload);
CheckResult check_payload(const StateChangedPayload& payload);
CheckResult check_payload(const QrChangedPayload& payload);
CheckResult check_payload(const SyncProgressPayload& payload);
CheckResult check_payload(const ThreadUpsertedPayload& payload);
CheckResult check_payload(const MessageUpsertedPayload& payload);
CheckResult check_payload(const MessageRevokedPayload& payload);
CheckResult check_payload(const SendStatusPayload& payload);
CheckResult check_payload(const BatchProgressPayload& payload);
CheckResult check_payload(const ConnectorErrorPayload& payload);
CheckResult check_payload(const EventPayload& payload);

// One connector event that passed every check that needs no bridge state.
struct CheckedEvent {
  std::string id;  // the envelope's id, unchanged
  EventType type = EventType::hello;
  EventPayload payload;
};

// One frame's text (without its line feed) to a checked event: exactly one JSON value; the
// envelope record with `v` 1, a valid `id` and one of the ten types; then the type's object check,
// its record reader and its field checks. Anything refused is the protocol code.
std::expected<CheckedEvent, WhatsAppErrorCode> read_checked_event(std::string_view frame);

// The event object the page receives: {"id","payload","type","v"} in that (ascending) order, the
// payload as its record writer gives it. False only for a record that holds text that is not
// UTF-8, which a checked event never does.
[[nodiscard]] bool write_event_object(const CheckedEvent& event, std::string& out);

}  // namespace vl::whatsapp
