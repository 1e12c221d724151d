#include "command_bodies.hpp"

#include "clock.hpp"
#include "connector_input.hpp"
#include "erase.hpp"
#include "renderer_commands.hpp"
#include "vl/base/try.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/run_blocking.hpp"
#include "vl/whatsapp/data_dirs.hpp"

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vl::whatsapp {
namespace {

fw::Answer code_answer(WhatsAppErrorCode code) { return fw::answer_error_text(wire_string(code)); }

// The answer of an awaited body: its record, its code, or the internal failure for a lost body.
template <class R>
fw::Answer answer_of(std::optional<std::expected<R, WhatsAppErrorCode>> outcome) {
  if (!outcome) return code_answer(WhatsAppErrorCode::upstream);
  if (!*outcome) return code_answer(outcome->error());
  std::string out;
  // The records hold numbers and checked ids only, so writing cannot fail; should it, the answer
  // is still a code rather than a broken value.
  if (!json::write_record(out, **outcome)) return code_answer(WhatsAppErrorCode::upstream);
  return fw::answer_value(std::move(out));
}

// Runs `body` on the blocking pool and waits for it.
template <class F>
fw::Answer run_body(fw::Runtime& runtime, F&& body) {
  return answer_of(fw::run_blocking(runtime, std::forward<F>(body)));
}

// Runs `body` on the command's own task, for a body whose every wait is bounded (a lock held at
// most through another frame's write, a frame write of at most its deadline, a failed
// connector's stop): a worker may block that long, and the hop to the blocking pool and back would
// cost the command more than its write. A body that throws is answered as a lost one is.
template <class F>
fw::Answer run_body_here(F&& body) {
  using Outcome = std::invoke_result_t<F&>;
  std::optional<Outcome> outcome;
  try {
    outcome.emplace(body());
  } catch (...) {
    // Left without an outcome: answered as a lost body.
  }
  return answer_of(std::move(outcome));
}

}  // namespace

std::expected<ConnectorCommandResult, WhatsAppErrorCode> start_connector_with_session(WhatsAppBridgeState& bridge,
                                                                                      const LaunchSetting& setting) {
  if (!setting.app_data_dir) return std::unexpected(WhatsAppErrorCode::store);
  if (!VL_TRY(has_local_session(*setting.app_data_dir))) return std::unexpected(WhatsAppErrorCode::relink);
  const std::uint64_t generation = VL_TRY(ensure_connector_started(bridge, setting));
  return send_lifecycle_command(bridge, generation, LifecycleCommand::start);
}

std::expected<ConnectorCommandResult, WhatsAppErrorCode> begin_connector_pairing(WhatsAppBridgeState& bridge,
                                                                                 const LaunchSetting& setting) {
  const std::uint64_t generation = VL_TRY(ensure_connector_started(bridge, setting));
  return send_lifecycle_command(bridge, generation, LifecycleCommand::begin_pairing);
}

std::expected<ConnectorStopResult, WhatsAppErrorCode> shutdown_connector(WhatsAppBridgeState& bridge) {
  const std::uint64_t generation = VL_TRY(detail::frame_taking_generation(bridge));
  VL_TRY(send_lifecycle_frames(bridge, generation, SHUTDOWN_FRAMES));
  const bool forced = VL_TRY(stop_connector(bridge, generation, bridge.shared().times.page_stop_grace));
  return ConnectorStopResult{generation, !forced, false};
}

// The rows' caller rule has already answered every window but the main one.
fw::Answer whatsapp_start(fw::CallerWindow /*caller*/, fw::App& app, WhatsAppBridgeState& bridge) {
  return run_body(app.runtime(), [bridge, setting = launch_setting_of(app)]() mutable {
    return start_connector_with_session(bridge, setting);
  });
}

fw::Answer whatsapp_begin_pairing(fw::CallerWindow /*caller*/, fw::App& app, WhatsAppBridgeState& bridge) {
  return run_body(app.runtime(), [bridge, setting = launch_setting_of(app)]() mutable {
    return begin_connector_pairing(bridge, setting);
  });
}

std::expected<CheckedRendererCommand, std::string> RendererCommandArgument::extract(fw::Extraction& x) {
  const json::Document command = VL_TRY(fw::AnyJson<"command">::extract(x));
  try {
    auto checked = check_renderer_command(command);
    if (!checked) return std::unexpected(std::string(wire_string(checked.error())));
    return std::move(*checked);
  } catch (...) {
    // A check that throws (its allocations) is answered as a lost body is.
    return std::unexpected(std::string(wire_string(WhatsAppErrorCode::upstream)));
  }
}

std::optional<fw::Answer> whatsapp_send_command_now(const fw::CallerWindow& /*caller*/, WhatsAppBridgeState& bridge,
                                                    const CheckedRendererCommand& command) {
  auto sent = try_forward_renderer_command(bridge, command);
  if (!sent) return std::nullopt;
  return answer_of(std::move(sent));
}

fw::Answer whatsapp_send_command(fw::CallerWindow /*caller*/, WhatsAppBridgeState& bridge,
                                 CheckedRendererCommand command) {
  return run_body_here([&bridge, &command] { return forward_renderer_command(bridge, std::move(command)); });
}

fw::Answer whatsapp_shutdown(fw::CallerWindow /*caller*/, WhatsAppBridgeState& bridge, fw::Runtime& runtime) {
  return run_body(runtime, [bridge]() mutable { return shutdown_connector(bridge); });
}

fw::Answer whatsapp_disconnect_and_erase(fw::CallerWindow /*caller*/, fw::App& app, WhatsAppBridgeState& bridge) {
  return run_body(app.runtime(), [bridge, setting = launch_setting_of(app)]() mutable {
    return disconnect_and_erase_connector(bridge, setting);
  });
}

WhatsAppStatus read_status(WhatsAppBridgeState& bridge, bool has_local_session, std::uint64_t now_millis) {
  auto& shared = bridge.shared();
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (record.drop_stale_qr(now_millis)) shared.state_cv.notify_all();
  WhatsAppStatus status;
  status.bridge_generation = record.bridge_generation();
  status.last_event_sequence = record.last_event_sequence();
  status.process_state = record.process_state();
  status.connector_state = record.connector_state();
  status.handshake_complete = record.handshake_complete();
  status.has_local_session = has_local_session;
  if (record.last_error_code()) status.last_error_code = *record.last_error_code();
  if (record.current_qr()) status.current_qr = *record.current_qr();
  return status;
}

fw::Answer whatsapp_status(fw::CallerWindow /*caller*/, fw::App& app, WhatsAppBridgeState& bridge) {
  // The row's caller rule has already answered every window but the main one.
  auto session = has_local_session(app);
  if (!session) return fw::answer_error_text(wire_string(session.error()));
  const WhatsAppStatus status = read_status(bridge, *session, now_epoch_millis());
  std::string out;
  // Every text here is a wire string or the connector's checked QR text, so writing cannot fail;
  // should it, the answer is still a code rather than a broken value.
  if (!json::write_record(out, status)) return fw::answer_error_text(wire_string(WhatsAppErrorCode::upstream));
  return fw::answer_value(std::move(out));
}

}  // namespace vl::whatsapp
