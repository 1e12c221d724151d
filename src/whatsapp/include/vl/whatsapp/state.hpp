#pragma once
// The connector's bridge record: everything the host knows of the connector, in one shared object
// that every holder of the handle sees, for the whole life of the process.
//
// Lock order: `erase_mutex` (try-lock only) before `lifecycle_mutex` before `state_mutex`;
// `state_cv` is waited on only with `state_mutex` held. Taken by blocking-pool threads, the
// connector's reader threads and the main thread (status answer, shutdown).
//
// These are plain std::mutex: one is never left broken by a holder that failed (an exception
// unwinds through the guard and unlocks it), so no operation has a broken-lock branch.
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
  std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch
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

// Every field describes the current generation; an accepted start puts them all back to these
// values (see start_generation).
struct BridgeRecord {
  std::uint64_t bridge_generation = 0;  // never above MAX_BRIDGE_GENERATION
  ConnectorProcessState process_state = ConnectorProcessState::stopped;
  ConnectorState connector_state = ConnectorState::disconnected;
  bool handshake_complete = false;
  std::uint64_t request_counter = 0;  // never above MAX_REQUEST_COUNTER
  std::uint64_t event_sequence = 0;  // of the last accepted event
  std::uint64_t last_event_sequence = 0;  // of the last event delivered to the page
  std::uint64_t state_revision = 0;  // advanced whenever the QR slot is stored or cleared
  std::optional<CurrentQr> current_qr;
  std::optional<std::string> last_error_code;  // always a wire string of WhatsAppErrorCode
  bool launch_in_progress = false;
  std::optional<SteadyInstant> launch_deadline;
  std::optional<SteadyInstant> hello_deadline;
  bool stop_requested = false;
  std::optional<OwnedProcessTree> process_tree;
  // The write end of the connector's input; taken out while a frame is written. Whoever empties
  // the field closes the descriptor.
  std::optional<int> connector_stdin;
  // The data folder the launch verified, with its generation; kept for an erase.
  std::optional<std::pair<SharedDataRoot, std::uint64_t>> launch_data_root;
  std::optional<std::uint64_t> pending_erase_generation;
  ReaderOutcome reader_outcome = ReaderOutcome::none();
  bool exit_observed = false;
  std::optional<bool> exit_succeeded;
  std::optional<SteadyInstant> reader_end_deadline;
  bool kill_sent = false;
  std::optional<SteadyInstant> kill_deadline;
  // The result of the finished stop of this generation: true when the tree had to be killed.
  std::optional<bool> stop_forced;

  // Advances the change counter; after the largest value it continues at 1, so 0 only ever means
  // "unchanged since the generation began".
  void advance_state_revision() noexcept {
    ++state_revision;
    if (state_revision == 0) state_revision = 1;
  }
  // Closes and empties `connector_stdin`.
  void close_connector_stdin() noexcept;
  // Running with its HELLO accepted (of `generation`): the connector takes frames.
  bool takes_frames() const noexcept {
    return process_state == ConnectorProcessState::running && handshake_complete;
  }
  bool takes_frames(std::uint64_t generation) const noexcept {
    return bridge_generation == generation && takes_frames();
  }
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

// With `state_mutex` held. Accepts a start: the generation rises by one and every other field
// goes back to its initial value, except that the connector is `starting`, a launch is in progress
// and its deadline is `now` plus the launch time. The generation at its bound is the protocol code,
// with nothing changed. Whether a start may be accepted at all is the launcher's to check.
std::expected<std::uint64_t, WhatsAppErrorCode> start_generation(
    BridgeRecord& record, SteadyInstant now, std::chrono::milliseconds launch_time = LAUNCH_TIMEOUT);

// With `state_mutex` held: "native_<generation>_<n>" for the next request of the generation,
// counting it; the protocol code, and no change, once the counter is at its bound.
std::expected<std::string, WhatsAppErrorCode> next_request_id(BridgeRecord& record);

// Puts the connector's input back after a frame was written, when the generation is still current
// and nothing took its place; otherwise the offline code, and the caller keeps (and closes) `fd`.
std::expected<void, WhatsAppErrorCode> restore_connector_stdin(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                               int fd);

// Records that the stop of `generation` ended in failure: the input closed, the tree released (its
// descriptors closed, no signal sent), the connector `failed` and `disconnected`, the stop forced,
// `code` as the reader's outcome and the last error. The data root is kept only when an erase of
// this very generation is pending. Takes `lifecycle_mutex`, then `state_mutex`. Answers `code`;
// the offline code for another generation and the store code while an erase of another
// generation is pending, with nothing changed. (A code that arrives as text, say from the
// connector, becomes a WhatsAppErrorCode through normalize_error_code before it gets here.)
WhatsAppErrorCode mark_connector_failed(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                        WhatsAppErrorCode code);

// How the event reader of `generation` ended; dropped when a newer generation exists.
void record_reader_outcome(WhatsAppBridgeState& bridge, std::uint64_t generation, ReaderOutcome outcome);

}  // namespace vl::whatsapp
