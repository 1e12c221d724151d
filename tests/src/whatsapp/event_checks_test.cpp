// The checks every connector event passes, alone and through the reading of a whole event line,
// and the event object the page receives.
#include "event_checks.hpp"

#include "vl/json/reader.hpp"
#include "vl/whatsapp/limits.hpp"
#include "vl/whatsapp/pinned.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "event_fixtures.hpp"
#include "vl/test/json.hpp"

namespace {

using namespace vl::whatsapp;
namespace json = vl::json;
using vl::whatsapp::test::event_frame;
using vl::whatsapp::test::payload_fixtures;

using vl::test::parse_json;

// The whole stateless reading of one line: ok or the protocol code.
bool accepted(std::string_view frame) {
  // Only the protocol code counts as a proper refusal. Any other error code fails the test through
  // EXPECT_EQ, yet the helper still returns false. That way a row that expects refusal cannot pass
  // with the wrong code, and the failure message shows the offending line.
  auto r = read_checked_event(frame);
  if (!r) {
    EXPECT_EQ(r.error(), WhatsAppErrorCode::protocol) << frame;
  }
  return r.has_value();
}

// Builds n copies of one byte so that limits can be hit exactly at and one past their maximum. For
// example, text_of(128, 'a') is accepted as an id below, while text_of(129, 'a') is one byte too
// long.
std::string text_of(std::size_t n, char c = 'x') { return std::string(n, c); }
// Wraps text in double quotes with no escaping. It is only given fills and plain ids that hold no
// quote or backslash, so the JSON it helps build stays well formed.
std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The rows pin the id rule. An id is 1 to 128 bytes. Its first byte is a letter or digit, and
// later bytes may also be '-', '.', '_' or ':'. White space, '/', '+', '@', UTF-8 multibyte text
// and an embedded NUL are each refused.
TEST(EventChecks, ProtocolIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The three-argument std::string keeps the NUL inside "a\0b" (length 3). A plain literal would
  // stop at the NUL and test only "a".
  const Case cases[] = {
      {"a", true},
      {"7", true},
      {text_of(128, 'a'), true},
      {text_of(129, 'a'), false},
      {"", false},
      {"-a", false},
      {".a", false},
      {"_a", false},
      {":a", false},
      {"native_1_1", true},
      {"a:b_c.d-e", true},
      {"Z9-._:", true},
      {"a b", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a+b", false},
      {"a@b", false},
  };
  // The id is streamed after the check so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(is_valid_protocol_id(c.id), c.valid) << c.id;
}

// Only a present null on one of the listed keys is refused. An absent key passes, and so does a
// non-null value of any kind. A null on an unlisted key passes too. Any payload that is not an
// object (array, string, null, number, true) is refused with the protocol code.
TEST(EventChecks, OptionalKeysMayBeAbsentButNotNull) {
  const std::string_view keys[] = {"reasonCode", "other"};
  struct Case {
    const char* payload;
    bool ok;
  };
  const Case cases[] = {
      {R"({"state":"ready"})", true},
      {R"({"state":"ready","reasonCode":"VL-WA-LOCAL-OFFLINE"})", true},
      {R"({"state":"ready","reasonCode":5})", true},  // its kind is the record reader's business
      {R"({"state":"ready","reasonCode":null})", false},
      {R"({"state":null,"other":false})", true},  // only the listed keys
      {R"({"other":null})", false},
      {R"({})", true},
      {R"(["ready",null])", false},
      {R"("ready")", false},
      {R"(null)", false},
      {R"(1)", false},
      {R"(true)", false},
  };
  for (const auto& c : cases) {
    // Each row runs on its own parsed value, and on refusal the error must be the protocol code.
    auto r = check_optional_keys_not_null(parse_json(c.payload), keys);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload;
    if (!r) {
      EXPECT_EQ(r.error(), WhatsAppErrorCode::protocol);
    }
  }
}

// For each fixture, the optional keys that the checks hold for that event type must equal the
// fixture's list element by element and in the same order. The .value() call presumes every
// fixture type is a known wire name.
TEST(EventChecks, OptionalKeysOfEachEventType) {
  for (const auto& f : payload_fixtures()) {
    const auto keys = optional_keys_of(event_type_from_wire(f.type).value());
    // std::ranges::equal also compares lengths, so a missing or extra key fails just as a
    // reordered one does.
    EXPECT_TRUE(std::ranges::equal(keys, f.optional_keys)) << f.type;
  }
}

TEST(EventChecks, KnownErrorCodes) {
  // Every wire name in the code table must be accepted as it stands.
  for (std::string_view code : WHATSAPP_ERROR_CODE_WIRE) EXPECT_TRUE(require_known_error_code(code)) << code;
  // The rows show that matching is exact and case-sensitive. There is no trimming, no prefix match
  // and no trailing NUL. The twenty-byte string keeps its NUL, and the last entry is 19 + 46 = 65
  // bytes long.
  const std::string refused[] = {
      "vl-wa-local-offline",
      "VL-WA-LOCAL-OFFLINE ",
      " VL-WA-LOCAL-OFFLINE",
      "VL-WA-LOCAL-",
      "VL-WA-LOCAL-OFFLIN",
      "VL-WA-LOCAL-OFFLINEX",
      "VL-WA-LOCAL-UNKNOWN",
      "",
      std::string("VL-WA-LOCAL-OFFLINE\0", 20),
      // Past 64 bytes nothing is compared.
      "VL-WA-LOCAL-OFFLINE" + text_of(46, ' '),
  };
  for (const auto& text : refused) {
    auto r = require_known_error_code(text);
    // ASSERT_FALSE ends the test before r.error() could be read from a result that holds a value.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), WhatsAppErrorCode::protocol);
  }
}

// fine passes as a whole. Each row below copies it and changes one field, so a refusal points at
// that field alone.
TEST(EventChecks, MediaValues) {
  const MediaPayload fine{std::string("image/png"), std::string("a.png"), 0u, 1u, 1u, 0u};
  EXPECT_TRUE(validate_media_payload(fine));
  // With every field null, no value is there to check, so the payload passes.
  EXPECT_TRUE(validate_media_payload(MediaPayload{}));  // all null

  struct Case {
    const char* name;
    MediaPayload media;
    bool ok;
  };
  // Copies fine by value before changing it, so the rows never affect each other.
  auto with = [&](auto change) {
    MediaPayload m = fine;
    change(m);
    return m;
  };
  // Text fields must be 1 to MAX_EVENT_TEXT_BYTES bytes. Width and height must be at least 1 when
  // present, while null passes. Every number, the size included, may reach SAFE_INTEGER_MAX but
  // not one more.
  const Case cases[] = {
      {"mime type of the largest length", with([](auto& m) { m.mime_type = text_of(MAX_EVENT_TEXT_BYTES); }), true},
      {"mime type one byte longer", with([](auto& m) { m.mime_type = text_of(MAX_EVENT_TEXT_BYTES + 1); }), false},
      {"empty mime type", with([](auto& m) { m.mime_type = std::string(); }), false},
      {"file name of the largest length", with([](auto& m) { m.file_name = text_of(MAX_EVENT_TEXT_BYTES); }), true},
      {"file name one byte longer", with([](auto& m) { m.file_name = text_of(MAX_EVENT_TEXT_BYTES + 1); }), false},
      {"empty file name", with([](auto& m) { m.file_name = std::string(); }), false},
      {"width 0", with([](auto& m) { m.width = 0u; }), false},
      {"height 0", with([](auto& m) { m.height = 0u; }), false},
      {"width null", with([](auto& m) { m.width = std::nullopt; }), true},
      {"size at the safe maximum", with([](auto& m) { m.size_bytes = SAFE_INTEGER_MAX; }), true},
      {"size past it", with([](auto& m) { m.size_bytes = SAFE_INTEGER_MAX + 1; }), false},
      {"width past it", with([](auto& m) { m.width = SAFE_INTEGER_MAX + 1; }), false},
      {"height past it", with([](auto& m) { m.height = SAFE_INTEGER_MAX + 1; }), false},
      {"duration past it", with([](auto& m) { m.duration_seconds = SAFE_INTEGER_MAX + 1; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_media_payload(c.media).has_value(), c.ok) << c.name;

  // Casts 0 to 8 to MessageKind, covering nine kinds. Exactly image, document, audio, video and
  // sticker must count as media kinds; every other kind, such as text, must not.
  for (int k = 0; k < 9; ++k) {
    const auto kind = static_cast<MessageKind>(k);
    const bool media = kind == MessageKind::image || kind == MessageKind::document || kind == MessageKind::audio ||
                       kind == MessageKind::video || kind == MessageKind::sticker;
    // wire_name gives the kind's wire text for the failure message.
    EXPECT_EQ(is_media_kind(kind), media) << json::wire_name(kind);
  }
}

TEST(EventChecks, ConnectorStateTransitions) {
  // Rows: from; columns: to; both in declaration order (disconnected, pairing, connecting,
  // initial_sync, ready, reconnecting, needs_relink, failed). The diagonal is a report of the
  // current state, always allowed.
  const char* allowed[] = {
      "11100011",  // disconnected
      "11110111",  // pairing
      "11110111",  // connecting
      "11111111",  // initial_sync
      "10111111",  // ready
      "11111111",  // reconnecting
      "11000011",  // needs_relink
      "11110111",  // failed
  };
  // Both indices are cast to ConnectorState and also index CONNECTOR_STATE_WIRE. This relies on
  // the eight states keeping the order listed above. Example: row ready is "10111111", so ready to
  // pairing is refused and every other move from ready is allowed.
  for (std::size_t from = 0; from < 8; ++from) {
    for (std::size_t to = 0; to < 8; ++to) {
      // The table character at [from][to] decides the expected answer.
      EXPECT_EQ(is_allowed_connector_transition(static_cast<ConnectorState>(from), static_cast<ConnectorState>(to)),
                allowed[from][to] == '1')
          << CONNECTOR_STATE_WIRE[from] << " -> " << CONNECTOR_STATE_WIRE[to];
    }
  }
}

TEST(EventChecks, EveryFixtureEventIsAcceptedAndWrittenForThePage) {
  // Each fixture's full payload, framed with the id "evt:7", must read back with that id and type.
  // The id also shows that ':' is allowed.
  for (const auto& f : payload_fixtures()) {
    SCOPED_TRACE(f.type);
    auto event = read_checked_event(event_frame(f.type, f.full, "evt:7"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, "evt:7");
    EXPECT_EQ(wire_string(event->type), f.type);
    std::string out;
    // The written object is compact, with keys ascending: id, payload, type, then v, which is
    // always 1. The payload part must equal the fixture's own writer form.
    ASSERT_TRUE(write_event_object(*event, out));
    EXPECT_EQ(out, "{\"id\":\"evt:7\",\"payload\":" + std::string(f.full_written) + ",\"type\":\"" +
                       std::string(f.type) + "\",\"v\":1}");
    // The minimal payloads pass too, except HELLO's, whose capabilities are not the pinned ones.
    EXPECT_EQ(accepted(event_frame(f.type, f.minimal)), f.type != "HELLO");
  }
}

TEST(EventChecks, EnvelopeRules) {
  // Index 0 is the HELLO fixture because the table lists it first. Its full payload carries the
  // pinned values, so every row here differs from it only in the envelope.
  const std::string hello = std::string(payload_fixtures()[0].full);
  struct Case {
    std::string frame;
    bool ok;
  };
  // The envelope may also be the array [v, id, type, payload]. Leading spaces and one trailing CR
  // or LF are tolerated. Refused are: a missing payload, a v that is not the integer 1 (2, 1.0 or
  // 0), an unknown key, a bad or empty id, a wrongly cased type name, a name outside the event
  // types, text after the object, an empty line and a byte that is not valid UTF-8.
  const Case cases[] = {
      {event_frame("HELLO", hello), true},
      {"[1,\"e-1\",\"HELLO\"," + hello + "]", true},
      {"  " + event_frame("HELLO", hello) + "\r", true},  // a CR left by the framing is white space
      {"[1,\"e-1\",\"HELLO\"]", false},
      {"{\"v\":2,\"id\":\"e\",\"type\":\"HELLO\",\"payload\":" + hello + "}", false},
      {"{\"v\":1.0,\"id\":\"e\",\"type\":\"HELLO\",\"payload\":" + hello + "}", false},
      {"{\"v\":0,\"id\":\"e\",\"type\":\"HELLO\",\"payload\":" + hello + "}", false},
      {"{\"v\":1,\"id\":\"e\",\"type\":\"HELLO\",\"payload\":" + hello + ",\"x\":1}", false},
      {event_frame("HELLO", hello, "_e"), false},
      {event_frame("HELLO", hello, ""), false},
      {event_frame("HELLO", hello, text_of(129, 'e')), false},
      {event_frame("HELLO", hello, text_of(128, 'e')), true},
      {event_frame("Hello", hello), false},
      {event_frame("SHUTDOWN", "{}"), false},
      {event_frame("", "{}"), false},
      {event_frame("HELLO", hello) + "\n", true},
      {event_frame("HELLO", hello) + "{}", false},
      {"", false},
      {"\xff", false},
  };
  // accepted also checks that each refusal carries the protocol code.
  for (const auto& c : cases) EXPECT_EQ(accepted(c.frame), c.ok) << c.frame;
}

// The payload checks through whole lines: the object check, the reader, the field checks.
TEST(EventChecks, PayloadRules) {
  // MAX_TEXT and OVER_TEXT sit exactly at and one past the event text limit. SAFE and UNSAFE are
  // the safe integer maximum and one more, written as JSON numbers.
  const std::string MAX_TEXT = text_of(MAX_EVENT_TEXT_BYTES);
  const std::string OVER_TEXT = text_of(MAX_EVENT_TEXT_BYTES + 1);
  const std::string SAFE = std::to_string(SAFE_INTEGER_MAX);
  const std::string UNSAFE = std::to_string(SAFE_INTEGER_MAX + 1);
  // Builds a THREAD_UPSERTED object with only its required keys. extra is spliced in before the
  // closing brace, so it must begin with a comma.
  auto thread = [](std::string id, std::string name, std::string extra = "") {
    return R"({"id":)" + q(id) + R"(,"kind":"direct","displayName":)" + q(name) +
           R"(,"unreadCount":0,"lastMessageAt":null)" + extra + "}";
  };
  // The body is quoted, but reply goes in as raw JSON. It defaults to the literal null, and a
  // string id must be passed already quoted, as in R"("m0")".
  auto message = [](std::string kind, std::string extra, std::string body = "", std::string reply = "null") {
    return R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":)" + q(kind) + R"(,"body":)" +
           q(body) + R"(,"sentAt":null,"delivery":"received","replyToId":)" + reply + extra + "}";
  };
  // Begins with a comma so that it can be passed as message()'s extra argument.
  const std::string MEDIA =
      R"(,"media":{"mimeType":"image/png","fileName":null,"sizeBytes":0,"width":640,"height":480,"durationSeconds":0})";
  // expires is raw JSON number text, so SAFE and UNSAFE go in unquoted.
  auto qr = [](std::string text, std::string expires, std::string extra = "") {
    return R"({"qr":)" + q(text) + R"(,"expiresAt":)" + expires + extra + "}";
  };
  auto error = [](std::string code, std::string extra = "") { return R"({"code":)" + q(code) + extra + "}"; };
  // version is raw, connector is quoted, and the web JS and browser versions are fixed at the
  // pinned values. Two rows therefore spell out the whole object to vary those.
  auto hello = [](std::string version, std::string connector, std::string capabilities) {
    return R"({"protocolVersion":)" + version + R"(,"connectorVersion":)" + q(connector) +
           R"(,"whatsappWebJsVersion":"1.34.7","browserVersion":"146.0.7680.31","capabilities":)" + capabilities + "}";
  };
  // Order counts: the reordered row below, with the same five names, is refused.
  const std::string PINNED_CAPS =
      R"(["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure"])";

  struct Case {
    const char* name;
    const char* type;
    std::string payload;
    bool ok;
  };
  // HELLO must match the pinned table exactly in version, every version string and the capability
  // list, which may have no missing, extra or repeated entries. No check compares counters with
  // each other: completed above estimated, or above total, passes. A media kind needs a non-null
  // media object, while any other kind, view_once included, must leave it absent. The array form
  // passes for HELLO and SYNC_PROGRESS but not for the STATE_CHANGED and THREAD_UPSERTED arrays
  // shown.
  const Case cases[] = {
      {"hello pinned", "HELLO", hello("1", "0.1.0", PINNED_CAPS), true},
      {"hello as an array", "HELLO", R"([1,"0.1.0","1.34.7","146.0.7680.31",)" + PINNED_CAPS + "]", true},
      {"hello protocol 2", "HELLO", hello("2", "0.1.0", PINNED_CAPS), false},
      {"hello connector 0.1.1", "HELLO", hello("1", "0.1.1", PINNED_CAPS), false},
      {"hello browser other", "HELLO",
       R"({"protocolVersion":1,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.7","browserVersion":"146.0.7680.32","capabilities":)" +
           PINNED_CAPS + "}",
       false},
      {"hello web js other", "HELLO",
       R"({"protocolVersion":1,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.8","browserVersion":"146.0.7680.31","capabilities":)" +
           PINNED_CAPS + "}",
       false},
      {"hello capabilities reordered", "HELLO",
       hello("1", "0.1.0", R"(["paged_sync","qr_pairing","live_message_deltas","ordered_send","profile_erasure"])"),
       false},
      {"hello capability missing", "HELLO",
       hello("1", "0.1.0", R"(["qr_pairing","paged_sync","live_message_deltas","ordered_send"])"), false},
      {"hello capability extra", "HELLO",
       hello("1", "0.1.0",
             R"(["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure","more"])"),
       false},
      {"hello capability repeated", "HELLO",
       hello("1", "0.1.0", R"(["qr_pairing","qr_pairing","live_message_deltas","ordered_send","profile_erasure"])"),
       false},

      {"state with reason", "STATE_CHANGED", R"({"state":"ready","reasonCode":"VL-WA-LOCAL-OFFLINE"})", true},
      {"state with null reason", "STATE_CHANGED", R"({"state":"ready","reasonCode":null})", false},
      {"state with lower-case reason", "STATE_CHANGED", R"({"state":"ready","reasonCode":"vl-wa-local-offline"})",
       false},
      {"state with padded reason", "STATE_CHANGED", R"({"state":"ready","reasonCode":"VL-WA-LOCAL-OFFLINE "})", false},
      {"state as an array", "STATE_CHANGED", R"(["ready"])", false},

      {"qr of the largest length", "QR_CHANGED", qr(text_of(MAX_QR_TEXT_BYTES), "1"), true},
      {"qr one byte longer", "QR_CHANGED", qr(text_of(MAX_QR_TEXT_BYTES + 1), "1"), false},
      {"empty qr", "QR_CHANGED", qr("", "1"), false},
      {"qr expiring at 0", "QR_CHANGED", qr("q", "0"), false},
      {"qr expiring at the safe maximum", "QR_CHANGED", qr("q", SAFE), true},
      {"qr expiring past it", "QR_CHANGED", qr("q", UNSAFE), false},
      {"qr sequence at the safe maximum", "QR_CHANGED", qr("q", "1", ",\"sequence\":" + SAFE), true},
      {"qr sequence past it", "QR_CHANGED", qr("q", "1", ",\"sequence\":" + UNSAFE), false},
      {"qr sequence null", "QR_CHANGED", qr("q", "1", ",\"sequence\":null"), false},

      {"sync at the safe maximum", "SYNC_PROGRESS",
       R"({"completedThreads":)" + SAFE + R"(,"estimatedThreads":)" + SAFE + R"(,"completedMessages":)" + SAFE +
           R"(,"estimatedMessages":)" + SAFE + R"(,"firstPageReady":true})",
       true},
      {"sync completed more than estimated", "SYNC_PROGRESS",
       R"({"completedThreads":9,"estimatedThreads":1,"completedMessages":9,"estimatedMessages":1,"firstPageReady":true})",
       true},
      {"sync as an array", "SYNC_PROGRESS", "[1,null,2,null,false]", true},
      {"sync completed past it", "SYNC_PROGRESS",
       R"({"completedThreads":)" + UNSAFE +
           R"(,"estimatedThreads":null,"completedMessages":0,"estimatedMessages":null,"firstPageReady":true})",
       false},
      {"sync estimate past it", "SYNC_PROGRESS",
       R"({"completedThreads":0,"estimatedThreads":null,"completedMessages":0,"estimatedMessages":)" + UNSAFE +
           R"(,"firstPageReady":true})",
       false},

      {"thread with an empty name", "THREAD_UPSERTED", thread("t", ""), true},
      {"thread with an empty id", "THREAD_UPSERTED", thread("", "n"), false},
      {"thread id of the largest length", "THREAD_UPSERTED", thread(MAX_TEXT, "n"), true},
      {"thread id one byte longer", "THREAD_UPSERTED", thread(OVER_TEXT, "n"), false},
      {"thread name one byte longer", "THREAD_UPSERTED", thread("t", OVER_TEXT), false},
      {"thread unread past it", "THREAD_UPSERTED",
       R"({"id":"t","kind":"direct","displayName":"","unreadCount":)" + UNSAFE + R"(,"lastMessageAt":null})", false},
      {"thread last message time past it", "THREAD_UPSERTED",
       R"({"id":"t","kind":"direct","displayName":"","unreadCount":0,"lastMessageAt":)" + UNSAFE + "}", false},
      {"thread empty last message id", "THREAD_UPSERTED", thread("t", "n", R"(,"lastMessageId":"")"), false},
      {"thread null archived", "THREAD_UPSERTED", thread("t", "n", R"(,"archived":null)"), false},
      {"thread as an array", "THREAD_UPSERTED", R"(["t","direct","n",0,null,null,null,null])", false},

      {"text message with an empty body", "MESSAGE_UPSERTED", message("text", ""), true},
      {"body of the largest length", "MESSAGE_UPSERTED", message("text", "", MAX_TEXT), true},
      {"body one byte longer", "MESSAGE_UPSERTED", message("text", "", OVER_TEXT), false},
      {"image without media", "MESSAGE_UPSERTED", message("image", ""), false},
      {"image with media", "MESSAGE_UPSERTED", message("image", MEDIA), true},
      {"document with media", "MESSAGE_UPSERTED", message("document", MEDIA), true},
      {"text with media", "MESSAGE_UPSERTED", message("text", MEDIA), false},
      {"revoked with media", "MESSAGE_UPSERTED", message("revoked", MEDIA), false},
      {"view once without media", "MESSAGE_UPSERTED", message("view_once", ""), true},
      {"image with null media", "MESSAGE_UPSERTED", message("image", R"(,"media":null)"), false},
      {"text with null media", "MESSAGE_UPSERTED", message("text", R"(,"media":null)"), false},
      {"sticker with width 0", "MESSAGE_UPSERTED",
       message(
           "sticker",
           R"(,"media":{"mimeType":null,"fileName":null,"sizeBytes":null,"width":0,"height":null,"durationSeconds":null})"),
       false},
      {"sticker with width null", "MESSAGE_UPSERTED",
       message(
           "sticker",
           R"(,"media":{"mimeType":null,"fileName":null,"sizeBytes":null,"width":null,"height":null,"durationSeconds":null})"),
       true},
      {"empty reply id", "MESSAGE_UPSERTED", message("text", "", "", R"("")"), false},
      {"reply id", "MESSAGE_UPSERTED", message("text", "", "", R"("m0")"), true},
      {"sent time past it", "MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"text","body":"","sentAt":)" + UNSAFE +
           R"(,"delivery":"received","replyToId":null})",
       false},
      {"empty sender", "MESSAGE_UPSERTED",
       R"({"id":"m","threadId":"t","senderId":"","direction":"inbound","kind":"text","body":"","sentAt":null,"delivery":"received","replyToId":null})",
       false},

      {"revoked", "MESSAGE_REVOKED", R"({"id":"m","threadId":"t","revokedAt":)" + SAFE + "}", true},
      {"revoked past it", "MESSAGE_REVOKED", R"({"id":"m","threadId":"t","revokedAt":)" + UNSAFE + "}", false},
      {"revoked empty thread", "MESSAGE_REVOKED", R"({"id":"m","threadId":""})", false},

      {"send status bad request id", "SEND_STATUS", R"({"clientRequestId":"-x","status":"sent"})", false},
      {"send status empty message id", "SEND_STATUS", R"({"clientRequestId":"x","status":"sent","messageId":""})",
       false},
      {"send status unknown code", "SEND_STATUS",
       R"({"clientRequestId":"x","status":"failed","errorCode":"VL-WA-LOCAL-NOPE"})", false},
      {"send status at past it", "SEND_STATUS", R"({"clientRequestId":"x","status":"sent","at":)" + UNSAFE + "}",
       false},
      {"send status null thread", "SEND_STATUS", R"({"clientRequestId":"x","status":"sent","threadId":null})", false},

      {"batch bad id", "BATCH_PROGRESS",
       R"({"batchId":"b 1","state":"sending","total":1,"completed":0,"sent":0,"failed":0,"cancelled":0})", false},
      {"batch completed more than total", "BATCH_PROGRESS",
       R"({"batchId":"b","state":"sending","total":1,"completed":5,"sent":5,"failed":0,"cancelled":0})", true},
      {"batch counter past it", "BATCH_PROGRESS",
       R"({"batchId":"b","state":"sending","total":1,"completed":0,"sent":0,"failed":0,"cancelled":)" + UNSAFE + "}",
       false},
      {"batch empty recipient", "BATCH_PROGRESS",
       R"({"batchId":"b","state":"sending","total":1,"completed":0,"sent":0,"failed":0,"cancelled":0,"currentRecipientId":""})",
       false},

      {"error action of the largest length", "CONNECTOR_ERROR",
       error("VL-WA-LOCAL-OFFLINE", ",\"recoveryAction\":" + q(text_of(MAX_RECOVERY_ACTION_BYTES))), true},
      {"error action one byte longer", "CONNECTOR_ERROR",
       error("VL-WA-LOCAL-OFFLINE", ",\"recoveryAction\":" + q(text_of(MAX_RECOVERY_ACTION_BYTES + 1))), false},
      {"error empty action", "CONNECTOR_ERROR", error("VL-WA-LOCAL-OFFLINE", R"(,"recoveryAction":"")"), false},
      {"error unknown code", "CONNECTOR_ERROR", error("VL-WA-LOCAL-SOMETHING"), false},
      {"error null fatal", "CONNECTOR_ERROR", error("VL-WA-LOCAL-OFFLINE", R"(,"fatal":null)"), false},
  };
  // Each row becomes a whole line with the default id "evt-1", so the envelope is valid and only
  // the payload decides.
  for (const auto& c : cases) EXPECT_EQ(accepted(event_frame(c.type, c.payload)), c.ok) << c.name;
}

TEST(EventChecks, PinnedHelloIsTheSharedTable) {
  // Built field by field from PINNED_CONNECTOR, so this test follows that table rather than the
  // fixture literals.
  HelloPayload hello{
      PINNED_CONNECTOR.protocol_version, std::string(PINNED_CONNECTOR.connector_version),
      std::string(PINNED_CONNECTOR.whatsapp_web_js_version), std::string(PINNED_CONNECTOR.browser_version),
      std::vector<std::string>(PINNED_CONNECTOR.capabilities.begin(), PINNED_CONNECTOR.capabilities.end())};
  EXPECT_TRUE(check_payload(hello));
  // Every single difference is refused.
  for (std::size_t i = 0; i < hello.capabilities.size(); ++i) {
    HelloPayload changed = hello;
    changed.capabilities[i] += "_";
    EXPECT_FALSE(check_payload(changed)) << i;
  }
  HelloPayload changed = hello;
  changed.connector_version += " ";
  EXPECT_FALSE(check_payload(changed));
}

}  // namespace
