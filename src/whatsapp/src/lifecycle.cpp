/*
 * Sends the host's lifecycle frames to the connector and drives a generation's stop, failure and
 * commit on the shared BridgeRecord. Every function here that takes both mutexes takes
 * lifecycle_mutex before state_mutex; a frame is written with lifecycle_mutex held and state_mutex
 * released, so no other frame or lifecycle change can interleave while readers of the state still
 * proceed. A write takes the stdin descriptor out of the record and then either puts it back (a
 * single command) or closes it after committing the stop (shutdown or erase). stop_connector polls
 * the tree until it has exited and its reader has ended, killing the group after the grace, and
 * commit_stop records that outcome once.
 */
#include "vl/whatsapp/lifecycle.hpp"

#include "connector_input.hpp"
#include "vl/whatsapp/frames.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace vl::whatsapp {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view command_type(LifecycleCommand command) noexcept {
  switch (command) {
    case LifecycleCommand::start: return START_COMMAND;
    case LifecycleCommand::begin_pairing: return BEGIN_PAIRING_COMMAND;
  }
  // A value outside the enum's two cases falls back to the start command.
  return START_COMMAND;
}

// The answer of a stop that already finished for this generation: the reader's code when it
// failed, else whether the tree had to be killed. With `state_mutex` held.
std::optional<std::expected<bool, WhatsAppErrorCode>> finished_stop(const BridgeRecord& record) {
  // Only commit_stop sets stop_forced and mark_connector_stopping clears it, so only a stop
  // already committed in this generation answers here, and every later call repeats that answer.
  if (!record.stop_forced) return std::nullopt;
  if (record.reader_outcome.is_failed()) return std::unexpected(record.reader_outcome.code);
  return *record.stop_forced;
}

// What one pass of the stop loop needs of the record, read under `state_mutex`.
struct StopView {
  // Copied out so that a pass can decide and sleep without state_mutex; the record is locked again
  // before anything changes.
  bool exit_observed = false;
  ReaderOutcome reader_outcome;
  std::optional<Clock::time_point> reader_end_deadline;
  bool kill_sent = false;
  std::optional<Clock::time_point> kill_deadline;
};

// The commit of a stop whose tree is gone and whose reader ended cleanly.
std::expected<bool, WhatsAppErrorCode> commit_stop(WhatsAppBridgeState::Shared& shared, std::uint64_t generation) {
  // Same order as everywhere else; the caller must hold neither mutex, as std::mutex is not
  // recursive.
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (record.bridge_generation != generation) return std::unexpected(WhatsAppErrorCode::offline);
  // An erase pending for another generation blocks this commit with the store code.
  if (record.pending_erase_generation && *record.pending_erase_generation != generation) {
    return std::unexpected(WhatsAppErrorCode::store);
  }
  if (auto finished = finished_stop(record)) return *finished;
  // Ended means the exit was seen, the reader reached a clean end, and the exit is accounted for:
  // the group was killed or the leader exited successfully.
  const bool ended = record.exit_observed && record.reader_outcome == ReaderOutcome::clean_end() &&
                     (record.kill_sent || record.exit_succeeded == true);
  if (!ended) return std::unexpected(WhatsAppErrorCode::upstream);

  // A killed tree commits as failed with the upstream code, yet the stop still answers true.
  const bool forced = record.kill_sent;
  record.close_connector_stdin();
  record.process_tree.reset();
  record.handshake_complete = false;
  record.advance_state_revision();
  record.current_qr.reset();
  record.connector_state = ConnectorState::disconnected;
  record.stop_forced = forced;
  if (forced) {
    record.process_state = ConnectorProcessState::failed;
    record.last_error_code = std::string(wire_string(WhatsAppErrorCode::upstream));
  } else {
    record.last_error_code.reset();
  }
  if (record.pending_erase_generation == generation) {
    // The erase still needs the folder this launch verified.
    if (!forced) record.process_state = ConnectorProcessState::stopping;
  } else {
    record.launch_data_root.reset();
    if (!forced) record.process_state = ConnectorProcessState::stopped;
  }
  shared.state_cv.notify_all();
  return forced;
}

}  // namespace

// Sends one START or BEGIN_PAIRING frame, puts the descriptor back and answers with the request
// id. Both locks are handed on: write_connector_input drops state_mutex, and on any failure both
// locks are already released and the generation failed before the error returns here.
std::expected<ConnectorCommandResult, WhatsAppErrorCode> send_lifecycle_command(WhatsAppBridgeState& bridge,
                                                                                std::uint64_t generation,
                                                                                LifecycleCommand command) {
  auto& shared = bridge.shared();
  std::unique_lock lifecycle(shared.lifecycle_mutex);
  std::unique_lock state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (!record.takes_frames(generation)) return std::unexpected(WhatsAppErrorCode::offline);
  // Only a start is refused while the connector needs relinking; pairing passes this check.
  if (command == LifecycleCommand::start && record.connector_state == ConnectorState::needs_relink) {
    return std::unexpected(WhatsAppErrorCode::relink);
  }
  auto id = next_request_id(record);
  if (!id) return std::unexpected(id.error());
  auto frame = encode_ndjson_frame(native_frame(*id, command_type(command)));
  if (!frame) return std::unexpected(frame.error());

  auto written = detail::write_connector_input(bridge, generation, lifecycle, state, std::move(*frame));
  if (!written) return std::unexpected(written.error());
  // put_back_connector_input releases lifecycle_mutex in every case.
  if (auto back = detail::put_back_connector_input(bridge, generation, lifecycle, std::move(*written)); !back) {
    return std::unexpected(back.error());
  }
  return ConnectorCommandResult{true, generation, std::move(*id)};
}

// The caller holds state_mutex. Only a starting or running process of this generation can begin
// stopping; the kill bookkeeping and any earlier stop answer are cleared, so stop_connector starts
// a fresh grace and finished_stop repeats no previous stop.
std::expected<void, WhatsAppErrorCode> mark_connector_stopping(BridgeRecord& record, std::uint64_t generation) {
  if (record.bridge_generation != generation || (record.process_state != ConnectorProcessState::starting &&
                                                 record.process_state != ConnectorProcessState::running)) {
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  record.process_state = ConnectorProcessState::stopping;
  record.advance_state_revision();
  record.current_qr.reset();
  record.stop_forced.reset();
  record.kill_sent = false;
  record.kill_deadline.reset();
  return {};
}

// Runs after the shutdown or erase frames are written, with lifecycle_mutex still held by the
// caller and state_mutex free. The record's stdin must be empty, as the write took it, and the
// tree must still be there.
std::expected<void, WhatsAppErrorCode> commit_lifecycle_stop(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                             bool erase) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (record.bridge_generation != generation || record.connector_stdin || !record.process_tree) {
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  // Only one erase may be pending: a second is the duplicate code, before anything changes.
  if (erase && record.pending_erase_generation) return std::unexpected(WhatsAppErrorCode::duplicate);
  if (auto marked = mark_connector_stopping(record, generation); !marked) return marked;
  if (erase) record.pending_erase_generation = generation;
  shared.state_cv.notify_all();
  return {};
}

// Only the exact shutdown or erase sequence is accepted; any other list is the protocol code
// before a lock is taken.
std::expected<void, WhatsAppErrorCode> send_lifecycle_frames(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                             std::span<const std::string_view> types) {
  bool erase = false;
  if (std::ranges::equal(types, ERASE_FRAMES)) {
    erase = true;
  } else if (!std::ranges::equal(types, SHUTDOWN_FRAMES)) {
    return std::unexpected(WhatsAppErrorCode::protocol);
  }
  auto& shared = bridge.shared();
  std::unique_lock lifecycle(shared.lifecycle_mutex);
  std::unique_lock state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (!record.takes_frames(generation)) return std::unexpected(WhatsAppErrorCode::offline);
  // All frames in one buffer and one write: an erase never leaves the connector with only the
  // first of its two frames.
  std::string frames;
  for (const std::string_view type : types) {
    auto id = next_request_id(record);
    if (!id) return std::unexpected(id.error());
    auto frame = encode_ndjson_frame(native_frame(*id, type));
    if (!frame) return std::unexpected(frame.error());
    frames += *frame;
  }
  auto written = detail::write_connector_input(bridge, generation, lifecycle, state, std::move(frames));
  if (!written) return std::unexpected(written.error());
  // Committed before the descriptor closes, so the record says stopping before the connector can
  // meet the end of its input.
  auto committed = commit_lifecycle_stop(bridge, generation, erase);
  // Not put back: the connector reads its input to the end and leaves.
  (void)written->close();
  // Released before fail_connector, which takes lifecycle_mutex itself.
  lifecycle.unlock();
  if (!committed) {
    fail_connector(bridge, generation, committed.error());
    return std::unexpected(committed.error());
  }
  return {};
}

// Ends a generation as failed with `code`; a call for a generation no longer current changes
// nothing. When a tree is still there it is stopped with no grace, and the record is marked failed
// again whatever that stop answered.
void fail_connector(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code) {
  auto& shared = bridge.shared();
  const std::string code_text(wire_string(code));
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    BridgeRecord& record = shared.record;
    if (record.bridge_generation != generation) return;
    record.close_connector_stdin();
    record.handshake_complete = false;
    record.stop_requested = true;
    // A failed generation stays failed; otherwise it is stopping while a tree lives and failed at
    // once without one.
    if (record.process_state != ConnectorProcessState::failed) {
      record.process_state = record.process_tree ? ConnectorProcessState::stopping : ConnectorProcessState::failed;
    }
    record.advance_state_revision();
    record.current_qr.reset();
    record.last_error_code = code_text;
    shared.state_cv.notify_all();
    // Nothing to stop without a tree. The stop below runs after this block has released both
    // mutexes, as commit_stop takes them again; with a grace of zero its first pass that finds the
    // tree running kills the group.
    if (!record.process_tree) return;
  }
  // Whatever the stop answers, the generation ends failed with this code.
  (void)stop_connector(bridge, generation, std::chrono::milliseconds(0));
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (record.bridge_generation != generation) return;
  record.process_state = ConnectorProcessState::failed;
  record.handshake_complete = false;
  record.last_error_code = code_text;
  shared.state_cv.notify_all();
}

// Polls one generation's tree until it has exited and its reader has ended, answering whether the
// group had to be killed. Each pass copies what it needs under state_mutex and decides without it;
// every change locks again and checks the generation first. The caller must hold neither mutex.
// Example: grace 0 makes the first pass that sees the tree running send SIGKILL, and later passes
// wait up to kill_wait for the exit.
std::expected<bool, WhatsAppErrorCode> stop_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                      std::chrono::milliseconds grace) {
  auto& shared = bridge.shared();
  const ConnectorTimes& times = shared.times;
  const auto grace_deadline = Clock::now() + grace;
  std::unique_lock state(shared.state_mutex, std::defer_lock);
  // Between passes: a notified change (the reader's end above all) starts the next pass at once.
  const auto pause = [&] {
    state.lock();
    shared.state_cv.wait_for(state, times.stop_poll);
    state.unlock();
  };

  for (;;) {
    const auto now = Clock::now();
    state.lock();
    BridgeRecord& record = shared.record;
    if (record.bridge_generation != generation) return std::unexpected(WhatsAppErrorCode::offline);
    if (auto finished = finished_stop(record)) return *finished;
    if (!record.exit_observed) {
      if (!record.process_tree) return std::unexpected(WhatsAppErrorCode::upstream);
      // A non-blocking look: an empty status means the tree still runs.
      auto status = try_wait_tree(*record.process_tree);
      if (!status) return std::unexpected(WhatsAppErrorCode::upstream);
      if (*status) {
        record.exit_observed = true;
        record.exit_succeeded = wait_status_succeeded(**status);
        // From the exit on, the reader has times.reader_end to report its end.
        record.reader_end_deadline = now + times.reader_end;
        shared.state_cv.notify_all();
      }
    }
    const StopView view{record.exit_observed, record.reader_outcome, record.reader_end_deadline, record.kill_sent,
                        record.kill_deadline};
    state.unlock();

    if (view.exit_observed) {
      if (view.reader_outcome == ReaderOutcome::clean_end()) {
        // The connector exited unsuccessfully on its own: that is a failure, not a stop.
        bool exit_accounted = false;
        {
          std::lock_guard check(shared.state_mutex);
          exit_accounted = record.bridge_generation == generation &&
                           (record.kill_sent || record.exit_succeeded == true);
        }
        if (!exit_accounted) return std::unexpected(mark_connector_failed(bridge, generation, WhatsAppErrorCode::upstream));
        return commit_stop(shared, generation);
      }
      if (view.reader_outcome.is_failed()) {
        return std::unexpected(mark_connector_failed(bridge, generation, view.reader_outcome.code));
      }
      // The reader neither ended nor failed within reader_end of the exit: a protocol failure.
      if (view.reader_end_deadline && now >= *view.reader_end_deadline) {
        return std::unexpected(mark_connector_failed(bridge, generation, WhatsAppErrorCode::protocol));
      }
      pause();
      continue;
    }

    if (view.kill_sent) {
      if (view.kill_deadline && now >= *view.kill_deadline) {
        // The tree stays in the record: it could not be stopped.
        std::lock_guard fail(shared.state_mutex);
        if (record.bridge_generation == generation) {
          record.process_state = ConnectorProcessState::failed;
          record.last_error_code = std::string(wire_string(WhatsAppErrorCode::upstream));
          shared.state_cv.notify_all();
        }
        return std::unexpected(WhatsAppErrorCode::upstream);
      }
      pause();
      continue;
    }

    if (now >= grace_deadline) {
      // Checked again under the lock, as the record may have changed since the snapshot.
      state.lock();
      if (record.bridge_generation != generation) return std::unexpected(WhatsAppErrorCode::offline);
      if (auto finished = finished_stop(record)) return *finished;
      if (!record.exit_observed && !record.kill_sent) {
        if (!record.process_tree) return std::unexpected(WhatsAppErrorCode::upstream);
        auto signalled = kill_process_group(*record.process_tree);
        if (!signalled) return std::unexpected(WhatsAppErrorCode::upstream);
        record.kill_sent = *signalled;
        // Nothing signalled: the next pass finds the tree gone, or signals again.
        if (*signalled) {
          record.kill_deadline = Clock::now() + times.kill_wait;
        } else {
          record.kill_deadline.reset();
        }
        shared.state_cv.notify_all();
      }
      state.unlock();
    }
    pause();
  }
}

// The current generation when the record takes frames at all, else the offline code.
std::expected<std::uint64_t, WhatsAppErrorCode> detail::frame_taking_generation(WhatsAppBridgeState& bridge) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  if (!shared.record.takes_frames()) return std::unexpected(WhatsAppErrorCode::offline);
  return shared.record.bridge_generation;
}

// Called with both locks held. The descriptor leaves the record and state_mutex is dropped for the
// write, which may take up to times.frame_write, while lifecycle_mutex stays held. On success the
// caller owns the descriptor and still holds lifecycle_mutex; on failure both locks are released
// and the generation is failed with the write's code, offline when there was no descriptor.
std::expected<os::Fd, WhatsAppErrorCode> detail::write_connector_input(WhatsAppBridgeState& bridge,
                                                                      std::uint64_t generation,
                                                                      std::unique_lock<std::mutex>& lifecycle,
                                                                      std::unique_lock<std::mutex>& state,
                                                                      std::string frames) {
  std::optional<int> taken = std::exchange(bridge.shared().record.connector_stdin, std::nullopt);
  state.unlock();
  if (!taken) {
    lifecycle.unlock();
    fail_connector(bridge, generation, WhatsAppErrorCode::offline);
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  // Still holding `lifecycle_mutex`: no other frame and no other lifecycle change meanwhile.
  auto written = write_frame_with_timeout(os::Fd(*taken), std::move(frames), bridge.shared().times.frame_write);
  // The failed or late write has already closed the descriptor or handed it to its own thread.
  if (!written) {
    lifecycle.unlock();
    fail_connector(bridge, generation, written.error());
    return std::unexpected(written.error());
  }
  return std::move(*written);
}

// Returns the descriptor to the record and releases lifecycle_mutex, failing the generation when
// the record does not take it back.
std::expected<void, WhatsAppErrorCode> detail::put_back_connector_input(WhatsAppBridgeState& bridge,
                                                                       std::uint64_t generation,
                                                                       std::unique_lock<std::mutex>& lifecycle,
                                                                       os::Fd written) {
  auto restored = restore_connector_stdin(bridge, generation, written.get());
  // Put back, the descriptor belongs to the record again; otherwise it is closed here.
  if (restored) {
    (void)written.release();
  } else {
    (void)written.close();
  }
  lifecycle.unlock();
  if (!restored) {
    fail_connector(bridge, generation, restored.error());
    return std::unexpected(restored.error());
  }
  return {};
}

}  // namespace vl::whatsapp
