/*
 * Reads and writes the connector's event records by handing each record to the JSON record reader
 * and writer of vl/json. Each record's json_record description tells that reader and writer what
 * to do. A frame is first parsed into a document, and then read as the envelope; its payload stays
 * an unread document. read_event_payload chooses the payload record by the numeric value of the
 * EventType, which is also the variant index. write_event_payload calls the serialize of whichever
 * alternative the variant holds.
 */
#include "event_records.hpp"

#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"

#include <cstddef>
#include <utility>

namespace vl::whatsapp {
namespace {

// Errors come back as the JSON reader's message text, unchanged, so every deserialize below
// reports the same wording.
template <class T>
std::expected<T, std::string> read(const json::Document& value) {
  return json::read_record<T>(value);
}

template <class T>
bool write(const T& record, std::string& out) {
  return json::write_record(out, record);
}

// Reads the payload record at variant index I when `type` names it.
template <std::size_t... I>
std::expected<EventPayload, std::string> read_by_type(EventType type, const json::Document& payload,
                                                      std::index_sequence<I...>) {
  // Starts as an error so that a type value with no matching index ends as "unknown event type".
  // The fold compares the type with each index I, and `||` stops at the first match, so at most
  // one reader runs. For example, state_changed is 1, so only the I = 1 step runs, calling
  // StateChangedPayload::deserialize.
  std::expected<EventPayload, std::string> result = std::unexpected(std::string("unknown event type"));
  (void)((static_cast<std::size_t>(type) == I ? (
                                                    result = [&]() -> std::expected<EventPayload, std::string> {
                                                      using T = std::variant_alternative_t<I, EventPayload>;
                                                      // VL_TRY returns the payload reader's error from
                                                      // this lambda, and that error becomes `result`.
                                                      // Placing by index keeps the held index equal to the
                                                      // EventType.
                                                      return EventPayload(std::in_place_index<I>,
                                                                          VL_TRY(T::deserialize(payload)));
                                                    }(),
                                                    true)
                                              : false) ||
         ...);
  return result;
}

}  // namespace

std::expected<RawEventEnvelope, std::string> RawEventEnvelope::deserialize(std::string_view frame) {
  auto value = json::read_json(frame);
  // A frame that is not one JSON value fails here with the parser's message, before any envelope
  // key is looked at.
  if (!value) return std::unexpected(std::move(value.error().message));
  return read<RawEventEnvelope>(*value);
}

std::expected<HelloPayload, std::string> HelloPayload::deserialize(const json::Document& payload) {
  return read<HelloPayload>(payload);
}
bool HelloPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<StateChangedPayload, std::string> StateChangedPayload::deserialize(const json::Document& payload) {
  return read<StateChangedPayload>(payload);
}
bool StateChangedPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<QrChangedPayload, std::string> QrChangedPayload::deserialize(const json::Document& payload) {
  return read<QrChangedPayload>(payload);
}
bool QrChangedPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<SyncProgressPayload, std::string> SyncProgressPayload::deserialize(const json::Document& payload) {
  return read<SyncProgressPayload>(payload);
}
bool SyncProgressPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<ThreadUpsertedPayload, std::string> ThreadUpsertedPayload::deserialize(const json::Document& payload) {
  return read<ThreadUpsertedPayload>(payload);
}
bool ThreadUpsertedPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<std::optional<MediaPayload>, std::string> MediaPayload::deserialize(const json::Document& media) {
  // Null succeeds with no media, while any other value must read as a full MediaPayload.
  // MediaPayload has no serialize of its own; it is written only inside a message.
  if (media.is_null()) return std::optional<MediaPayload>();
  return std::optional<MediaPayload>(VL_TRY(read<MediaPayload>(media)));
}

std::expected<MessageUpsertedPayload, std::string> MessageUpsertedPayload::deserialize(const json::Document& payload) {
  return read<MessageUpsertedPayload>(payload);
}
bool MessageUpsertedPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<MessageRevokedPayload, std::string> MessageRevokedPayload::deserialize(const json::Document& payload) {
  return read<MessageRevokedPayload>(payload);
}
bool MessageRevokedPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<SendStatusPayload, std::string> SendStatusPayload::deserialize(const json::Document& payload) {
  return read<SendStatusPayload>(payload);
}
bool SendStatusPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<BatchProgressPayload, std::string> BatchProgressPayload::deserialize(const json::Document& payload) {
  return read<BatchProgressPayload>(payload);
}
bool BatchProgressPayload::serialize(std::string& out) const { return write(*this, out); }

std::expected<ConnectorErrorPayload, std::string> ConnectorErrorPayload::deserialize(const json::Document& payload) {
  return read<ConnectorErrorPayload>(payload);
}
bool ConnectorErrorPayload::serialize(std::string& out) const { return write(*this, out); }

// Indexes by the enum value, which is valid for the ten enumerators because the table follows the
// enum order.
std::string_view wire_string(EventType type) noexcept { return EVENT_TYPE_WIRE[static_cast<std::size_t>(type)]; }

std::optional<EventType> event_type_from_wire(std::string_view text) noexcept {
  // Exact byte comparison over the ten names. The index of the first equal name is the type,
  // because the table order matches the enum order.
  for (std::size_t i = 0; i < EVENT_TYPE_WIRE.size(); ++i) {
    if (EVENT_TYPE_WIRE[i] == text) return static_cast<EventType>(i);
  }
  return std::nullopt;
}

std::expected<EventPayload, std::string> read_event_payload(EventType type, const json::Document& payload) {
  return read_by_type(type, payload, std::make_index_sequence<std::variant_size_v<EventPayload>>());
}

bool write_event_payload(const EventPayload& payload, std::string& out) {
  // Passes on the held record's serialize result; false means the JSON writer refused to write it.
  return std::visit([&out](const auto& record) { return record.serialize(out); }, payload);
}

}  // namespace vl::whatsapp
