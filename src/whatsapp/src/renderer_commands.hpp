#pragma once
// The commands the page sends the connector (REFRESH, LIST_THREADS, GET_MESSAGES, SEND_MESSAGE):
// read and checked in full before anything is written, then forwarded as one compact JSON object
// on one line.
#include "connector_lifecycle.hpp"
#include "vl/json/record.hpp"
#include "vl/json/value.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/commands.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vl::whatsapp {

// The page's command: an object with exactly these keys, or the array [v, id, type, payload].
struct RendererCommandEnvelope {
  std::uint64_t v = 0;
  std::string id;
  std::string type;
  json::Document payload;
};
constexpr auto json_record(const RendererCommandEnvelope*) {
  using E = RendererCommandEnvelope;
  return json::describe<E>("RendererCommandEnvelope", json::field("v", &E::v), json::field("id", &E::id),
                           json::field("type", &E::type), json::field("payload", &E::payload));
}

struct GetMessagesPayload {
  std::string thread_id;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_record(const GetMessagesPayload*) {
  using P = GetMessagesPayload;
  return json::describe<P>("GetMessagesPayload", json::field("threadId", &P::thread_id),
                           json::field("limit", &P::limit));
}

struct SendMessagePayload {
  std::string thread_id;
  std::string body;
  std::optional<std::string> reply_to_id;
};
constexpr auto json_record(const SendMessagePayload*) {
  using P = SendMessagePayload;
  return json::describe<P>("SendMessagePayload", json::field("threadId", &P::thread_id), json::field("body", &P::body),
                           json::field("replyToId", &P::reply_to_id));
}

// Checks the page's `command` value: the envelope with `v` 1, a protocol id and an object payload;
// one of the four types with its payload record (REFRESH and LIST_THREADS: the empty object;
// GET_MESSAGES: a thread id of 1 to MAX_COMMAND_TEXT_BYTES and an optional limit of 1 to
// MAX_GET_MESSAGES_LIMIT; SEND_MESSAGE: a thread id and a body, and an optional reply id, each 1 to
// MAX_COMMAND_TEXT_BYTES); the frame 1 to MAX_FRAME_BYTES bytes before its line feed. An optional
// key given as null is refused. Every refusal is the protocol code.
//
// The frame is the checked envelope written once, as an object, whichever form the page used: the
// connector reads one object per line, and an object command comes out as the same bytes it
// re-encodes to. Its compact text is the page's own (an object) or longer (the array, without its
// keys), so the frame's bound bounds the page's compact text too.
std::expected<CheckedRendererCommand, WhatsAppErrorCode> check_renderer_command(const json::Document& command);

// Writes the checked command to the running connector whose HELLO was accepted, through the
// connector's writer (connector_input.hpp), waiting for room in its pipe within the frame-write
// time. Refused with nothing written: no running connector with its handshake, now or when the
// write begins (offline). A failed or late write, or an input that cannot be put back, fails the
// connector with that code and answers it.
std::expected<ConnectorCommandResult, WhatsAppErrorCode> forward_renderer_command(WhatsAppBridgeState& bridge,
                                                                                  CheckedRendererCommand command);

// The same from a thread that must not wait (the main thread), for what it can finish there: the
// offline answer of a connector that takes no frames, with nothing written; or the frame written
// whole at once by the writer's write that never waits. Nothing (nothing written, nothing changed)
// when anything would have to wait: forward_renderer_command then does the whole call, with its
// deadline and its failures.
std::optional<std::expected<ConnectorCommandResult, WhatsAppErrorCode>> try_forward_renderer_command(
    WhatsAppBridgeState& bridge, const CheckedRendererCommand& command);

}  // namespace vl::whatsapp
