/*
 * Carries out the host's lifecycle work on one connector generation: writing START or
 * BEGIN_PAIRING, writing the frames that end it, recording failures, stopping its process tree and
 * killing it. The entry points lock `lifecycle_mutex` before `state_mutex` and check that the
 * record still belongs to `generation`. If it does not, they answer offline or change nothing. A
 * frame write takes the input descriptor out of the record, drops `state_mutex`, and writes while
 * still holding `lifecycle_mutex`. Commands then put the descriptor back, while the ending frames
 * close it and commit the stop. stop_connector polls the record in short locked looks that
 * `state_cv` can cut short, moving from the grace wait to a kill and then to a commit or a
 * failure.
 */
#include "connector_lifecycle.hpp"

#include "connector_input.hpp"
#include "frames.hpp"
#include "vl/base/try.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vl::whatsapp {
namespace {

using Clock = std::chrono::steady_clock;

// Maps the command to its frame type. The return after the switch only matters for a value outside
// the enum, which gets START.
std::string_view command_type(LifecycleCommand command) noexcept {
  switch (command) {
    case LifecycleCommand::start: return START_COMMAND;
    case LifecycleCommand::begin_pairing: return BEGIN_PAIRING_COMMAND;
  }
  return START_COMMAND;
}

// What one pass of the stop loop needs of the record, read under `state_mutex`.
struct StopView {
  bool exit_observed = false;
  // Compared in the loop against ReaderOutcome::clean_end() and is_failed(); any other outcome
  // means the reader has not finished yet.
  ReaderOutcome reader_outcome;
  // Set from `now + times.reader_end` when the tree's exit is first observed; past it, a
  // still-open output is the protocol failure.
  std::optional<Clock::time_point> reader_end_deadline;
  // Once set, later passes stop sending kills and only wait for `kill_deadline`.
  bool kill_sent = false;
  std::optional<Clock::time_point> kill_deadline;
};

// The commit of a stop whose tree is gone and whose reader ended cleanly.
StopOutcome commit_stop(WhatsAppBridgeState::Shared& shared, std::uint64_t generation) {
  // Both locks in the bridge's order, so the commit cannot interleave with a frame write that
  // holds `lifecycle_mutex`.
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  auto committed = shared.record.commit_stop(generation);
  // Wakes the pauses of stop_connector and any other waiter on the record.
  shared.state_cv.notify_all();
  return committed;
}

// Fails `generation` with `code` (when `only_running`, only while it runs with its handshake) and
// stops its tree at once; whether it applied.
bool fail_and_stop(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code, bool only_running) {
  auto& shared = bridge.shared();
  BridgeRecord& record = shared.record;
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    // With `only_running`, takes_frames requires the generation to be running with its handshake.
    // Otherwise any state of the same generation qualifies, including one that is already
    // stopping.
    const bool applies = only_running ? record.takes_frames(generation) : record.bridge_generation() == generation;
    if (!applies) return false;
    record.record_failure(code);
    shared.state_cv.notify_all();
    // Without a tree there is nothing to stop, and the failure recorded above is final.
    if (!record.holds_tree()) return true;
  }
  // Whatever the stop answers, the generation ends failed with this code.
  (void)stop_connector(bridge, generation, std::chrono::milliseconds(0));
  std::lock_guard state(shared.state_mutex);
  // Checked again because the locks were dropped during the stop; a newer generation is left
  // untouched.
  if (record.bridge_generation() == generation) {
    record.settle_failure(code);
    shared.state_cv.notify_all();
  }
  return true;
}

}  // namespace

std::expected<ConnectorCommandResult, WhatsAppErrorCode> send_lifecycle_command(WhatsAppBridgeState& bridge,
                                                                                std::uint64_t generation,
                                                                                LifecycleCommand command) {
  auto& shared = bridge.shared();
  // Both locks are held from here. write_connector_input releases `state_mutex` before writing,
  // and put_back_connector_input releases `lifecycle_mutex`.
  std::unique_lock lifecycle(shared.lifecycle_mutex);
  std::unique_lock state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  // Checked before any request id is drawn, so a refusal uses no id and writes nothing.
  if (!record.takes_frames(generation)) return std::unexpected(WhatsAppErrorCode::offline);
  // Only START is refused in needs_relink; BEGIN_PAIRING is still sent.
  if (command == LifecycleCommand::start && record.connector_state() == ConnectorState::needs_relink) {
    return std::unexpected(WhatsAppErrorCode::relink);
  }
  // A counter at its bound returns its error here, before anything is written.
  std::string id = VL_TRY(record.next_request_id());
  std::string frame = VL_TRY(encode_ndjson_frame(native_frame(id, command_type(command))));
  // On failure the callee has already released `lifecycle_mutex` and failed the connector, so the
  // early return needs nothing more.
  os::Fd written = VL_TRY(detail::write_connector_input(bridge, generation, lifecycle, state, std::move(frame)));
  VL_TRY(detail::put_back_connector_input(bridge, generation, lifecycle, std::move(written)));
  return ConnectorCommandResult{true, generation, std::move(id)};
}

std::expected<void, WhatsAppErrorCode> commit_lifecycle_stop(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                             bool erase) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  // The commit requires the frame write to have taken the input out of the record and the tree to
  // still be held.
  if (record.bridge_generation() != generation || record.connector_stdin() || !record.holds_tree()) {
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  // Checked before mark_stopping, so a duplicate erase leaves the record unchanged.
  if (erase && record.pending_erase_generation()) return std::unexpected(WhatsAppErrorCode::duplicate);
  VL_TRY(record.mark_stopping(generation));
  // Reached only when mark_stopping succeeded, so an erase is never pending on a connector that is
  // not stopping.
  if (erase) record.mark_erase_pending();
  shared.state_cv.notify_all();
  return {};
}

std::expected<void, WhatsAppErrorCode> send_lifecycle_frames(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                             std::span<const std::string_view> types) {
  bool erase = false;
  // The whole sequence must match in order: {SHUTDOWN} is a plain stop, {DISCONNECT_AND_ERASE,
  // SHUTDOWN} is an erase, and {SHUTDOWN, DISCONNECT_AND_ERASE} is the protocol code.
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
    // Each frame gets its own id. A failure at the second id returns before anything is written.
    const std::string id = VL_TRY(record.next_request_id());
    frames += VL_TRY(encode_ndjson_frame(native_frame(id, type)));
  }
  os::Fd written = VL_TRY(detail::write_connector_input(bridge, generation, lifecycle, state, std::move(frames)));
  // Runs while `lifecycle_mutex` is still held, because a successful write keeps it. The callee
  // takes `state_mutex`, which the write already released.
  auto committed = commit_lifecycle_stop(bridge, generation, erase);
  // Not put back: the connector reads its input to the end and leaves.
  (void)written.close();
  // Released before fail_connector, which takes `lifecycle_mutex` again.
  lifecycle.unlock();
  if (!committed) {
    fail_connector(bridge, generation, committed.error());
    return committed;
  }
  return {};
}

std::expected<void, WhatsAppErrorCode> shutdown_connector_on_exit(WhatsAppBridgeState& bridge,
                                                                  std::uint64_t generation) {
  // On success the connector is now stopping, and its tree is left for the stop to reap.
  auto sent = send_lifecycle_frames(bridge, generation, SHUTDOWN_FRAMES);
  if (sent) return {};
  // A failed kill answers its own code. Otherwise the send's failure is returned after the kill,
  // which changes nothing when no tree is held.
  VL_TRY(kill_connector(bridge, generation));
  return sent;
}

void fail_connector(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code) {
  (void)fail_and_stop(bridge, generation, code, false);
}

bool fail_connector_if_running(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code) {
  return fail_and_stop(bridge, generation, code, true);
}

std::expected<bool, WhatsAppErrorCode> stop_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                      std::chrono::milliseconds grace) {
  auto& shared = bridge.shared();
  BridgeRecord& record = shared.record;
  const ConnectorTimes& times = shared.times;
  // Fixed once for the whole loop. With a grace of zero, the first pass that sees the tree still
  // running sends the kill.
  const auto grace_deadline = Clock::now() + grace;
  // Deferred, so each pass holds the lock only for its short looks and never across the decisions.
  std::unique_lock state(shared.state_mutex, std::defer_lock);
  // Between passes: a notified change (the reader's end above all) starts the next pass at once.
  const auto pause = [&] {
    state.lock();
    // Returns on a notification or after `stop_poll`; an early or spurious wake only starts
    // another pass.
    shared.state_cv.wait_for(state, times.stop_poll);
    state.unlock();
  };

  for (;;) {
    const auto now = Clock::now();
    state.lock();
    // Checked on every pass, so a generation replaced mid-stop answers offline.
    if (record.bridge_generation() != generation) return std::unexpected(WhatsAppErrorCode::offline);
    // A stop that was already committed, by another caller for instance, answers its stored
    // result.
    if (auto finished = record.finished_stop()) return *finished;
    if (!record.exit_observed()) {
      // Records the exit together with the reader's deadline. A failed look returns its error, and
      // the unique_lock releases on return.
      const bool exited = VL_TRY(record.observe_tree_exit(now + times.reader_end));
      if (exited) shared.state_cv.notify_all();
    }
    // Copied so the branches below decide without holding `state_mutex`.
    const StopView view{record.exit_observed(), record.reader_outcome(), record.reader_end_deadline(),
                        record.kill_sent(), record.kill_deadline()};
    state.unlock();

    if (view.exit_observed) {
      if (view.reader_outcome == ReaderOutcome::clean_end()) {
        // The connector exited unsuccessfully on its own: that is a failure, not a stop.
        bool exit_accounted = false;
        {
          std::lock_guard check(shared.state_mutex);
          // The lock was dropped after the snapshot, so the generation is checked again before the
          // record is read.
          exit_accounted = record.bridge_generation() == generation && record.exit_accounted();
        }
        // An exit the record does not account for becomes an upstream failure instead of a
        // committed stop.
        if (!exit_accounted)
          return std::unexpected(mark_connector_failed(bridge, generation, WhatsAppErrorCode::upstream));
        return commit_stop(shared, generation);
      }
      if (view.reader_outcome.is_failed()) {
        return std::unexpected(mark_connector_failed(bridge, generation, view.reader_outcome.code));
      }
      // The tree is gone but the reader has neither ended nor failed by its deadline, so this is
      // the protocol code.
      if (view.reader_end_deadline && now >= *view.reader_end_deadline) {
        return std::unexpected(mark_connector_failed(bridge, generation, WhatsAppErrorCode::protocol));
      }
      pause();
      continue;
    }

    if (view.kill_sent) {
      // The kill was sent, but the tree is still present after the kill wait.
      if (view.kill_deadline && now >= *view.kill_deadline) {
        // The tree stays in the record: it could not be stopped.
        std::lock_guard fail(shared.state_mutex);
        if (record.bridge_generation() == generation) {
          record.fail_stuck_tree();
          shared.state_cv.notify_all();
        }
        return std::unexpected(WhatsAppErrorCode::upstream);
      }
      pause();
      continue;
    }

    // The snapshot may be stale by now, so the exit and a sent kill are looked at again under the
    // lock before signalling.
    if (now >= grace_deadline) {
      state.lock();
      if (record.bridge_generation() != generation) return std::unexpected(WhatsAppErrorCode::offline);
      if (auto finished = record.finished_stop()) return *finished;
      if (!record.exit_observed() && !record.kill_sent()) {
        // Signals the tree and starts the kill wait, which the following passes read as
        // `kill_deadline`.
        VL_TRY(record.kill_tree(times.kill_wait));
        shared.state_cv.notify_all();
      }
      state.unlock();
    }
    pause();
  }
}

std::expected<void, WhatsAppErrorCode> kill_connector(WhatsAppBridgeState& bridge, std::uint64_t generation) {
  auto& shared = bridge.shared();
  // Moved out of the record so that the kill loop, which may take several rounds, runs without
  // either lock.
  std::optional<OwnedProcessTree> tree;
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    if (shared.record.bridge_generation() != generation) return std::unexpected(WhatsAppErrorCode::offline);
    tree = shared.record.take_tree_for_kill();
    // No tree means nothing changes and the answer is success, for example after another kill took
    // it.
    if (!tree) return {};
    shared.state_cv.notify_all();
  }
  // Until it is gone: a tree that does not vanish within one kill wait is killed again.
  while (!terminate_tree(*tree)) {
    if (auto status = try_wait_tree(*tree); status && *status) break;
    std::this_thread::sleep_for(TREE_POLL_INTERVAL);
  }
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  // Only the same generation's kill is ended; the notification goes out either way.
  if (shared.record.bridge_generation() == generation) shared.record.end_kill();
  shared.state_cv.notify_all();
  return {};
}

std::expected<std::uint64_t, WhatsAppErrorCode> detail::frame_taking_generation(WhatsAppBridgeState& bridge) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  // Without an argument, this asks whether the current generation is running with its handshake.
  if (!shared.record.takes_frames()) return std::unexpected(WhatsAppErrorCode::offline);
  return shared.record.bridge_generation();
}

std::expected<os::Fd, WhatsAppErrorCode> detail::write_connector_input(WhatsAppBridgeState& bridge,
                                                                       std::uint64_t generation,
                                                                       std::unique_lock<std::mutex>& lifecycle,
                                                                       std::unique_lock<std::mutex>& state,
                                                                       std::string frames) {
  // Called with both locks held. The descriptor leaves the record here, so a concurrent at-once
  // write finds no input.
  os::Fd taken = bridge.shared().record.take_connector_stdin();
  // Dropped so that readers of the record are not blocked for up to `frame_write` while the write
  // waits.
  state.unlock();
  // With no input in the record, `lifecycle_mutex` is released first because fail_connector takes
  // it.
  if (!taken.valid()) {
    lifecycle.unlock();
    fail_connector(bridge, generation, WhatsAppErrorCode::offline);
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  // Still holding `lifecycle_mutex`: no other frame and no other lifecycle change meanwhile.
  auto written = write_frame_with_timeout(std::move(taken), std::move(frames), bridge.shared().times.frame_write);
  // On failure the lock is released for fail_connector; on success it stays held for the caller's
  // put-back or commit.
  if (!written) {
    lifecycle.unlock();
    fail_connector(bridge, generation, written.error());
  }
  return written;
}

// The lock parameters are unused; they make the caller show that it holds both locks during the
// single write.
bool detail::write_connector_input_at_once(WhatsAppBridgeState& bridge,
                                           const std::unique_lock<std::mutex>& /*lifecycle*/,
                                           const std::unique_lock<std::mutex>& /*state*/, std::string_view frame) {
  // An input missing from the record fails the connector: that is the waiting write's to do.
  const std::optional<int> input = bridge.shared().record.connector_stdin();
  // False when the record has no input or the immediate write fails. This path never fails the
  // connector.
  return input && write_frame_at_once(*input, frame);
}

std::expected<void, WhatsAppErrorCode> detail::put_back_connector_input(WhatsAppBridgeState& bridge,
                                                                        std::uint64_t generation,
                                                                        std::unique_lock<std::mutex>& lifecycle,
                                                                        os::Fd written) {
  auto restored = restore_connector_stdin(bridge, generation, written);
  // Put back, the descriptor belongs to the record again; otherwise it is closed here.
  (void)written.close();
  // Released before fail_connector, which locks `lifecycle_mutex` itself.
  lifecycle.unlock();
  if (!restored) fail_connector(bridge, generation, restored.error());
  return restored;
}

}  // namespace vl::whatsapp
