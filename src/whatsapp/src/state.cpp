#include "vl/whatsapp/state.hpp"

#include "vl/whatsapp/limits.hpp"

#include <unistd.h>

namespace vl::whatsapp {

void BridgeRecord::close_connector_stdin() noexcept {
  if (connector_stdin) ::close(*connector_stdin);
  connector_stdin.reset();
}

std::expected<std::uint64_t, WhatsAppErrorCode> start_generation(BridgeRecord& record, SteadyInstant now,
                                                                 std::chrono::milliseconds launch_time) {
  if (record.bridge_generation >= MAX_BRIDGE_GENERATION) return std::unexpected(WhatsAppErrorCode::protocol);
  // The launcher accepts a start only with no tree and no input left, so nothing owned is dropped
  // here; closing is still right should one remain.
  record.close_connector_stdin();
  BridgeRecord fresh;
  fresh.bridge_generation = record.bridge_generation + 1;
  fresh.process_state = ConnectorProcessState::starting;
  fresh.launch_in_progress = true;
  fresh.launch_deadline = now + launch_time;
  record = std::move(fresh);
  return record.bridge_generation;
}

std::expected<std::string, WhatsAppErrorCode> next_request_id(BridgeRecord& record) {
  if (record.request_counter >= MAX_REQUEST_COUNTER) return std::unexpected(WhatsAppErrorCode::protocol);
  ++record.request_counter;
  std::string id = "native_";
  id += std::to_string(record.bridge_generation);
  id += '_';
  id += std::to_string(record.request_counter);
  return id;
}

std::expected<void, WhatsAppErrorCode> restore_connector_stdin(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                               int fd) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (record.bridge_generation != generation || record.connector_stdin) {
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  record.connector_stdin = fd;
  shared.state_cv.notify_all();
  return {};
}

WhatsAppErrorCode mark_connector_failed(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                        WhatsAppErrorCode code) {
  auto& shared = bridge.shared();
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (record.bridge_generation != generation) return WhatsAppErrorCode::offline;
  if (record.pending_erase_generation && *record.pending_erase_generation != generation) {
    return WhatsAppErrorCode::store;
  }
  record.close_connector_stdin();
  // Releasing the tree closes the pipe ends it still holds; it signals and waits for nothing.
  record.process_tree.reset();
  record.handshake_complete = false;
  record.advance_state_revision();
  record.current_qr.reset();
  record.process_state = ConnectorProcessState::failed;
  record.connector_state = ConnectorState::disconnected;
  record.kill_sent = true;
  record.stop_forced = true;
  record.reader_outcome = ReaderOutcome::failed(code);
  record.last_error_code = std::string(wire_string(code));
  if (record.pending_erase_generation != generation) record.launch_data_root.reset();
  shared.state_cv.notify_all();
  return code;
}

void record_reader_outcome(WhatsAppBridgeState& bridge, std::uint64_t generation, ReaderOutcome outcome) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  if (shared.record.bridge_generation != generation) return;
  shared.record.reader_outcome = outcome;
  shared.state_cv.notify_all();
}

}  // namespace vl::whatsapp
