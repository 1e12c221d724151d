#pragma once
// The connector's bridge: everything the host knows of the connector, in one shared object that
// every holder of the handle sees, for the whole life of the process. The record keeps its fields
// to itself: the connector's code reads them through its accessors and changes them only through
// its named transitions, each made with `state_mutex` held by the caller, who then notifies
// `state_cv`. Every change of `process_state` is one of those transitions.
//
// Lock order: `erase_mutex` (try-lock only) before `lifecycle_mutex` before `state_mutex`;
// `state_cv` is waited on only with `state_mutex` held. Taken by blocking-pool threads (the
// commands), the connector's reader thread, the QR expiry threads (`state_mutex` alone) and the
// main thread (the status answer, the exit's stop_on_exit, and the page command's write that never
// waits, which only tries both). The frame writer thread takes none.
//
// These are plain std::mutex: one is never left broken by a holder that failed (an exception
// unwinds through the guard and unlocks it), so no operation has a broken-lock branch.
#include "vl/os/fd.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/data_dirs.hpp"
#include "vl/whatsapp/limits.hpp"
#include "vl/whatsapp/process_tree.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vl::whatsapp {

// The pairing QR of the current generation.
struct CurrentQr {
  std::string qr;
  std::uint64_t expires_at = 0;      // milliseconds since the Unix epoch
  std::uint64_t event_sequence = 0;  // of the event that carried it
  std::uint64_t state_revision = 0;  // at which it was stored; never written to the page
};
// The page sees the QR text, its expiry and the sequence of its event, in this order.
constexpr auto json_record(const CurrentQr*) {
  using Q = CurrentQr;
  return json::describe<Q>("CurrentQr", json::field("qr", &Q::qr), json::field("expiresAt", &Q::expires_at),
                           json::field("eventSequence", &Q::event_sequence));
}

using SteadyInstant = std::chrono::steady_clock::time_point;

// The outcome of a stop of this generation that has finished: whether the tree had to be killed,
// or the code the reader ended on.
using StopOutcome = std::expected<bool, WhatsAppErrorCode>;

// Every field describes the current generation; an accepted start puts them all back to their
// first values (start_generation).
class BridgeRecord {
public:
  // ---------------------------------------------------------------------------------------------
  // What the record says

  std::uint64_t bridge_generation() const noexcept { return m_bridge_generation; }  // at most MAX_BRIDGE_GENERATION
  ConnectorProcessState process_state() const noexcept { return m_process_state; }
  ConnectorState connector_state() const noexcept { return m_connector_state; }
  bool handshake_complete() const noexcept { return m_handshake_complete; }
  std::uint64_t request_counter() const noexcept { return m_request_counter; }          // at most MAX_REQUEST_COUNTER
  std::uint64_t event_sequence() const noexcept { return m_event_sequence; }            // of the last accepted event
  std::uint64_t last_event_sequence() const noexcept { return m_last_event_sequence; }  // delivered to the page
  // Advanced whenever the QR slot is stored or cleared; after the largest value it continues at 1,
  // so 0 only ever means "unchanged since the generation began".
  std::uint64_t state_revision() const noexcept { return m_state_revision; }
  const std::optional<CurrentQr>& current_qr() const noexcept { return m_current_qr; }
  // Always a wire string of WhatsAppErrorCode.
  const std::optional<std::string>& last_error_code() const noexcept { return m_last_error_code; }
  bool launch_in_progress() const noexcept { return m_launch_in_progress; }
  std::optional<SteadyInstant> launch_deadline() const noexcept { return m_launch_deadline; }
  std::optional<SteadyInstant> hello_deadline() const noexcept { return m_hello_deadline; }
  bool stop_requested() const noexcept { return m_stop_requested; }
  bool holds_tree() const noexcept { return m_process_tree.has_value(); }
  // The descriptor of the connector's input while the record holds it.
  std::optional<int> connector_stdin() const noexcept;
  // The data folder the launch verified, with its generation; kept for an erase.
  const std::optional<std::pair<SharedDataRoot, std::uint64_t>>& launch_data_root() const noexcept {
    return m_launch_data_root;
  }
  std::optional<std::uint64_t> pending_erase_generation() const noexcept { return m_pending_erase_generation; }
  ReaderOutcome reader_outcome() const noexcept { return m_reader_outcome; }
  bool exit_observed() const noexcept { return m_exit_observed; }
  std::optional<bool> exit_succeeded() const noexcept { return m_exit_succeeded; }
  std::optional<SteadyInstant> reader_end_deadline() const noexcept { return m_reader_end_deadline; }
  bool kill_sent() const noexcept { return m_kill_sent; }
  std::optional<SteadyInstant> kill_deadline() const noexcept { return m_kill_deadline; }
  // The result of the finished stop of this generation: true when the tree had to be killed.
  std::optional<bool> stop_forced() const noexcept { return m_stop_forced; }

  // Running with its HELLO accepted (of `generation`): the connector takes frames.
  bool takes_frames() const noexcept {
    return m_process_state == ConnectorProcessState::running && m_handshake_complete;
  }
  bool takes_frames(std::uint64_t generation) const noexcept {
    return m_bridge_generation == generation && takes_frames();
  }
  // Whether the launch of `generation` may still go on: its generation is current and starting, no
  // stop was asked for, and its deadline has not passed at `now`.
  bool launch_current(std::uint64_t generation, SteadyInstant now) const noexcept;
  // Why it may not: its deadline passed (no-runtime), else offline.
  WhatsAppErrorCode launch_refusal(std::uint64_t generation, SteadyInstant now) const noexcept;
  // The answer of a stop of this generation that has already finished, if one has.
  std::optional<StopOutcome> finished_stop() const;

  // ---------------------------------------------------------------------------------------------
  // Starting

  // Accepts a start: the generation rises by one and every other field goes back to its first
  // value, except that the connector is `starting`, a launch is in progress and its deadline is
  // `now` plus `launch_time`. The generation at its bound is the protocol code, with nothing
  // changed. Whether a start may be accepted at all is the launcher's to check.
  std::expected<std::uint64_t, WhatsAppErrorCode> start_generation(
      SteadyInstant now, std::chrono::milliseconds launch_time = LAUNCH_TIMEOUT);
  // Keeps the data folder the launch of `generation` verified, for an erase.
  void keep_launch_data_root(SharedDataRoot root, std::uint64_t generation);
  // The launch registers its child (or, in tests, none): tree and input held, the launch over, the
  // reader running and the HELLO due by `hello_deadline`.
  void register_child(std::optional<OwnedProcessTree> tree, os::Fd input, SteadyInstant hello_deadline);
  // The launch failed before it registered a child: `failed` with `code`, no launch in progress.
  void fail_launch(WhatsAppErrorCode code);
  // A child the launch could not register, which resists its termination, is handed over for the
  // stop or the forced kill to deal with: the launch is over.
  void hand_over_child(OwnedProcessTree tree);
  // ...or is gone at last: the launch is over, and `failed` with the internal failure when its last
  // termination failed.
  void end_child_abort(bool last_termination_failed);
  // A tree that will not go (a child the launch cannot terminate, a tree that outlived its kill):
  // `failed` with the internal failure; whatever tree is held stays.
  void fail_stuck_tree();
  // The application's exit gives up a launch still `starting`: no child may register, `stopping`.
  void give_up_launch();

  // ---------------------------------------------------------------------------------------------
  // Frames

  // "native_<generation>_<n>" for the next request of the generation, counting it; the protocol
  // code, and no change, once the counter is at its bound.
  std::expected<std::string, WhatsAppErrorCode> next_request_id();
  // Takes the connector's input out of the record for a write (an empty descriptor when none).
  os::Fd take_connector_stdin() noexcept;
  // Puts the input back after a write, when the generation is still `generation` and nothing took
  // its place; otherwise the offline code, and `input` stays with the caller, who closes it.
  std::expected<void, WhatsAppErrorCode> restore_connector_stdin(std::uint64_t generation, os::Fd& input);

  // ---------------------------------------------------------------------------------------------
  // Events (the reader's)

  // The HELLO of a `starting` connector: `running`, its handshake complete.
  void accept_hello() noexcept;
  // A STATE_CHANGED the transition check let through: the connection state, the QR cleared unless
  // it is `pairing`, and the reason as the last error (none clears it).
  void apply_connector_state(ConnectorState state, std::optional<std::string> reason);
  // A QR_CHANGED while pairing: the revision advances; a QR expired at `now_millis` is cleared at
  // once, any other is stored with the event's `sequence`. The revision it was stored at, if it
  // was.
  std::optional<std::uint64_t> store_qr(std::string qr, std::uint64_t expires_at, std::uint64_t now_millis,
                                        std::uint64_t sequence);
  // A CONNECTOR_ERROR: its code as the last error, and an expired QR cleared.
  void note_connector_error(std::string code);
  // The event of `sequence` was accepted; then delivered (after a HELLO, its deadline goes).
  void count_event(std::uint64_t sequence) noexcept { m_event_sequence = sequence; }
  void mark_delivered(std::uint64_t sequence, bool hello) noexcept;
  // The event could not be handed to the pages: the input closed, no handshake, no child may
  // register, `failed` with the internal failure.
  void fail_undelivered();
  // The QR stored at `stored_revision` reached its expiry: cleared, if it is still the one held.
  bool expire_qr(std::uint64_t stored_revision);
  // For the status answer: a QR is cleared when the connector no longer pairs or it has expired at
  // `now_millis`.
  bool drop_stale_qr(std::uint64_t now_millis);
  void set_reader_outcome(ReaderOutcome outcome) noexcept { m_reader_outcome = outcome; }

  // ---------------------------------------------------------------------------------------------
  // Failures and stops

  // A failure of this generation: the input closed, no handshake, no child may register, the QR
  // cleared and `code` the last error; `failed` stays `failed`, anything else becomes `stopping`
  // while a tree is held (for the stop that follows) and `failed` without one.
  void record_failure(WhatsAppErrorCode code);
  // After the stop that followed a failure: `failed` with `code`, no handshake.
  void settle_failure(WhatsAppErrorCode code);
  // A lifecycle stop of `generation` is committed: a `starting` or `running` connector becomes
  // `stopping` (QR cleared, no stop result yet, no kill sent). Offline and no change otherwise.
  std::expected<void, WhatsAppErrorCode> mark_stopping(std::uint64_t generation);
  // An erase of this generation is pending from now on.
  void mark_erase_pending() noexcept { m_pending_erase_generation = m_bridge_generation; }
  // The exit stops a connector that has no handshake, or one `stopped` or `failed` that still holds
  // a tree: `stopping` (by mark_stopping where that applies), its input closed.
  void stop_for_exit();
  // The stop of `generation` ended in failure: input closed, tree released (its descriptors closed,
  // no signal sent), `failed` and `disconnected`, the stop forced, `code` as the reader's outcome
  // and the last error. The data root is kept only when an erase of this very generation is
  // pending. Answers `code`; the offline code for another generation and the store code while an
  // erase of another generation is pending, with nothing changed.
  WhatsAppErrorCode fail_stop(std::uint64_t generation, WhatsAppErrorCode code);
  // One look of the stop at a tree whose exit it has not yet seen: the internal failure without a
  // tree or when the look fails; once the tree is gone, the exit is recorded (its success, and the
  // reader's end due by `reader_end_deadline`). Whether it changed the record.
  std::expected<bool, WhatsAppErrorCode> observe_tree_exit(SteadyInstant reader_end_deadline);
  // The grace is over: SIGKILL to the tree's group, which must be gone within `kill_wait` of it
  // (nothing signalled: no deadline, and the next look signals again). The internal failure
  // without a tree or when the signal fails.
  std::expected<void, WhatsAppErrorCode> kill_tree(std::chrono::milliseconds kill_wait);
  // The exit was accounted for: the tree was killed, or its leader exited successfully.
  bool exit_accounted() const noexcept { return m_kill_sent || m_exit_succeeded == true; }
  // Commits the stop of `generation` once its tree is gone and its reader ended cleanly: input and
  // tree released, QR cleared, `disconnected`; `failed` with the internal failure when the tree had
  // to be killed, else `stopped` (`stopping` while an erase of this generation is pending, which
  // keeps the data root). Answers whether it was forced; a stop that already finished answers its
  // result. Offline for another generation, store while another generation's erase is pending, the
  // internal failure when the tree, the reader or the exit do not allow the commit.
  StopOutcome commit_stop(std::uint64_t generation);
  // The hard stop takes the tree out (nothing when none is held): `failed` with the internal
  // failure, the kill under way (no erase may close meanwhile).
  std::optional<OwnedProcessTree> take_tree_for_kill();
  // ...and records its end once the tree is gone: the stop forced, the reader's outcome the
  // internal failure, the data root kept only for a pending erase of this generation.
  void end_kill();

  // ---------------------------------------------------------------------------------------------
  // Erase

  // The data root recorded for `generation`, while no erase of another generation is pending;
  // offline for another generation, else the store code.
  std::expected<SharedDataRoot, WhatsAppErrorCode> erase_data_root(std::uint64_t generation) const;
  // Closes the erase of `generation`: with no `failure`, successfully (the stop was graceful and
  // the erase pending): `stopped`, `disconnected`, no error; with a failure: `failed` with it.
  // Either way the pending erase and the data root go. Refused while a tree is held or a kill runs
  // (internal failure), for another generation (offline), or while another generation's erase is
  // pending or this one's is not as expected (store).
  std::expected<void, WhatsAppErrorCode> finish_erase(std::uint64_t generation,
                                                      std::optional<WhatsAppErrorCode> failure);

private:
  // The module's own tests put a record straight into a state its transitions reach only slowly
  // (a counter at its bound, a generation moved on under a reader); the product never does.
  friend struct BridgeRecordTestAccess;

  void advance_state_revision() noexcept;
  // The one clearing of the QR slot: the revision advances, the QR goes.
  void clear_qr() noexcept;
  void close_connector_stdin() noexcept { (void)m_connector_stdin.close(); }
  // The generation winds down: input closed, no handshake, no QR.
  void wind_down() noexcept;
  // `failed`, with `code` as the last error.
  void enter_failed(WhatsAppErrorCode code);
  // `stopping`, the QR cleared.
  void enter_stopping() noexcept;

  std::uint64_t m_bridge_generation = 0;
  ConnectorProcessState m_process_state = ConnectorProcessState::stopped;
  ConnectorState m_connector_state = ConnectorState::disconnected;
  bool m_handshake_complete = false;
  std::uint64_t m_request_counter = 0;
  std::uint64_t m_event_sequence = 0;
  std::uint64_t m_last_event_sequence = 0;
  std::uint64_t m_state_revision = 0;
  std::optional<CurrentQr> m_current_qr;
  std::optional<std::string> m_last_error_code;
  bool m_launch_in_progress = false;
  std::optional<SteadyInstant> m_launch_deadline;
  std::optional<SteadyInstant> m_hello_deadline;
  bool m_stop_requested = false;
  std::optional<OwnedProcessTree> m_process_tree;
  // The write end of the connector's input; taken out while a frame is written.
  os::Fd m_connector_stdin;
  std::optional<std::pair<SharedDataRoot, std::uint64_t>> m_launch_data_root;
  std::optional<std::uint64_t> m_pending_erase_generation;
  ReaderOutcome m_reader_outcome = ReaderOutcome::none();
  bool m_exit_observed = false;
  std::optional<bool> m_exit_succeeded;
  std::optional<SteadyInstant> m_reader_end_deadline;
  bool m_kill_sent = false;
  std::optional<SteadyInstant> m_kill_deadline;
  std::optional<bool> m_stop_forced;
};

// How long the connector's frame writes and stops wait. The product uses the defaults; tests
// shorten them so that a stop or a stuck write is seen in milliseconds.
struct ConnectorTimes {
  // From an accepted start until the child must be registered.
  std::chrono::milliseconds launch = LAUNCH_TIMEOUT;
  // From registration until the HELLO must have reached the page.
  std::chrono::milliseconds hello = HELLO_TIMEOUT;
  std::chrono::milliseconds frame_write = FRAME_WRITE_TIMEOUT;
  // From the tree's exit until the output must have ended.
  std::chrono::milliseconds reader_end = READER_END_WAIT;
  // From SIGKILL until the tree must be gone.
  std::chrono::milliseconds kill_wait = TREE_KILL_WAIT;
  std::chrono::milliseconds stop_poll = STOP_POLL_INTERVAL;
  // The grace of a stop the page asks for (shutdown, erase).
  std::chrono::milliseconds page_stop_grace = PAGE_STOP_GRACE;
  // The grace of a stop at the application's exit, after SHUTDOWN or for a connector stopping
  // already.
  std::chrono::milliseconds exit_stop_grace = EXIT_STOP_GRACE;
  // The exit waits for a launch in flight in steps of this length, each releasing the lock once...
  std::chrono::milliseconds exit_launch_wait_step = EXIT_LAUNCH_WAIT_STEP;
  // ...and gives up after this in all.
  std::chrono::milliseconds exit_launch_wait_cap = EXIT_LAUNCH_WAIT_CAP;
};

// A handle to the one shared bridge object; copies share it.
class WhatsAppBridgeState {
public:
  struct Shared {
    explicit Shared(ConnectorTimes t) : times(t) {}
    std::mutex lifecycle_mutex;  // guards no data: serialises the lifecycle's changes
    std::mutex erase_mutex;      // guards no data: only the erase takes it, by try-lock
    std::mutex state_mutex;
    std::condition_variable state_cv;  // notified by every change of `record`
    BridgeRecord record;               // guarded by `state_mutex`
    const ConnectorTimes times;        // fixed for the life of the bridge
  };

  WhatsAppBridgeState() : WhatsAppBridgeState(ConnectorTimes{}) {}
  explicit WhatsAppBridgeState(ConnectorTimes times) : m_shared(std::make_shared<Shared>(times)) {}
  Shared& shared() const noexcept { return *m_shared; }

private:
  std::shared_ptr<Shared> m_shared;
};

// Puts the connector's input back after a frame was written, under `state_mutex`, when the
// generation is still current and nothing took its place; otherwise the offline code, and the
// caller keeps (and closes) `input`.
std::expected<void, WhatsAppErrorCode> restore_connector_stdin(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                               os::Fd& input);

// Records that the stop of `generation` ended in failure (BridgeRecord::fail_stop). Takes
// `lifecycle_mutex`, then `state_mutex`. (A code that arrives as text, say from the connector,
// becomes a WhatsAppErrorCode through normalize_error_code before it gets here.)
WhatsAppErrorCode mark_connector_failed(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code);

// How the event reader of `generation` ended; dropped when a newer generation exists.
void record_reader_outcome(WhatsAppBridgeState& bridge, std::uint64_t generation, ReaderOutcome outcome);

// The connector's part of the application's exit, run by both exit events alike on the main
// thread, which it blocks (every wait is capped: the child-process plugin kills whatever is still
// alive after the exit event). A launch in flight is given up when it is still `starting` and
// waited for (in steps, up to the bridge's cap); then the registered child is stopped by its state:
// a connector running with its HELLO is sent SHUTDOWN and its input closed, and stopped within the
// exit grace, as is one `stopping` already; any other is stopped at once. A failed SHUTDOWN or a
// failed stop ends in the forced kill. Running it again finds nothing to do.
void stop_on_exit(WhatsAppBridgeState& bridge);

}  // namespace vl::whatsapp
