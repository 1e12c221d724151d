#include "vl/whatsapp/commands.hpp"

#include "vl/whatsapp/clock.hpp"
#include "vl/whatsapp/data_dirs.hpp"

#include <mutex>

namespace vl::whatsapp {

WhatsAppStatus read_status(WhatsAppBridgeState& bridge, bool has_local_session, std::uint64_t now_millis) {
  auto& shared = bridge.shared();
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (record.current_qr &&
      (record.connector_state != ConnectorState::pairing || record.current_qr->expires_at <= now_millis)) {
    record.current_qr.reset();
    record.advance_state_revision();
    shared.state_cv.notify_all();
  }
  WhatsAppStatus status;
  status.bridge_generation = record.bridge_generation;
  status.last_event_sequence = record.last_event_sequence;
  status.process_state = record.process_state;
  status.connector_state = record.connector_state;
  status.handshake_complete = record.handshake_complete;
  status.has_local_session = has_local_session;
  if (record.last_error_code) status.last_error_code = *record.last_error_code;
  if (record.current_qr) status.current_qr = *record.current_qr;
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
