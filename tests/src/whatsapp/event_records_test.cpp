// The connector's event records: the envelope, the ten payload records and the media record in
// their object and array forms, the key presence of each field, the enumerations, and the exact
// bytes their writers give.
#include "event_records.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "event_fixtures.hpp"
#include "vl/test/json.hpp"

namespace {

using namespace vl::whatsapp;
namespace json = vl::json;
using vl::whatsapp::test::payload_fixtures;

using vl::test::parse_json;

// The lookup's result is unwrapped unchecked, so a name it does not know ends the test with an
// exception; only fixture type names and the table's literal names are passed here.
EventType type_named(std::string_view name) { return event_type_from_wire(name).value(); }

// The payload read as `type` and written back; the read failure otherwise.
std::expected<std::string, std::string> round_trip_value(std::string_view type, const json::Document& payload) {
  // The read failure's text is handed back unchanged, so callers can test for refusal alone or
  // print why it happened.
  auto record = read_event_payload(type_named(type), payload);
  if (!record) return std::unexpected(record.error());
  // The record is a variant whose alternative index must equal the event type's enumerator value,
  // so the order of the alternatives and the order of the enumeration have to match; a mismatch is
  // reported, but the write still goes ahead.
  EXPECT_EQ(record->index(), static_cast<std::size_t>(type_named(type)));
  std::string out;
  // A record that reads but that the writer refuses counts as a failed expectation, yet whatever
  // was written into out is still returned.
  EXPECT_TRUE(write_event_payload(*record, out));
  return out;
}
std::expected<std::string, std::string> round_trip(std::string_view type, std::string_view payload) {
  // Parses the text first, so the payload must be valid JSON even in the cases meant to be
  // refused.
  return round_trip_value(type, parse_json(payload));
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  // Linear search; the key lists of a fixture are short.
  return std::find(list.begin(), list.end(), item) != list.end();
}

// For each fixture, the object form, the array form and the written bytes all have to come out as
// the same written bytes, and the minimal form as its own written bytes.
TEST(EventRecords, ObjectAndArrayFormsWriteExactBytes) {
  for (const auto& f : payload_fixtures()) {
    SCOPED_TRACE(f.type);
    // value_or("refused") makes a refusal compare as that text, so a failure shows beside the
    // expected bytes instead of aborting.
    EXPECT_EQ(round_trip(f.type, f.full).value_or("refused"), f.full_written);
    EXPECT_EQ(round_trip(f.type, f.array).value_or("refused"), f.full_written);
    EXPECT_EQ(round_trip(f.type, f.minimal).value_or("refused"), f.minimal_written);
    // What was written reads back to the same bytes.
    EXPECT_EQ(round_trip(f.type, f.full_written).value_or("refused"), f.full_written);

    // An unknown key, a known key in another letter case, an array one short or one long.
    json::Document extra = parse_json(f.full);
    // The JSON-Pointer path "/extra" adds a key no record has, and any unknown key must make the
    // read fail.
    extra.set("/extra", 1);
    EXPECT_FALSE(round_trip_value(f.type, extra));
    std::string recased(f.full);
    // Index 2 is the first letter of the first key, since the fixture's full text begins with {"
    // and no space; for example {"id":... becomes {"Id":..., which must be refused because keys
    // match case-sensitively.
    recased[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(recased[2])));
    EXPECT_FALSE(round_trip(f.type, recased)) << recased;
    json::Document shorter = parse_json(f.array);
    // Removes the last element by its index, for example "/5" from a six-element array.
    shorter.erase("/" + std::to_string(shorter.size() - 1));
    EXPECT_FALSE(round_trip_value(f.type, shorter));
    json::Document longer = parse_json(f.array);
    // The pointer "/-" appends past the end, so the array gains one trailing null.
    longer.set("/-", nullptr);
    EXPECT_FALSE(round_trip_value(f.type, longer));
    // Neither an object nor an array.
    for (const char* other : {"null", "\"x\"", "1", "true"}) EXPECT_FALSE(round_trip(f.type, other)) << other;
  }
}

// Every key of every record, removed and set to null: a required key may be neither, a
// required-nullable key must be present but may be null (and is written as null), an optional key
// may be either (and is then left out).
TEST(EventRecords, EachKeyFollowsItsPresenceKind) {
  for (const auto& f : payload_fixtures()) {
    const json::Document full = parse_json(f.full);
    // Only keys present in the fixture's full object are tried, one at a time, each against a
    // fresh copy.
    for (const auto& member : full.members()) {
      const std::string key(member.key());
      SCOPED_TRACE(std::string(f.type) + " " + key);
      const bool optional = contains(f.optional_keys, key);
      const bool nullable = contains(f.nullable_keys, key);

      json::Document without = full;
      // ASSERT ends this test on failure, so a key that cannot be erased does not lead to a
      // meaningless round trip.
      ASSERT_TRUE(without.erase("/" + key));
      auto absent = round_trip_value(f.type, without);
      // Reading succeeds without the key exactly when the key is optional; required and
      // required-nullable keys must both be present.
      EXPECT_EQ(absent.has_value(), optional);
      if (absent) {
        // The quoted key is searched for anywhere in the written bytes.
        EXPECT_EQ(absent->find("\"" + key + "\""), std::string::npos);
      }

      json::Document with_null = full;
      ASSERT_TRUE(with_null.set("/" + key, nullptr));
      auto null = round_trip_value(f.type, with_null);
      // A null reads for optional and nullable keys alike; a plain required key refuses it.
      EXPECT_EQ(null.has_value(), optional || nullable);
      if (null && nullable) {
        // The compact writer puts null right after the colon, so the exact text "key":null is
        // searched for.
        EXPECT_NE(null->find("\"" + key + "\":null"), std::string::npos) << *null;
      }
      if (null && optional) {
        // An optional key given null is dropped from the output, not written as null.
        EXPECT_EQ(null->find("\"" + key + "\""), std::string::npos) << *null;
      }
    }
  }
}

TEST(EventRecords, ReaderEdgeCases) {
  struct Case {
    const char* type;
    const char* payload;
    // A null pointer marks a payload that must be refused.
    const char* written;  // nullptr: refused
  };
  // Enumeration values read as their exact lowercase string or as a one-member object whose value
  // is null; counts must be plain non-negative integers, so 3.0, 1e0, -1 and "3" are refused, and
  // the written bytes list keys in ascending order whatever order they were read in.
  const Case cases[] = {
      {"STATE_CHANGED", R"({"state":"ready"})", R"({"state":"ready"})"},
      {"STATE_CHANGED", R"({"state":"Ready"})", nullptr},
      {"STATE_CHANGED", R"({"state":"READY"})", nullptr},
      {"STATE_CHANGED", R"({"state":{"ready":null}})", R"({"state":"ready"})"},
      {"STATE_CHANGED", R"({"state":{"ready":1}})", nullptr},
      {"STATE_CHANGED", R"({"state":{"ready":null,"pairing":null}})", nullptr},
      {"STATE_CHANGED", R"({"state":{}})", nullptr},
      {"STATE_CHANGED", R"({"state":"ready","reasonCode":5})", nullptr},
      {"THREAD_UPSERTED", R"({"id":"t","kind":"direct","displayName":"","unreadCount":3.0,"lastMessageAt":null})",
       nullptr},
      {"THREAD_UPSERTED", R"({"id":"t","kind":"direct","displayName":"","unreadCount":-1,"lastMessageAt":null})",
       nullptr},
      {"THREAD_UPSERTED", R"({"id":"t","kind":"direct","displayName":"","unreadCount":"3","lastMessageAt":null})",
       nullptr},
      {"THREAD_UPSERTED", R"({"id":"t","kind":"direct","displayName":"","unreadCount":1e0,"lastMessageAt":null})",
       nullptr},
      {"THREAD_UPSERTED", R"({"id":"t","kind":"direct","displayName":"","unreadCount":0,"lastMessageAt":1.5})",
       nullptr},
      {"THREAD_UPSERTED",
       R"({"id":"t","kind":"direct","displayName":"","unreadCount":0,"lastMessageAt":null,"muted":1})", nullptr},
      // No media, or a null one: no media key is written.
      {"MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"text","body":"","sentAt":null,"delivery":"failed","replyToId":null,"media":null})",
       R"({"body":"","delivery":"failed","direction":"inbound","id":"m","kind":"text","replyToId":null,"senderId":"s","sentAt":null,"threadId":"t"})"},
      // The media array reads like the object, nulls included; the written media has all six keys.
      {"MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"image","body":"","sentAt":null,"delivery":"received","replyToId":null,"media":["image/jpeg",null,2048,640,480,null]})",
       R"({"body":"","delivery":"received","direction":"inbound","id":"m","kind":"image","media":{"durationSeconds":null,"fileName":null,"height":480,"mimeType":"image/jpeg","sizeBytes":2048,"width":640},"replyToId":null,"senderId":"s","sentAt":null,"threadId":"t"})"},
      {"MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"image","body":"","sentAt":null,"delivery":"received","replyToId":null,"media":{"mimeType":"image/jpeg","fileName":null,"sizeBytes":2048,"width":640,"height":480,"durationSeconds":null}})",
       R"({"body":"","delivery":"received","direction":"inbound","id":"m","kind":"image","media":{"durationSeconds":null,"fileName":null,"height":480,"mimeType":"image/jpeg","sizeBytes":2048,"width":640},"replyToId":null,"senderId":"s","sentAt":null,"threadId":"t"})"},
      {"MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"image","body":"","sentAt":null,"delivery":"received","replyToId":null,"media":["image/jpeg",null,2048,640,480]})",
       nullptr},
      {"MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"image","body":"","sentAt":null,"delivery":"received","replyToId":null,"media":["image/jpeg",null,2048,640,480,null,null]})",
       nullptr},
      // Every media key is required, even where its value is null.
      {"MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"image","body":"","sentAt":null,"delivery":"received","replyToId":null,"media":{"mimeType":"image/jpeg","sizeBytes":2048,"width":640,"height":480,"durationSeconds":null}})",
       nullptr},
      {"MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"image","body":"","sentAt":null,"delivery":"received","replyToId":null,"media":"image/jpeg"})",
       nullptr},
      {"MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"image","body":"","sentAt":null,"delivery":"received","replyToId":null,"media":{"mimeType":"image/jpeg","fileName":null,"sizeBytes":-1,"width":640,"height":480,"durationSeconds":null}})",
       nullptr},
      {"HELLO",
       R"({"protocolVersion":1,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.7","browserVersion":"b","capabilities":[1]})",
       nullptr},
      {"HELLO",
       R"({"protocolVersion":1,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.7","browserVersion":"b","capabilities":"qr_pairing"})",
       nullptr},
      {"HELLO",
       R"({"protocolVersion":1.0,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.7","browserVersion":"b","capabilities":[]})",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = round_trip(c.type, c.payload);
    if (c.written == nullptr) {
      EXPECT_FALSE(r) << c.payload;
    } else {
      // The message, and with it r.error(), is built only when the assertion fails, so error() is
      // never called on a success, and the dereference below runs only after a success.
      ASSERT_TRUE(r) << c.payload << ": " << r.error();
      EXPECT_EQ(*r, c.written);
    }
  }

  // The media reader alone: null is no media, any value other than an object or array fails.
  auto none = MediaPayload::deserialize(parse_json("null"));
  // The result is an expected holding an optional: the outer success with an empty inner value
  // means no media.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto media = MediaPayload::deserialize(parse_json(R"(["image/jpeg",null,2048,640,480,null])"));
  ASSERT_TRUE(media && media->has_value());
  // The array's order is the aggregate's: mimeType, fileName, sizeBytes, width, height,
  // durationSeconds, with the two nulls read as empty members.
  EXPECT_EQ(**media, (MediaPayload{std::string("image/jpeg"), {}, 2048u, 640u, 480u, {}}));
  // A bare number is neither null, an object nor an array, and is refused.
  EXPECT_FALSE(MediaPayload::deserialize(parse_json("7")));
}

// The object form takes its four keys in any order with whitespace around them; the array form is
// [v, id, type, payload] in that order.
TEST(EventRecords, EnvelopeObjectAndArrayForms) {
  auto object = RawEventEnvelope::deserialize(
      std::string_view(R"( {"payload":[1,{"b":null,"a":2.0}],"type":"HELLO","id":"e-1","v":1} )"));
  ASSERT_TRUE(object) << object.error();
  auto array = RawEventEnvelope::deserialize(std::string_view(R"([1,"e-1","HELLO",[1,{"b":null,"a":2.0}]])"));
  ASSERT_TRUE(array) << array.error();
  // Both forms go through the same checks; the payload is re-encoded with sorted keys, and 2.0
  // stays 2.0, so the envelope keeps the payload's number kinds unread.
  for (const auto* e : {&*object, &*array}) {
    EXPECT_EQ(e->v, 1u);
    EXPECT_EQ(e->id, "e-1");
    EXPECT_EQ(e->type, "HELLO");
    // The payload stays unread, kinds and all.
    EXPECT_EQ(json::encode_json_value(e->payload).value(), R"([1,{"a":2.0,"b":null}])");
  }
  // The envelope does not judge its values; the event checks do.
  EXPECT_TRUE(RawEventEnvelope::deserialize(std::string_view(R"({"v":7,"id":"","type":"hello","payload":null})")));

  // Inside the envelope object, 126 nested arrays give a depth of 127 and are accepted; the 127
  // arrays below give 128 and are refused.
  const std::string deep_payload = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep_payload = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(
      RawEventEnvelope::deserialize(std::string(R"({"v":1,"id":"e","type":"T","payload":)") + deep_payload + "}"));

  // Refused: arrays of the wrong length, extra, missing or differently cased keys, a version that
  // is not a non-negative integer, ids and types that are not strings, duplicate keys at any
  // depth, trailing text, a NUL, a byte order mark, empty or blank input, and nesting too deep.
  const std::string refused[] = {
      R"([1,"e","HELLO"])",
      R"([1,"e","HELLO",{},null])",
      R"({"v":1,"id":"e","type":"HELLO","payload":{},"extra":0})",
      R"({"v":1,"id":"e","type":"HELLO"})",
      R"({"V":1,"id":"e","type":"HELLO","payload":{}})",
      R"({"v":1.0,"id":"e","type":"HELLO","payload":{}})",
      R"({"v":-1,"id":"e","type":"HELLO","payload":{}})",
      R"({"v":"1","id":"e","type":"HELLO","payload":{}})",
      R"({"v":null,"id":"e","type":"HELLO","payload":{}})",
      R"({"v":1,"id":5,"type":"HELLO","payload":{}})",
      R"({"v":1,"id":"e","type":null,"payload":{}})",
      // A key given twice, in the envelope or anywhere inside it.
      R"({"v":1,"id":"e","id":"f","type":"HELLO","payload":{}})",
      R"({"v":1,"id":"e","type":"THREAD_UPSERTED","payload":{"id":"a","id":"b"}})",
      // Not exactly one JSON value.
      R"({"v":1,"id":"e","type":"HELLO","payload":{}} {})",
      R"({"v":1,"id":"e","type":"HELLO","payload":{}}x)",
      std::string(R"({"v":1,"id":"e","type":"HELLO","payload":{}})") + '\0',
      "\xEF\xBB\xBF{\"v\":1,\"id\":\"e\",\"type\":\"HELLO\",\"payload\":{}}",
      "",
      " ",
      "\"HELLO\"",
      R"({"v":1,"id":"e","type":"T","payload":)" + too_deep_payload + "}",
  };
  // The view keeps the string's full size, so the appended NUL byte reaches the reader.
  for (const auto& text : refused) EXPECT_FALSE(RawEventEnvelope::deserialize(std::string_view(text))) << text;
}

// Every wire string of every enumeration reads in both forms and writes back; another letter case
// does not read.
template <class E>
void check_enumeration(std::initializer_list<std::string_view> wire) {
  // The enumerators are taken as contiguous from zero in list order; index is the enumerator being
  // checked.
  std::size_t index = 0;
  for (std::string_view text : wire) {
    SCOPED_TRACE(text);
    const auto value = static_cast<E>(index++);
    EXPECT_EQ(json::wire_name(value), text);
    EXPECT_EQ(json::read_enum<E>(parse_json("\"" + std::string(text) + "\"")), value);
    // The one-member object form with a null value must read as the same enumerator.
    EXPECT_EQ(json::read_enum<E>(parse_json("{\"" + std::string(text) + "\":null}")), value);
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing, for example initial_sync to INITIAL_SYNC, must make the read fail.
    EXPECT_FALSE(json::read_enum<E>(parse_json("\"" + upper + "\"")));
    // A one-member object whose value is not null is refused.
    EXPECT_FALSE(json::read_enum<E>(parse_json("{\"" + std::string(text) + "\":\"" + std::string(text) + "\"}")));
  }
  // One past the last enumerator has no wire name and gives the empty string.
  EXPECT_EQ(json::wire_name(static_cast<E>(index)), "");
}

TEST(EventRecords, EnumerationsInWireOrder) {
  check_enumeration<ConnectorState>(
      {"disconnected", "pairing", "connecting", "initial_sync", "ready", "reconnecting", "needs_relink", "failed"});
  check_enumeration<ThreadKind>({"direct", "group", "broadcast", "unknown"});
  check_enumeration<MessageDirection>({"inbound", "outbound"});
  check_enumeration<MessageKind>(
      {"text", "image", "document", "audio", "video", "sticker", "revoked", "view_once", "unsupported"});
  check_enumeration<MessageDelivery>({"received", "failed", "pending", "sent", "delivered", "read"});
  check_enumeration<SendStatus>({"queued", "sending", "sent", "delivered", "read", "failed", "cancelled"});
  check_enumeration<BatchState>({"queued", "sending", "paused", "completed", "failed", "cancelled"});
  // The connector state's existing lookup agrees with its JSON form.
  for (std::size_t i = 0; i < CONNECTOR_STATE_WIRE.size(); ++i) {
    // Each wire string at position i of the table must map back to enumerator i.
    EXPECT_EQ(connector_state_from_wire(CONNECTOR_STATE_WIRE[i]), static_cast<ConnectorState>(i));
  }
}

TEST(EventRecords, EventTypeNamesExactly) {
  const char* names[] = {"HELLO",           "STATE_CHANGED",    "QR_CHANGED",      "SYNC_PROGRESS",
                         "THREAD_UPSERTED", "MESSAGE_UPSERTED", "MESSAGE_REVOKED", "SEND_STATUS",
                         "BATCH_PROGRESS",  "CONNECTOR_ERROR"};
  // The names are listed in enumerator order, 0 through 9, and both directions of the mapping are
  // checked.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(event_type_from_wire(names[i]), static_cast<EventType>(i));
    EXPECT_EQ(wire_string(static_cast<EventType>(i)), names[i]);
  }
  // The lookup is exact: case variants, a trailing space or newline, the empty name and a name
  // with no event type are all refused.
  for (const char* other : {"hello", "Hello", "HELLO ", "", "SHUTDOWN", "MESSAGE_UPSERTED\n"}) {
    EXPECT_FALSE(event_type_from_wire(other)) << other;
  }
}

}  // namespace
