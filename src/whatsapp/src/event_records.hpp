#pragma once
// The records the connector's events are read into, one per event type, and their JSON forms.
//
// Each line the connector writes is a `RawEventEnvelope` (v, id, type, payload). The payload is
// read into the record of the envelope's type, checked (event_checks.hpp), and written back; what
// the page receives is that written record, so a key no record knows never reaches it.
//
// Reading, for every record: an object with exactly the record's keys in any order (an unknown key
// fails, a key given twice fails the JSON read already), or an array of every field's value in
// field order. Required keys must be present and not null; a `RequiredNullable` key must be
// present and may be null; an optional key may be absent (null reads as absent here; the object
// check of event_checks.hpp refuses that null first). Unsigned integers are integer texts from 0 to
// 2^64 - 1: 3.0, 1e3 and -1 are refused. Enumerations are their wire string or a one-key object
// whose key is the wire string and whose value is null.
//
// Writing: compact, keys in ascending byte order, an absent optional left out, a null
// `RequiredNullable` written as null (inside `media` too, which always has its six keys).
#include "vl/json/record.hpp"
#include "vl/json/value.hpp"
#include "vl/whatsapp/codes.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::whatsapp {

using json::RequiredNullable;

// How every record of this file is written.
inline constexpr json::WriteForm EVENT_WRITE_FORM{json::KeyOrder::Ascending, json::AbsentOptional::Omitted};

// ---- Enumerations (ConnectorState is in codes.hpp), values in their wire order.

enum class ThreadKind : std::uint8_t { direct, group, broadcast, unknown };
enum class MessageDirection : std::uint8_t { inbound, outbound };
enum class MessageKind : std::uint8_t { text, image, document, audio, video, sticker, revoked, view_once, unsupported };
enum class MessageDelivery : std::uint8_t { received, failed, pending, sent, delivered, read };
enum class SendStatus : std::uint8_t { queued, sending, sent, delivered, read, failed, cancelled };
enum class BatchState : std::uint8_t { queued, sending, paused, completed, failed, cancelled };

constexpr auto json_enum(const ThreadKind*) {
  return json::enumeration<ThreadKind>("ThreadKind", {"direct", "group", "broadcast", "unknown"});
}
constexpr auto json_enum(const MessageDirection*) {
  return json::enumeration<MessageDirection>("MessageDirection", {"inbound", "outbound"});
}
constexpr auto json_enum(const MessageKind*) {
  return json::enumeration<MessageKind>(
      "MessageKind", {"text", "image", "document", "audio", "video", "sticker", "revoked", "view_once", "unsupported"});
}
constexpr auto json_enum(const MessageDelivery*) {
  return json::enumeration<MessageDelivery>("MessageDelivery",
                                            {"received", "failed", "pending", "sent", "delivered", "read"});
}
constexpr auto json_enum(const SendStatus*) {
  return json::enumeration<SendStatus>("SendStatus",
                                       {"queued", "sending", "sent", "delivered", "read", "failed", "cancelled"});
}
constexpr auto json_enum(const BatchState*) {
  return json::enumeration<BatchState>("BatchState",
                                       {"queued", "sending", "paused", "completed", "failed", "cancelled"});
}

// ---- The envelope of every connector line.

struct RawEventEnvelope {
  std::uint64_t v = 0;
  std::string id;
  std::string type;
  json::Document payload;  // unread; shares the arena of the frame

  // One frame's text: exactly one JSON value (white space around it allowed, nesting at most 127
  // deep), read as the object or the four-element array [v, id, type, payload].
  static std::expected<RawEventEnvelope, std::string> deserialize(std::string_view frame);
};

// ---- Payload records, fields in field order (the order of their array form).

struct HelloPayload {
  std::uint64_t protocol_version = 0;
  std::string connector_version;
  std::string whatsapp_web_js_version;
  std::string browser_version;
  std::vector<std::string> capabilities;

  static std::expected<HelloPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const HelloPayload&, const HelloPayload&) = default;
};

struct StateChangedPayload {
  ConnectorState state = ConnectorState::disconnected;
  std::optional<std::string> reason_code;

  static std::expected<StateChangedPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const StateChangedPayload&, const StateChangedPayload&) = default;
};

struct QrChangedPayload {
  std::string qr;
  std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::uint64_t> sequence;

  static std::expected<QrChangedPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const QrChangedPayload&, const QrChangedPayload&) = default;
};

struct SyncProgressPayload {
  std::uint64_t completed_threads = 0;
  RequiredNullable<std::uint64_t> estimated_threads;
  std::uint64_t completed_messages = 0;
  RequiredNullable<std::uint64_t> estimated_messages;
  bool first_page_ready = false;

  static std::expected<SyncProgressPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const SyncProgressPayload&, const SyncProgressPayload&) = default;
};

struct ThreadUpsertedPayload {
  std::string id;
  ThreadKind kind = ThreadKind::unknown;
  std::string display_name;
  std::uint64_t unread_count = 0;
  RequiredNullable<std::uint64_t> last_message_at;
  std::optional<std::string> last_message_id;
  std::optional<bool> archived;
  std::optional<bool> muted;

  static std::expected<ThreadUpsertedPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const ThreadUpsertedPayload&, const ThreadUpsertedPayload&) = default;
};

// Only as the `media` of a message. Its value may also be null (no media) or an array of the six
// values in field order.
struct MediaPayload {
  RequiredNullable<std::string> mime_type;
  RequiredNullable<std::string> file_name;
  RequiredNullable<std::uint64_t> size_bytes;
  RequiredNullable<std::uint64_t> width;
  RequiredNullable<std::uint64_t> height;
  RequiredNullable<std::uint64_t> duration_seconds;

  // The value of a present `media` key: null gives none.
  static std::expected<std::optional<MediaPayload>, std::string> deserialize(const json::Document& media);
  friend bool operator==(const MediaPayload&, const MediaPayload&) = default;
};

struct MessageUpsertedPayload {
  std::string id;
  std::string thread_id;
  std::string sender_id;
  MessageDirection direction = MessageDirection::inbound;
  MessageKind kind = MessageKind::text;
  std::string body;
  RequiredNullable<std::uint64_t> sent_at;
  MessageDelivery delivery = MessageDelivery::pending;
  RequiredNullable<std::string> reply_to_id;
  std::optional<MediaPayload> media;

  static std::expected<MessageUpsertedPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const MessageUpsertedPayload&, const MessageUpsertedPayload&) = default;
};

struct MessageRevokedPayload {
  std::string id;
  std::string thread_id;
  std::optional<std::uint64_t> revoked_at;

  static std::expected<MessageRevokedPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const MessageRevokedPayload&, const MessageRevokedPayload&) = default;
};

struct SendStatusPayload {
  std::string client_request_id;
  SendStatus status = SendStatus::queued;
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> at;
  std::optional<std::string> error_code;

  static std::expected<SendStatusPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const SendStatusPayload&, const SendStatusPayload&) = default;
};

struct BatchProgressPayload {
  std::string batch_id;
  BatchState state = BatchState::queued;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::optional<std::string> current_recipient_id;

  static std::expected<BatchProgressPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const BatchProgressPayload&, const BatchProgressPayload&) = default;
};

struct ConnectorErrorPayload {
  std::string code;
  std::optional<std::string> recovery_action;
  std::optional<bool> fatal;

  static std::expected<ConnectorErrorPayload, std::string> deserialize(const json::Document& payload);
  [[nodiscard]] bool serialize(std::string& out) const;
  friend bool operator==(const ConnectorErrorPayload&, const ConnectorErrorPayload&) = default;
};

// ---- JSON forms: keys in field order (the array form's order).

constexpr auto json_record(const RawEventEnvelope*) {
  using E = RawEventEnvelope;
  return json::describe<E>("RawEventEnvelope", json::field("v", &E::v), json::field("id", &E::id),
                           json::field("type", &E::type), json::field("payload", &E::payload));
}
constexpr auto json_record(const HelloPayload*) {
  using P = HelloPayload;
  return json::describe<P>("HelloPayload", json::field("protocolVersion", &P::protocol_version),
                           json::field("connectorVersion", &P::connector_version),
                           json::field("whatsappWebJsVersion", &P::whatsapp_web_js_version),
                           json::field("browserVersion", &P::browser_version),
                           json::field("capabilities", &P::capabilities))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const StateChangedPayload*) {
  using P = StateChangedPayload;
  return json::describe<P>("StateChangedPayload", json::field("state", &P::state),
                           json::field("reasonCode", &P::reason_code))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const QrChangedPayload*) {
  using P = QrChangedPayload;
  return json::describe<P>("QrChangedPayload", json::field("qr", &P::qr), json::field("expiresAt", &P::expires_at),
                           json::field("sequence", &P::sequence))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const SyncProgressPayload*) {
  using P = SyncProgressPayload;
  return json::describe<P>("SyncProgressPayload", json::field("completedThreads", &P::completed_threads),
                           json::field("estimatedThreads", &P::estimated_threads),
                           json::field("completedMessages", &P::completed_messages),
                           json::field("estimatedMessages", &P::estimated_messages),
                           json::field("firstPageReady", &P::first_page_ready))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const ThreadUpsertedPayload*) {
  using P = ThreadUpsertedPayload;
  return json::describe<P>("ThreadUpsertedPayload", json::field("id", &P::id), json::field("kind", &P::kind),
                           json::field("displayName", &P::display_name), json::field("unreadCount", &P::unread_count),
                           json::field("lastMessageAt", &P::last_message_at),
                           json::field("lastMessageId", &P::last_message_id), json::field("archived", &P::archived),
                           json::field("muted", &P::muted))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const MediaPayload*) {
  using P = MediaPayload;
  return json::describe<P>("MediaPayload", json::field("mimeType", &P::mime_type),
                           json::field("fileName", &P::file_name), json::field("sizeBytes", &P::size_bytes),
                           json::field("width", &P::width), json::field("height", &P::height),
                           json::field("durationSeconds", &P::duration_seconds))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const MessageUpsertedPayload*) {
  using P = MessageUpsertedPayload;
  return json::describe<P>("MessageUpsertedPayload", json::field("id", &P::id), json::field("threadId", &P::thread_id),
                           json::field("senderId", &P::sender_id), json::field("direction", &P::direction),
                           json::field("kind", &P::kind), json::field("body", &P::body),
                           json::field("sentAt", &P::sent_at), json::field("delivery", &P::delivery),
                           json::field("replyToId", &P::reply_to_id), json::field("media", &P::media))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const MessageRevokedPayload*) {
  using P = MessageRevokedPayload;
  return json::describe<P>("MessageRevokedPayload", json::field("id", &P::id), json::field("threadId", &P::thread_id),
                           json::field("revokedAt", &P::revoked_at))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const SendStatusPayload*) {
  using P = SendStatusPayload;
  return json::describe<P>("SendStatusPayload", json::field("clientRequestId", &P::client_request_id),
                           json::field("status", &P::status), json::field("threadId", &P::thread_id),
                           json::field("messageId", &P::message_id), json::field("at", &P::at),
                           json::field("errorCode", &P::error_code))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const BatchProgressPayload*) {
  using P = BatchProgressPayload;
  return json::describe<P>("BatchProgressPayload", json::field("batchId", &P::batch_id),
                           json::field("state", &P::state), json::field("total", &P::total),
                           json::field("completed", &P::completed), json::field("sent", &P::sent),
                           json::field("failed", &P::failed), json::field("cancelled", &P::cancelled),
                           json::field("currentRecipientId", &P::current_recipient_id))
      .written_as(EVENT_WRITE_FORM);
}
constexpr auto json_record(const ConnectorErrorPayload*) {
  using P = ConnectorErrorPayload;
  return json::describe<P>("ConnectorErrorPayload", json::field("code", &P::code),
                           json::field("recoveryAction", &P::recovery_action), json::field("fatal", &P::fatal))
      .written_as(EVENT_WRITE_FORM);
}

// ---- Event types: the envelope's `type`, each with its payload record.

enum class EventType : std::uint8_t {
  hello,
  state_changed,
  qr_changed,
  sync_progress,
  thread_upserted,
  message_upserted,
  message_revoked,
  send_status,
  batch_progress,
  connector_error
};
inline constexpr std::array<std::string_view, 10> EVENT_TYPE_WIRE = {
    "HELLO",           "STATE_CHANGED", "QR_CHANGED",     "SYNC_PROGRESS",  "THREAD_UPSERTED", "MESSAGE_UPSERTED",
    "MESSAGE_REVOKED", "SEND_STATUS",   "BATCH_PROGRESS", "CONNECTOR_ERROR"};

std::string_view wire_string(EventType type) noexcept;
// The type whose name equals `text` exactly (letter case counts); nothing for any other text.
std::optional<EventType> event_type_from_wire(std::string_view text) noexcept;

// A payload record of any type; the alternative's index is its EventType.
using EventPayload = std::variant<HelloPayload, StateChangedPayload, QrChangedPayload, SyncProgressPayload,
                                  ThreadUpsertedPayload, MessageUpsertedPayload, MessageRevokedPayload,
                                  SendStatusPayload, BatchProgressPayload, ConnectorErrorPayload>;
static_assert(std::variant_size_v<EventPayload> == EVENT_TYPE_WIRE.size());

// The record reader of `type` (no checks).
std::expected<EventPayload, std::string> read_event_payload(EventType type, const json::Document& payload);
// The record writer of whichever payload it holds.
[[nodiscard]] bool write_event_payload(const EventPayload& payload, std::string& out);

}  // namespace vl::whatsapp
