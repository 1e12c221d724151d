#pragma once
// The connector's output: the one reader of its event lines, which cuts the stream into frames,
// reads and checks each one, applies it to the bridge record and forwards it to the pages as
// "vl://whatsapp-event". It is strict: the first line it cannot accept ends it and fails the
// connector; a bad line is never skipped and the stream is never resynchronised.
#include "clock.hpp"
#include "vl/os/fd.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vl::fw {
class App;
}

namespace vl::whatsapp {

// Where the reader's events go.
class PageSink {
public:
  virtual ~PageSink() = default;
  // Whether the window "main" is open. Callable from any thread; never waits for the main thread
  // (the reader asks it holding `lifecycle_mutex`, which the status answer takes on the main
  // thread).
  virtual bool main_window_exists() = 0;
  // Hands the page event "vl://whatsapp-event" with `payload` (its JSON text) over for delivery to
  // every webview and returns at once, on the same terms as above.
  virtual std::expected<void, std::string> emit(std::string payload) = 0;
};

// The application's pages: the window "main" as the application keeps track of it, and the
// framework's emit to every webview through the main-thread queue. The application must outlive
// the sink.
std::shared_ptr<PageSink> app_page_sink(fw::App& app);

// The wall clock in milliseconds since the Unix epoch (now_epoch_millis, or a test's own).
using EpochClock = std::function<std::uint64_t()>;

// The payload of the page event: keys in this order, the event object as written by
// write_event_object (its keys, and those of its payload, ascending).
struct BridgeEventEnvelope {
  std::uint64_t bridge_generation = 0;
  std::uint64_t event_sequence = 0;  // 1 for the first event of a generation, then without gaps
  std::string_view event;            // the event object's JSON text
};
[[nodiscard]] bool write_bridge_event(const BridgeEventEnvelope& envelope, std::string& out);

// Writes the envelope and hands it to the sink; the sink's refusal is answered.
std::expected<void, std::string> emit_whatsapp_event(PageSink& sink, const BridgeEventEnvelope& envelope);

// Reads the connector output of `generation` until it ends or a frame is refused, then closes
// it. A clean end while that generation is stopping is recorded as the reader's outcome; every
// other end records the failure with its code and fails the connector with it (fail_connector).
//
// Frames: one line each, ended by a line feed (a carriage return before it is dropped), 1 to
// MAX_FRAME_BYTES bytes of UTF-8 holding one event (event_checks.hpp). Reads are of at most
// EVENT_READ_CHUNK_BYTES into a fixed buffer, and the line buffer is allocated once at its full
// size, so a connector that never ends a line cannot make the reader hold more.
//
// Each accepted event is applied under `lifecycle_mutex` then `state_mutex`, forwarded with the
// generation's next sequence number holding `lifecycle_mutex` only, and recorded as delivered
// (`last_event_sequence`) under `state_mutex` again. While the generation is stopping, a
// STATE_CHANGED to a live state is applied without being forwarded, and a QR_CHANGED while
// pairing is dropped.
void run_event_reader(WhatsAppBridgeState bridge, std::uint64_t generation, os::Fd stdout_pipe,
                      std::shared_ptr<PageSink> sink, EpochClock clock);

// Starts the stdout thread of a launch ("vl-wa-stdout"), detached, running the reader with its
// own reference to the bridge and the sink. False when the thread could not be started; the
// pipe is closed then.
bool run_stdout_thread(WhatsAppBridgeState bridge, std::uint64_t generation, os::Fd stdout_pipe,
                       std::shared_ptr<PageSink> sink, EpochClock clock = now_epoch_millis);

// The withdrawal of a stored QR at its expiry: waits on `state_cv` until `expires_at` by `clock`,
// then drops the QR (advancing `state_revision` and notifying) if it is still the one stored at
// `stored_revision` in `generation`. A replaced or cleared QR, or a newer generation, ends the
// wait at the next notification without any change. Takes only `state_mutex`.
void run_qr_expiry(WhatsAppBridgeState bridge, std::uint64_t expires_at, std::uint64_t generation,
                   std::uint64_t stored_revision, const EpochClock& clock);
// Runs it on a detached thread ("vl-wa-qr-expiry"); the internal failure when that cannot start.
std::expected<void, WhatsAppErrorCode> spawn_qr_expiry(WhatsAppBridgeState bridge, std::uint64_t expires_at,
                                                       std::uint64_t generation, std::uint64_t stored_revision,
                                                       EpochClock clock);

}  // namespace vl::whatsapp
