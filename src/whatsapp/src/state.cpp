/*
 * Keeps the bookkeeping of one connector launch in BridgeRecord: its generation, process state,
 * input descriptor, QR code, stop and erase state. A launch begins by replacing the whole record
 * with a fresh one under the next generation. Most later calls compare the generation they were
 * given with the current one and answer offline once it has moved on. QR changes advance a state
 * revision, which stamps each stored QR. Three free functions at the end take the shared bridge's
 * locks themselves, lifecycle before state where both are taken, and notify state_cv after the
 * record changes.
 */
#include "vl/whatsapp/state.hpp"

#include "vl/base/try.hpp"
#include "vl/whatsapp/limits.hpp"

#include <utility>

namespace vl::whatsapp {

// ---------------------------------------------------------------------------------------------
// Reads

std::optional<int> BridgeRecord::connector_stdin() const noexcept {
  if (!m_connector_stdin.valid()) return std::nullopt;
  return m_connector_stdin.get();
}

// Current only for this generation while starting, with no stop requested and strictly before the
// deadline; now equal to the deadline already counts as late.
bool BridgeRecord::launch_current(std::uint64_t generation, SteadyInstant now) const noexcept {
  return m_bridge_generation == generation && m_process_state == ConnectorProcessState::starting && !m_stop_requested &&
         m_launch_deadline && now < *m_launch_deadline;
}

WhatsAppErrorCode BridgeRecord::launch_refusal(std::uint64_t generation, SteadyInstant now) const noexcept {
  // Only a passed deadline of the same generation is no_runtime; a changed generation, a stop or a
  // state other than starting is offline.
  if (m_bridge_generation == generation && m_launch_deadline && now >= *m_launch_deadline) {
    return WhatsAppErrorCode::no_runtime;
  }
  return WhatsAppErrorCode::offline;
}

std::optional<StopOutcome> BridgeRecord::finished_stop() const {
  // An unset m_stop_forced means the stop has not finished. Once it is set, a failed reader turns
  // the outcome into the reader's code; otherwise the forced flag itself is the outcome.
  if (!m_stop_forced) return std::nullopt;
  if (m_reader_outcome.is_failed()) return std::unexpected(m_reader_outcome.code);
  return *m_stop_forced;
}

// ---------------------------------------------------------------------------------------------
// The primitives every transition is made of

void BridgeRecord::advance_state_revision() noexcept {
  ++m_state_revision;
  // Skips 0 on wrap-around, so no stamped revision is ever 0.
  if (m_state_revision == 0) m_state_revision = 1;
}

void BridgeRecord::clear_qr() noexcept {
  // Advances the revision even when no QR was stored.
  advance_state_revision();
  m_current_qr.reset();
}

// Shared end of a run: closes the input, forgets the handshake and drops the QR, but leaves the
// process state to the caller.
void BridgeRecord::wind_down() noexcept {
  close_connector_stdin();
  m_handshake_complete = false;
  clear_qr();
}

void BridgeRecord::enter_failed(WhatsAppErrorCode code) {
  m_process_state = ConnectorProcessState::failed;
  // Stores the code's wire text, because m_last_error_code also holds codes the connector reports
  // as text.
  m_last_error_code = std::string(wire_string(code));
}

void BridgeRecord::enter_stopping() noexcept {
  m_process_state = ConnectorProcessState::stopping;
  clear_qr();
}

// ---------------------------------------------------------------------------------------------
// Starting

std::expected<std::uint64_t, WhatsAppErrorCode> BridgeRecord::start_generation(SteadyInstant now,
                                                                               std::chrono::milliseconds launch_time) {
  // Refused before anything changes, so the generation never passes MAX_BRIDGE_GENERATION and the
  // increment cannot overflow.
  if (m_bridge_generation >= MAX_BRIDGE_GENERATION) return std::unexpected(WhatsAppErrorCode::protocol);
  // The launcher accepts a start only with no tree and no input left, so nothing owned is dropped
  // here; should one remain, the fresh record closes it.
  BridgeRecord fresh;
  // Assigning a fresh record resets every other field to its default: generation 4 becomes 5, in
  // the starting state, with a deadline of now + launch_time.
  fresh.m_bridge_generation = m_bridge_generation + 1;
  fresh.m_process_state = ConnectorProcessState::starting;
  fresh.m_launch_in_progress = true;
  fresh.m_launch_deadline = now + launch_time;
  *this = std::move(fresh);
  return m_bridge_generation;
}

void BridgeRecord::keep_launch_data_root(SharedDataRoot root, std::uint64_t generation) {
  // Tagged with the generation, so erase_data_root hands the root out only for the launch that
  // kept it.
  m_launch_data_root = std::pair(std::move(root), generation);
}

// Marks the child as launched: the launch deadline gives way to the hello deadline, and the reader
// starts as running.
void BridgeRecord::register_child(std::optional<OwnedProcessTree> tree, os::Fd input, SteadyInstant hello_deadline) {
  m_process_tree = std::move(tree);
  m_connector_stdin = std::move(input);
  m_launch_in_progress = false;
  m_reader_outcome = ReaderOutcome::running();
  m_hello_deadline = hello_deadline;
  m_launch_deadline.reset();
}

// Unlike record_failure, this enters failed directly and requests no stop.
void BridgeRecord::fail_launch(WhatsAppErrorCode code) {
  m_handshake_complete = false;
  m_launch_in_progress = false;
  clear_qr();
  enter_failed(code);
}

void BridgeRecord::hand_over_child(OwnedProcessTree tree) {
  m_process_tree = std::move(tree);
  m_launch_in_progress = false;
}

// Only a failed last termination leaves the record failed with upstream; otherwise the process
// state stays as it was.
void BridgeRecord::end_child_abort(bool last_termination_failed) {
  m_launch_in_progress = false;
  if (last_termination_failed) fail_stuck_tree();
}

void BridgeRecord::fail_stuck_tree() { enter_failed(WhatsAppErrorCode::upstream); }

// Requests the stop and enters stopping without setting any failure code.
void BridgeRecord::give_up_launch() {
  m_stop_requested = true;
  m_handshake_complete = false;
  enter_stopping();
}

// ---------------------------------------------------------------------------------------------
// Frames

std::expected<std::string, WhatsAppErrorCode> BridgeRecord::next_request_id() {
  // Refused at MAX_REQUEST_COUNTER so the counter never wraps; for example, generation 3 with the
  // counter at 4 yields "native_3_5".
  if (m_request_counter >= MAX_REQUEST_COUNTER) return std::unexpected(WhatsAppErrorCode::protocol);
  ++m_request_counter;
  std::string id = "native_";
  id += std::to_string(m_bridge_generation);
  id += '_';
  id += std::to_string(m_request_counter);
  return id;
}

os::Fd BridgeRecord::take_connector_stdin() noexcept {
  // Ownership passes to the caller, who hands the descriptor back through restore_connector_stdin.
  os::Fd taken = std::move(m_connector_stdin);
  return taken;
}

std::expected<void, WhatsAppErrorCode> BridgeRecord::restore_connector_stdin(std::uint64_t generation, os::Fd& input) {
  // Refused when the generation moved on or an input is already in place; `input` is then left
  // untouched with the caller.
  if (m_bridge_generation != generation || m_connector_stdin.valid()) {
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  m_connector_stdin = std::move(input);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Events

void BridgeRecord::accept_hello() noexcept {
  // Only sets running; the hello deadline is cleared separately, by mark_delivered.
  m_handshake_complete = true;
  m_process_state = ConnectorProcessState::running;
}

void BridgeRecord::apply_connector_state(ConnectorState state, std::optional<std::string> reason) {
  m_connector_state = state;
  // Any state other than pairing drops the QR; the reason replaces the last error, and nullopt
  // clears it.
  if (state != ConnectorState::pairing) clear_qr();
  m_last_error_code = std::move(reason);
}

std::optional<std::uint64_t> BridgeRecord::store_qr(std::string qr, std::uint64_t expires_at, std::uint64_t now_millis,
                                                    std::uint64_t sequence) {
  // The revision advances before the expiry test, so even a QR expired on arrival changes it.
  // Expiry is inclusive: expires_at 1000 with now 1000 stores nothing.
  advance_state_revision();
  if (expires_at <= now_millis) {
    clear_qr();  // expired on arrival
    return std::nullopt;
  }
  // Stamped with the revision it was stored at, so expire_qr from a timer for an older QR cannot
  // drop a newer one.
  m_current_qr = CurrentQr{std::move(qr), expires_at, sequence, m_state_revision};
  return m_state_revision;
}

void BridgeRecord::note_connector_error(std::string code) {
  // Compared before `code` is moved into the record.
  const bool qr_expired = code == wire_string(WhatsAppErrorCode::qr_expired);
  m_last_error_code = std::move(code);
  if (qr_expired) clear_qr();
}

void BridgeRecord::mark_delivered(std::uint64_t sequence, bool hello) noexcept {
  m_last_event_sequence = sequence;
  // Only a delivered hello ends the hello deadline.
  if (hello) m_hello_deadline.reset();
}

// Enters failed even while a tree is present, unlike record_failure, which goes to stopping when a
// tree exists.
void BridgeRecord::fail_undelivered() {
  wind_down();
  m_stop_requested = true;
  enter_failed(WhatsAppErrorCode::upstream);
}

bool BridgeRecord::expire_qr(std::uint64_t stored_revision) {
  // False when the QR was replaced or cleared since the caller saw stored_revision.
  if (!m_current_qr || m_current_qr->state_revision != stored_revision) return false;
  clear_qr();
  return true;
}

bool BridgeRecord::drop_stale_qr(std::uint64_t now_millis) {
  // A QR is kept only while pairing and unexpired; expires_at equal to now_millis counts as stale.
  if (!m_current_qr || (m_connector_state == ConnectorState::pairing && m_current_qr->expires_at > now_millis)) {
    return false;
  }
  clear_qr();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Failures and stops

void BridgeRecord::record_failure(WhatsAppErrorCode code) {
  wind_down();
  m_stop_requested = true;
  // A failed state is kept. Otherwise a live tree means stopping, so the tree is still collected,
  // and no tree means failed at once.
  if (m_process_state != ConnectorProcessState::failed) {
    m_process_state = m_process_tree ? ConnectorProcessState::stopping : ConnectorProcessState::failed;
  }
  m_last_error_code = std::string(wire_string(code));
}

void BridgeRecord::settle_failure(WhatsAppErrorCode code) {
  // Unlike record_failure, this neither closes the input nor requests a stop.
  m_handshake_complete = false;
  enter_failed(code);
}

std::expected<void, WhatsAppErrorCode> BridgeRecord::mark_stopping(std::uint64_t generation) {
  // Only a starting or running connector of this generation can begin a stop; stopped, failed or
  // stopping answer offline.
  if (m_bridge_generation != generation ||
      (m_process_state != ConnectorProcessState::starting && m_process_state != ConnectorProcessState::running)) {
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  enter_stopping();
  // Clears the previous stop's outcome and kill bookkeeping, so commit_stop judges this stop
  // alone.
  m_stop_forced.reset();
  m_kill_sent = false;
  m_kill_deadline.reset();
  return {};
}

void BridgeRecord::stop_for_exit() {
  switch (m_process_state) {
    case ConnectorProcessState::starting:
    // Cannot refuse here: it is given the current generation, and the state was just checked.
    // Every branch ends in stopping, and the input is closed in each.
    case ConnectorProcessState::running: (void)mark_stopping(m_bridge_generation); break;
    case ConnectorProcessState::stopped:
    case ConnectorProcessState::failed: enter_stopping(); break;
    case ConnectorProcessState::stopping: break;
  }
  close_connector_stdin();
}

WhatsAppErrorCode BridgeRecord::fail_stop(std::uint64_t generation, WhatsAppErrorCode code) {
  if (m_bridge_generation != generation) return WhatsAppErrorCode::offline;
  // While another generation's erase is pending, nothing changes and the answer is store.
  if (m_pending_erase_generation && *m_pending_erase_generation != generation) return WhatsAppErrorCode::store;
  wind_down();
  // Releasing the tree closes the pipe ends it still holds; it signals and waits for nothing.
  m_process_tree.reset();
  enter_failed(code);
  m_connector_state = ConnectorState::disconnected;
  m_kill_sent = true;
  // A forced stop with a failed reader, so finished_stop reports `code` from now on.
  m_stop_forced = true;
  m_reader_outcome = ReaderOutcome::failed(code);
  // The data root is kept only when this generation's erase is pending; an unset pending value
  // also compares unequal.
  if (m_pending_erase_generation != generation) m_launch_data_root.reset();
  return code;
}

std::expected<bool, WhatsAppErrorCode> BridgeRecord::observe_tree_exit(SteadyInstant reader_end_deadline) {
  // No tree to wait on is upstream, as is a failed wait; a tree still running records nothing and
  // answers false.
  if (!m_process_tree) return std::unexpected(WhatsAppErrorCode::upstream);
  auto status = try_wait_tree(*m_process_tree);
  if (!status) return std::unexpected(WhatsAppErrorCode::upstream);
  if (!*status) return false;
  m_exit_observed = true;
  m_exit_succeeded = wait_status_succeeded(**status);
  // The observed exit starts the reader's own deadline to finish.
  m_reader_end_deadline = reader_end_deadline;
  return true;
}

std::expected<void, WhatsAppErrorCode> BridgeRecord::kill_tree(std::chrono::milliseconds kill_wait) {
  if (!m_process_tree) return std::unexpected(WhatsAppErrorCode::upstream);
  auto signalled = kill_process_group(*m_process_tree);
  if (!signalled) return std::unexpected(WhatsAppErrorCode::upstream);
  m_kill_sent = *signalled;
  // Nothing signalled: the next look finds the tree gone, or signals again.
  if (*signalled) {
    // Reads the steady clock itself, rather than taking a time from the caller.
    m_kill_deadline = std::chrono::steady_clock::now() + kill_wait;
  } else {
    m_kill_deadline.reset();
  }
  return {};
}

StopOutcome BridgeRecord::commit_stop(std::uint64_t generation) {
  // The checks run in order: generation, another generation's erase, an already finished stop,
  // then observed exit, a clean reader end and exit_accounted. Anything not yet ended answers
  // upstream.
  if (m_bridge_generation != generation) return std::unexpected(WhatsAppErrorCode::offline);
  if (m_pending_erase_generation && *m_pending_erase_generation != generation) {
    return std::unexpected(WhatsAppErrorCode::store);
  }
  if (auto finished = finished_stop()) return *finished;
  const bool ended = m_exit_observed && m_reader_outcome == ReaderOutcome::clean_end() && exit_accounted();
  if (!ended) return std::unexpected(WhatsAppErrorCode::upstream);

  // Read before wind_down; it is true only if a kill was signalled since mark_stopping cleared it.
  const bool forced = m_kill_sent;
  wind_down();
  m_process_tree.reset();
  m_connector_state = ConnectorState::disconnected;
  m_stop_forced = forced;
  if (forced) {
    enter_failed(WhatsAppErrorCode::upstream);
  } else {
    m_last_error_code.reset();
  }
  // With this generation's erase pending, a clean stop stays stopping and keeps the root for
  // finish_erase; a forced stop is failed either way.
  if (m_pending_erase_generation == generation) {
    // The erase still needs the folder this launch verified.
    if (!forced) m_process_state = ConnectorProcessState::stopping;
  } else {
    m_launch_data_root.reset();
    if (!forced) m_process_state = ConnectorProcessState::stopped;
  }
  return forced;
}

std::optional<OwnedProcessTree> BridgeRecord::take_tree_for_kill() {
  // The record gives up the tree first; with no tree, nullopt is returned and nothing else
  // changes.
  std::optional<OwnedProcessTree> tree = std::exchange(m_process_tree, std::nullopt);
  if (!tree) return tree;
  wind_down();
  enter_failed(WhatsAppErrorCode::upstream);
  m_kill_sent = true;
  m_kill_deadline.reset();
  // While the tree is killed outside the locks no erase may close.
  m_launch_in_progress = true;
  return tree;
}

// Settles the record as a finished forced stop, so finished_stop yields upstream from now on.
void BridgeRecord::end_kill() {
  wind_down();
  enter_failed(WhatsAppErrorCode::upstream);
  m_connector_state = ConnectorState::disconnected;
  m_stop_forced = true;
  m_kill_sent = true;
  m_kill_deadline.reset();
  m_reader_outcome = ReaderOutcome::failed(WhatsAppErrorCode::upstream);
  m_exit_observed = true;
  // Clearing this lets a pending erase close again, once the kill outside the locks is done.
  m_launch_in_progress = false;
  if (m_pending_erase_generation != m_bridge_generation) m_launch_data_root.reset();
}

// ---------------------------------------------------------------------------------------------
// Erase

std::expected<SharedDataRoot, WhatsAppErrorCode> BridgeRecord::erase_data_root(std::uint64_t generation) const {
  if (m_bridge_generation != generation) return std::unexpected(WhatsAppErrorCode::offline);
  // A changed generation is offline; the root, a shared copy, goes only to its own launch while no
  // other generation's erase is pending, and anything else is store.
  const bool no_other_erase = !m_pending_erase_generation || *m_pending_erase_generation == generation;
  if (no_other_erase && m_launch_data_root && m_launch_data_root->second == generation) {
    return m_launch_data_root->first;
  }
  return std::unexpected(WhatsAppErrorCode::store);
}

std::expected<void, WhatsAppErrorCode> BridgeRecord::finish_erase(std::uint64_t generation,
                                                                  std::optional<WhatsAppErrorCode> failure) {
  if (m_bridge_generation != generation) return std::unexpected(WhatsAppErrorCode::offline);
  // No erase closes while a tree lives or a launch, or a kill outside the locks, is in progress.
  if (m_process_tree || m_launch_in_progress) return std::unexpected(WhatsAppErrorCode::upstream);
  // A failed erase is accepted with no erase pending or with this generation's. A successful one
  // needs this generation's erase pending and a stop that ended unforced; an unset m_stop_forced
  // also compares unequal to false and is refused.
  if (failure) {
    if (m_pending_erase_generation && *m_pending_erase_generation != generation) {
      return std::unexpected(WhatsAppErrorCode::store);
    }
  } else if (m_pending_erase_generation != generation || m_stop_forced != false) {
    return std::unexpected(WhatsAppErrorCode::store);
  }
  m_pending_erase_generation.reset();
  m_launch_data_root.reset();
  wind_down();
  m_connector_state = ConnectorState::disconnected;
  if (failure) {
    enter_failed(*failure);
  } else {
    m_process_state = ConnectorProcessState::stopped;
    m_last_error_code.reset();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The operations on the shared bridge that take its locks themselves

std::expected<void, WhatsAppErrorCode> restore_connector_stdin(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                               os::Fd& input) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  // Notifies only when the input was put back; on refusal the caller keeps the descriptor.
  VL_TRY(shared.record.restore_connector_stdin(generation, input));
  shared.state_cv.notify_all();
  return {};
}

WhatsAppErrorCode mark_connector_failed(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code) {
  auto& shared = bridge.shared();
  // Lifecycle, then state: the same order as forward_renderer_command, so the two cannot deadlock
  // on each other.
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  // fail_stop's answer is returned even when it refused with offline or store and changed nothing.
  const WhatsAppErrorCode answer = shared.record.fail_stop(generation, code);
  shared.state_cv.notify_all();
  return answer;
}

void record_reader_outcome(WhatsAppBridgeState& bridge, std::uint64_t generation, ReaderOutcome outcome) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  // The outcome of a reader from an older generation is dropped without notifying anyone.
  if (shared.record.bridge_generation() != generation) return;
  shared.record.set_reader_outcome(outcome);
  shared.state_cv.notify_all();
}

}  // namespace vl::whatsapp
