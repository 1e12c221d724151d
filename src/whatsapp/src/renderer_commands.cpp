/*
 * Validates a page command and forwards it to the connector as one frame. check_renderer_command
 * reads the envelope and checks its version, id and object payload, then runs the per-type payload
 * checks. Only after all of that does it re-encode the envelope as a single object line, returned
 * with the id as a CheckedRendererCommand. Both forward functions take the lifecycle mutex before
 * the state mutex and check that the record takes frames before writing. forward_renderer_command
 * may wait for its locks and for the write; try_forward_renderer_command returns nullopt instead
 * of waiting.
 */
#include "renderer_commands.hpp"

#include "connector_input.hpp"
#include "event_checks.hpp"
#include "frames.hpp"
#include "vl/base/try.hpp"
#include "vl/json/writer.hpp"
#include "vl/whatsapp/limits.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace vl::whatsapp {
namespace {

// Every refusal in the payload and envelope checks goes out as this one code, so the page cannot
// tell which check failed.
std::unexpected<WhatsAppErrorCode> protocol() { return std::unexpected(WhatsAppErrorCode::protocol); }

// Counts bytes, not characters: an empty string is refused, and a string of exactly
// MAX_COMMAND_TEXT_BYTES passes.
bool text_in_bounds(std::string_view text) noexcept { return !text.empty() && text.size() <= MAX_COMMAND_TEXT_BYTES; }

// The payload checks of each type the page may send; the lifecycle and batch types, and any other,
// are refused.
CheckResult check_command_payload(std::string_view type, const json::Document& payload) {
  // These types take no arguments, so any member at all, even one whose value is null, makes the
  // payload a refusal.
  if (type == "REFRESH" || type == "LIST_THREADS") {
    // The empty object only.
    if (!payload.is_object() || !payload.members().empty()) return protocol();
    return {};
  }
  if (type == "GET_MESSAGES") {
    static constexpr std::array<std::string_view, 1> OPTIONAL = {"limit"};
    // A "limit" given as null is refused here, before the record is read.
    VL_TRY(check_optional_keys_not_null(payload, OPTIONAL));
    auto read = json::read_record<GetMessagesPayload>(payload);
    if (!read || !text_in_bounds(read->thread_id)) return protocol();
    // A present limit must lie in 1..MAX_GET_MESSAGES_LIMIT: 0 is refused and
    // MAX_GET_MESSAGES_LIMIT itself passes; an absent limit passes.
    if (read->limit && (*read->limit == 0 || *read->limit > MAX_GET_MESSAGES_LIMIT)) return protocol();
    return {};
  }
  if (type == "SEND_MESSAGE") {
    static constexpr std::array<std::string_view, 1> OPTIONAL = {"replyToId"};
    VL_TRY(check_optional_keys_not_null(payload, OPTIONAL));
    auto read = json::read_record<SendMessagePayload>(payload);
    if (!read || !text_in_bounds(read->thread_id) || !text_in_bounds(read->body)) return protocol();
    // replyToId may be absent, but when given it has the same 1..MAX_COMMAND_TEXT_BYTES bound as
    // the thread id and body.
    if (read->reply_to_id && !text_in_bounds(*read->reply_to_id)) return protocol();
    return {};
  }
  return protocol();
}

}  // namespace

std::expected<CheckedRendererCommand, WhatsAppErrorCode> check_renderer_command(const json::Document& command) {
  auto envelope = json::read_record<RendererCommandEnvelope>(command);
  if (!envelope) return protocol();
  // The payload must be an object whatever the type, so a non-object payload is refused before its
  // type is looked at.
  if (envelope->v != FRAME_VERSION || !is_valid_protocol_id(envelope->id) || !envelope->payload.is_object()) {
    return protocol();
  }
  // The payload check's own error is discarded and replaced by protocol; no frame bytes are built
  // until it passes.
  if (auto payload = check_command_payload(envelope->type, envelope->payload); !payload) return protocol();

  // The members in ascending order, as the connector's compact object has them.
  std::string frame;
  json::ObjectWriter object(frame);
  object.text("id", envelope->id)
      .value("payload", envelope->payload)
      .text("type", envelope->type)
      .unsigned_integer("v", envelope->v);
  // A failed finish is a protocol refusal; VL_TRY on the next line returns whatever error
  // end_ndjson_frame gives.
  if (!object.finish()) return protocol();
  VL_TRY(end_ndjson_frame(frame));
  // The id is moved out of the envelope only after the frame has been built from it.
  return CheckedRendererCommand{std::move(envelope->id), std::move(frame)};
}

std::expected<ConnectorCommandResult, WhatsAppErrorCode> forward_renderer_command(WhatsAppBridgeState& bridge,
                                                                                  CheckedRendererCommand command) {
  // The generation is obtained before the locks are taken here and checked again under them, so a
  // connector replaced in between is answered offline.
  const std::uint64_t generation = VL_TRY(detail::frame_taking_generation(bridge));

  auto& shared = bridge.shared();
  // Lifecycle before state, the same order as try_forward_renderer_command and
  // mark_connector_failed, so these calls cannot deadlock on each other.
  std::unique_lock lifecycle(shared.lifecycle_mutex);
  std::unique_lock state(shared.state_mutex);
  if (!shared.record.takes_frames(generation)) return std::unexpected(WhatsAppErrorCode::offline);
  // The locks and generation go to the writer; what comes back is the connector's input
  // descriptor, which must be returned on the next line.
  os::Fd written =
      VL_TRY(detail::write_connector_input(bridge, generation, lifecycle, state, std::move(command.frame)));
  VL_TRY(detail::put_back_connector_input(bridge, generation, lifecycle, std::move(written)));
  return ConnectorCommandResult{true, generation, std::move(command.id)};
}

std::optional<std::expected<ConnectorCommandResult, WhatsAppErrorCode>> try_forward_renderer_command(
    WhatsAppBridgeState& bridge, const CheckedRendererCommand& command) {
  auto& shared = bridge.shared();
  // With try_to_lock, a mutex held by any other thread ends the call with nullopt and nothing
  // changed; the caller then uses forward_renderer_command.
  std::unique_lock lifecycle(shared.lifecycle_mutex, std::try_to_lock);
  if (!lifecycle) return std::nullopt;
  std::unique_lock state(shared.state_mutex, std::try_to_lock);
  if (!state) return std::nullopt;
  if (!shared.record.takes_frames()) return std::unexpected(WhatsAppErrorCode::offline);
  // The frame is passed by reference, so the caller still has it for the waiting retry when this
  // returns false.
  if (!detail::write_connector_input_at_once(bridge, lifecycle, state, command.frame)) return std::nullopt;
  // The generation is read after the write and still under both locks, so it names the connector
  // that received the frame.
  return ConnectorCommandResult{true, shared.record.bridge_generation(), command.id};
}

}  // namespace vl::whatsapp
