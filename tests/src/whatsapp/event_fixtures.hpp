/*
 * Provides one valid sample payload for each connector event type, which the event checks test
 * reads through payload_fixtures(). Each fixture carries the same values as an object and as an
 * array, the writer's compact output with keys ascending, a minimal object holding only the
 * required keys, and that minimal object as written. It also lists which keys may be absent and
 * which must be present but may be null, so a test can compare these lists with the checks' own.
 * event_frame wraps any payload in a version 1 envelope so that it can be read as a whole event
 * line.
 */
#pragma once
// One valid payload of each connector event type, as the connector may send it and as the page
// must receive it, with the presence of each key. Shared by the record and the check tests.
#include <string>
#include <string_view>
#include <vector>

namespace vl::whatsapp::test {

// Every member is a string_view over a string literal, so the fixture data lives for the whole
// program and is never copied.
struct PayloadFixture {
  // The event's wire name, such as "HELLO", which is also the type put into the envelope.
  std::string_view type;
  // Every key, optional ones included, in field order.
  std::string_view full;
  // The same values as the array of every field in field order.
  std::string_view array;
  // `full` as the writer gives it back: compact, keys ascending.
  std::string_view full_written;
  // Only the keys that must be there (HELLO: an empty capability list, which reads but is not the
  // pinned list).
  std::string_view minimal;
  // The minimal payload as the writer gives it back: compact, keys ascending, with nulls on
  // nullable keys kept. For example, SYNC_PROGRESS still writes "estimatedThreads":null.
  std::string_view minimal_written;
  // Keys that may be absent (optional) and keys that must be present but may be null.
  std::vector<std::string_view> optional_keys;
  // For SYNC_PROGRESS these are estimatedThreads and estimatedMessages. Both appear as null in its
  // minimal payload, because the key may not be left out.
  std::vector<std::string_view> nullable_keys;
};

// The table is a function-local static, built once on the first call and then returned by
// reference. Its order matters because the checks test takes element 0 as HELLO.
inline const std::vector<PayloadFixture>& payload_fixtures() {
  static const std::vector<PayloadFixture> fixtures = {
      {"HELLO",
       R"({"protocolVersion":1,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.7","browserVersion":"146.0.7680.31","capabilities":["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure"]})",
       R"([1,"0.1.0","1.34.7","146.0.7680.31",["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure"]])",
       R"({"browserVersion":"146.0.7680.31","capabilities":["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure"],"connectorVersion":"0.1.0","protocolVersion":1,"whatsappWebJsVersion":"1.34.7"})",
       R"({"capabilities":[],"protocolVersion":1,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.7","browserVersion":"146.0.7680.31"})",
       R"({"browserVersion":"146.0.7680.31","capabilities":[],"connectorVersion":"0.1.0","protocolVersion":1,"whatsappWebJsVersion":"1.34.7"})",
       {},
       {}},
      {"STATE_CHANGED",
       R"({"state":"needs_relink","reasonCode":"VL-WA-LOCAL-RELINK"})",
       R"(["needs_relink","VL-WA-LOCAL-RELINK"])",
       R"({"reasonCode":"VL-WA-LOCAL-RELINK","state":"needs_relink"})",
       R"({"state":"ready"})",
       R"({"state":"ready"})",
       {"reasonCode"},
       {}},
      {"QR_CHANGED",
       R"({"qr":"2@abc,def==","expiresAt":1700000060000,"sequence":3})",
       R"(["2@abc,def==",1700000060000,3])",
       R"({"expiresAt":1700000060000,"qr":"2@abc,def==","sequence":3})",
       R"({"qr":"q","expiresAt":1})",
       R"({"expiresAt":1,"qr":"q"})",
       {"sequence"},
       {}},
      {"SYNC_PROGRESS",
       R"({"completedThreads":2,"estimatedThreads":5,"completedMessages":30,"estimatedMessages":40,"firstPageReady":true})",
       R"([2,5,30,40,true])",
       R"({"completedMessages":30,"completedThreads":2,"estimatedMessages":40,"estimatedThreads":5,"firstPageReady":true})",
       R"({"completedThreads":0,"estimatedThreads":null,"completedMessages":0,"estimatedMessages":null,"firstPageReady":false})",
       R"({"completedMessages":0,"completedThreads":0,"estimatedMessages":null,"estimatedThreads":null,"firstPageReady":false})",
       {},
       {"estimatedThreads", "estimatedMessages"}},
      {"THREAD_UPSERTED",
       R"({"id":"t1","kind":"group","displayName":"Team \u00e9","unreadCount":4,"lastMessageAt":1700000000000,"lastMessageId":"m9","archived":false,"muted":true})",
       R"(["t1","group","Team \u00e9",4,1700000000000,"m9",false,true])",
       "{\"archived\":false,\"displayName\":\"Team "
       "\xc3\xa9\",\"id\":\"t1\",\"kind\":\"group\",\"lastMessageAt\":1700000000000,"
       "\"lastMessageId\":\"m9\",\"muted\":true,\"unreadCount\":4}",
       R"({"id":"t1","kind":"direct","displayName":"","unreadCount":0,"lastMessageAt":null})",
       R"({"displayName":"","id":"t1","kind":"direct","lastMessageAt":null,"unreadCount":0})",
       {"lastMessageId", "archived", "muted"},
       {"lastMessageAt"}},
      {"MESSAGE_UPSERTED",
       R"({"id":"m1","threadId":"t1","senderId":"s1","direction":"outbound","kind":"image","body":"","sentAt":1700000000001,"delivery":"read","replyToId":"m0","media":{"mimeType":"image/png","fileName":"a.png","sizeBytes":2048,"width":640,"height":480,"durationSeconds":0}})",
       R"(["m1","t1","s1","outbound","image","",1700000000001,"read","m0",["image/png","a.png",2048,640,480,0]])",
       R"({"body":"","delivery":"read","direction":"outbound","id":"m1","kind":"image","media":{"durationSeconds":0,"fileName":"a.png","height":480,"mimeType":"image/png","sizeBytes":2048,"width":640},"replyToId":"m0","senderId":"s1","sentAt":1700000000001,"threadId":"t1"})",
       R"({"id":"m1","threadId":"t1","senderId":"s1","direction":"inbound","kind":"text","body":"hi","sentAt":null,"delivery":"received","replyToId":null})",
       R"({"body":"hi","delivery":"received","direction":"inbound","id":"m1","kind":"text","replyToId":null,"senderId":"s1","sentAt":null,"threadId":"t1"})",
       {"media"},
       {"sentAt", "replyToId"}},
      {"MESSAGE_REVOKED",
       R"({"id":"m1","threadId":"t1","revokedAt":5})",
       R"(["m1","t1",5])",
       R"({"id":"m1","revokedAt":5,"threadId":"t1"})",
       R"({"id":"m1","threadId":"t1"})",
       R"({"id":"m1","threadId":"t1"})",
       {"revokedAt"},
       {}},
      {"SEND_STATUS",
       R"({"clientRequestId":"page-3","status":"failed","threadId":"t1","messageId":"m2","at":7,"errorCode":"VL-WA-LOCAL-OFFLINE"})",
       R"(["page-3","failed","t1","m2",7,"VL-WA-LOCAL-OFFLINE"])",
       R"({"at":7,"clientRequestId":"page-3","errorCode":"VL-WA-LOCAL-OFFLINE","messageId":"m2","status":"failed","threadId":"t1"})",
       R"({"clientRequestId":"page-3","status":"queued"})",
       R"({"clientRequestId":"page-3","status":"queued"})",
       {"threadId", "messageId", "at", "errorCode"},
       {}},
      {"BATCH_PROGRESS",
       R"({"batchId":"b1","state":"paused","total":10,"completed":4,"sent":3,"failed":1,"cancelled":0,"currentRecipientId":"r5"})",
       R"(["b1","paused",10,4,3,1,0,"r5"])",
       R"({"batchId":"b1","cancelled":0,"completed":4,"currentRecipientId":"r5","failed":1,"sent":3,"state":"paused","total":10})",
       R"({"batchId":"b1","state":"completed","total":0,"completed":0,"sent":0,"failed":0,"cancelled":0})",
       R"({"batchId":"b1","cancelled":0,"completed":0,"failed":0,"sent":0,"state":"completed","total":0})",
       {"currentRecipientId"},
       {}},
      {"CONNECTOR_ERROR",
       R"({"code":"VL-WA-LOCAL-AUTH-REJECTED","recoveryAction":"relink","fatal":true})",
       R"(["VL-WA-LOCAL-AUTH-REJECTED","relink",true])",
       R"({"code":"VL-WA-LOCAL-AUTH-REJECTED","fatal":true,"recoveryAction":"relink"})",
       R"({"code":"VL-WA-LOCAL-QR-EXPIRED"})",
       R"({"code":"VL-WA-LOCAL-QR-EXPIRED"})",
       {"recoveryAction", "fatal"},
       {}},
  };
  // The caller holds a reference to the same static vector on every call.
  return fixtures;
}

// A whole event line around a payload.
inline std::string event_frame(std::string_view type, std::string_view payload, std::string_view id = "evt-1") {
  // id, type and payload are inserted raw with no escaping. Tests can therefore frame deliberately
  // bad ids, types or payload text, and the payload must already be JSON. The keys come in the
  // order v, id, type, payload.
  return "{\"v\":1,\"id\":\"" + std::string(id) + "\",\"type\":\"" + std::string(type) +
         "\",\"payload\":" + std::string(payload) + "}";
}

}  // namespace vl::whatsapp::test
