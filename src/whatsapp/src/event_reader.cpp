#include "event_reader.hpp"

#include "connector_lifecycle.hpp"
#include "event_checks.hpp"
#include "threads.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/fw/windows.hpp"
#include "vl/json/writer.hpp"
#include "vl/whatsapp/limits.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>

namespace vl::whatsapp {
namespace {

constexpr std::string_view SERIALIZE_INVARIANT = "validated WhatsApp event must serialize";

class AppPageSink final : public PageSink {
public:
  explicit AppPageSink(fw::App& app) : m_app(app) {}
  bool main_window_exists() override { return m_app.window_exists(fw::MAIN_WINDOW_LABEL); }
  std::expected<void, std::string> emit(std::string payload) override {
    return m_app.emit_to_every_webview(WHATSAPP_EVENT_NAME, std::move(payload));
  }

private:
  fw::App& m_app;
};

bool is_live_process_state(ConnectorProcessState state) noexcept {
  return state == ConnectorProcessState::starting || state == ConnectorProcessState::running ||
         state == ConnectorProcessState::stopping;
}

// The connection states a stopping connector may still report without the page hearing of it.
bool is_quiet_while_stopping(ConnectorState state) noexcept {
  switch (state) {
    case ConnectorState::pairing:
    case ConnectorState::connecting:
    case ConnectorState::initial_sync:
    case ConnectorState::ready:
    case ConnectorState::reconnecting: return true;
    case ConnectorState::disconnected:
    case ConnectorState::needs_relink:
    case ConnectorState::failed: return false;
  }
  return false;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A QR stored by an event, for its expiry.
struct StoredQr {
  std::uint64_t expires_at = 0;
  std::uint64_t revision = 0;
};

class EventReader {
public:
  EventReader(WhatsAppBridgeState bridge, std::uint64_t generation, os::Fd pipe, std::shared_ptr<PageSink> sink,
              EpochClock clock)
      : m_bridge(std::move(bridge)),
        m_generation(generation),
        m_pipe(std::move(pipe)),
        m_sink(std::move(sink)),
        m_clock(std::move(clock)),
        m_read(new std::uint8_t[EVENT_READ_CHUNK_BYTES]),
        m_line(new char[MAX_FRAME_BYTES]) {}

  // Reads to the end; nothing for a clean end while stopping, else the code it ended on.
  std::optional<WhatsAppErrorCode> run() {
    for (;;) {
      if (m_position == m_filled) {
        if (m_ended) {
          if (m_line_size != 0) return WhatsAppErrorCode::protocol;  // the output ended inside a line
          return clean_end();
        }
        // Interrupted reads are repeated: a stray signal is no reason to fail a healthy connector.
        auto got = os::read_some(m_pipe.get(), std::span(m_read.get(), EVENT_READ_CHUNK_BYTES));
        if (!got) return WhatsAppErrorCode::protocol;
        m_position = 0;
        m_filled = *got;
        m_ended = *got == 0;
        continue;
      }
      const std::uint8_t* start = m_read.get() + m_position;
      const std::size_t available = m_filled - m_position;
      const auto* feed = static_cast<const std::uint8_t*>(std::memchr(start, '\n', available));
      const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - start) : available;
      // A byte that finds the line buffer full ends the reader, line feed or not after it.
      if (take > MAX_FRAME_BYTES - m_line_size) return WhatsAppErrorCode::protocol;
      std::memcpy(m_line.get() + m_line_size, start, take);
      m_line_size += take;
      m_position += take;
      if (feed == nullptr) continue;
      ++m_position;
      std::string_view frame(m_line.get(), m_line_size);
      m_line_size = 0;
      if (!frame.empty() && frame.back() == '\r') frame.remove_suffix(1);
      if (auto refused = handle_frame(frame)) return refused;
    }
  }

private:
  // Nothing to read on, or the code the frame ends the reader with.
  std::optional<WhatsAppErrorCode> handle_frame(std::string_view frame) {
    // Envelope, payload record and field checks, before any lock. An empty frame, text that is
    // not UTF-8 anywhere in it and anything but one JSON value are refused by the strict reader.
    auto event = read_checked_event(frame);
    if (!event) return event.error();
    m_event_json.clear();
    if (!write_event_object(*event, m_event_json)) fw::fatal(SERIALIZE_INVARIANT);

    auto& shared = m_bridge.shared();
    std::unique_lock lifecycle(shared.lifecycle_mutex);
    std::unique_lock state(shared.state_mutex);
    BridgeRecord& record = shared.record;
    if (record.bridge_generation() != m_generation || !is_live_process_state(record.process_state())) {
      return WhatsAppErrorCode::offline;
    }
    if (!record.handshake_complete()) {
      if (event->type != EventType::hello || record.process_state() != ConnectorProcessState::starting) {
        return WhatsAppErrorCode::protocol;
      }
      record.accept_hello();
    } else if (event->type == EventType::hello) {
      return WhatsAppErrorCode::protocol;
    }

    if (record.process_state() == ConnectorProcessState::stopping) {
      if (const auto* changed = std::get_if<StateChangedPayload>(&event->payload);
          changed != nullptr && is_quiet_while_stopping(changed->state)) {
        if (!is_allowed_connector_transition(record.connector_state(), changed->state)) {
          return WhatsAppErrorCode::protocol;
        }
        record.apply_connector_state(changed->state, changed->reason_code);
        shared.state_cv.notify_all();
        return std::nullopt;
      }
      if (event->type == EventType::qr_changed) {
        if (record.connector_state() == ConnectorState::pairing) return std::nullopt;  // dropped unseen
        return WhatsAppErrorCode::protocol;
      }
    }

    if (record.event_sequence() >= MAX_EVENT_SEQUENCE) return WhatsAppErrorCode::protocol;
    const std::uint64_t sequence = record.event_sequence() + 1;
    std::optional<StoredQr> stored;
    if (const auto* changed = std::get_if<StateChangedPayload>(&event->payload)) {
      if (!is_allowed_connector_transition(record.connector_state(), changed->state)) {
        return WhatsAppErrorCode::protocol;
      }
      record.apply_connector_state(changed->state, changed->reason_code);
    } else if (const auto* qr = std::get_if<QrChangedPayload>(&event->payload)) {
      if (record.connector_state() != ConnectorState::pairing) return WhatsAppErrorCode::protocol;
      const std::uint64_t now = m_clock();
      if (qr->expires_at > saturating_add(now, QR_WINDOW_MILLIS)) return WhatsAppErrorCode::protocol;
      if (auto revision = record.store_qr(qr->qr, qr->expires_at, now, sequence)) {
        stored = StoredQr{qr->expires_at, *revision};
      }
    } else if (const auto* error = std::get_if<ConnectorErrorPayload>(&event->payload)) {
      record.note_connector_error(error->code);
    }
    record.count_event(sequence);
    state.unlock();

    // Forwarding, with `lifecycle_mutex` still held: whoever changes the lifecycle next sees this
    // event delivered first. Neither call waits for the main thread.
    bool forwarded = m_sink->main_window_exists();
    if (forwarded) {
      forwarded = emit_whatsapp_event(*m_sink, {m_generation, sequence, m_event_json}).has_value();
    }
    if (!forwarded) {
      state.lock();
      if (record.bridge_generation() == m_generation && record.event_sequence() == sequence) {
        record.fail_undelivered();
        shared.state_cv.notify_all();
      }
      return WhatsAppErrorCode::upstream;
    }

    // Delivered.
    state.lock();
    if (record.bridge_generation() != m_generation || record.event_sequence() != sequence) {
      return WhatsAppErrorCode::offline;
    }
    record.mark_delivered(sequence, event->type == EventType::hello);
    bool expiry_due = false;
    if (stored) {
      if (m_clock() < stored->expires_at) {
        expiry_due = true;
      } else {
        (void)record.expire_qr(stored->revision);  // expired while it was being forwarded
      }
    }
    shared.state_cv.notify_all();
    state.unlock();
    if (expiry_due && !spawn_qr_expiry(m_bridge, stored->expires_at, m_generation, stored->revision, m_clock)) {
      return WhatsAppErrorCode::upstream;
    }
    return std::nullopt;
  }

  // The output ended between frames. Quiet only while this generation is being stopped. The
  // lifecycle lock is taken first so that a stop committed just as the connector exits (its
  // SHUTDOWN written, the commit not yet made) counts as the stop it is.
  std::optional<WhatsAppErrorCode> clean_end() {
    auto& shared = m_bridge.shared();
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    BridgeRecord& record = shared.record;
    if (record.bridge_generation() != m_generation || record.process_state() != ConnectorProcessState::stopping) {
      return WhatsAppErrorCode::offline;
    }
    record.set_reader_outcome(ReaderOutcome::clean_end());
    shared.state_cv.notify_all();
    return std::nullopt;
  }

  WhatsAppBridgeState m_bridge;
  std::uint64_t m_generation;
  os::Fd m_pipe;
  std::shared_ptr<PageSink> m_sink;
  EpochClock m_clock;
  std::unique_ptr<std::uint8_t[]> m_read;
  std::size_t m_position = 0;
  std::size_t m_filled = 0;
  bool m_ended = false;
  std::unique_ptr<char[]> m_line;
  std::size_t m_line_size = 0;
  std::string m_event_json;
};

}  // namespace

std::shared_ptr<PageSink> app_page_sink(fw::App& app) { return std::make_shared<AppPageSink>(app); }

bool write_bridge_event(const BridgeEventEnvelope& envelope, std::string& out) {
  json::ObjectWriter w(out);
  w.unsigned_integer("bridgeGeneration", envelope.bridge_generation);
  w.unsigned_integer("eventSequence", envelope.event_sequence);
  w.raw("event", envelope.event);
  return w.finish();
}

std::expected<void, std::string> emit_whatsapp_event(PageSink& sink, const BridgeEventEnvelope& envelope) {
  // Sized once: the event object and two numbers with their keys.
  constexpr std::size_t ENVELOPE_BYTES = 96;
  std::string payload;
  payload.reserve(envelope.event.size() + ENVELOPE_BYTES);
  if (!write_bridge_event(envelope, payload)) fw::fatal(SERIALIZE_INVARIANT);
  return sink.emit(std::move(payload));
}

void run_event_reader(WhatsAppBridgeState bridge, std::uint64_t generation, os::Fd stdout_pipe,
                      std::shared_ptr<PageSink> sink, EpochClock clock) {
  std::optional<WhatsAppErrorCode> failure;
  {
    EventReader reader(bridge, generation, std::move(stdout_pipe), std::move(sink), std::move(clock));
    failure = reader.run();
  }
  // Every end but the quiet one, with the pipe and the buffers gone and no lock held: recorded
  // first, so that the stop below finds it, then the connector is failed.
  if (!failure) return;
  record_reader_outcome(bridge, generation, ReaderOutcome::failed(*failure));
  fail_connector(bridge, generation, *failure);
}

bool run_stdout_thread(WhatsAppBridgeState bridge, std::uint64_t generation, os::Fd stdout_pipe,
                       std::shared_ptr<PageSink> sink, EpochClock clock) {
  // The lambda owns the pipe: it closes with the lambda if the thread never starts.
  auto pipe = std::make_shared<os::Fd>(std::move(stdout_pipe));
  return start_detached_thread(STDOUT_THREAD_NAME, [bridge = std::move(bridge), generation, pipe,
                                                    sink = std::move(sink), clock = std::move(clock)]() mutable {
    run_event_reader(std::move(bridge), generation, std::move(*pipe), std::move(sink), std::move(clock));
  });
}

void run_qr_expiry(WhatsAppBridgeState bridge, std::uint64_t expires_at, std::uint64_t generation,
                   std::uint64_t stored_revision, const EpochClock& clock) {
  auto& shared = bridge.shared();
  std::unique_lock state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  for (;;) {
    if (record.bridge_generation() != generation || !record.current_qr() ||
        record.current_qr()->state_revision != stored_revision) {
      return;  // replaced, cleared, or another generation: nothing of ours is left
    }
    const std::uint64_t now = clock();
    if (now >= expires_at) {
      (void)record.expire_qr(stored_revision);
      shared.state_cv.notify_all();
      return;
    }
    // Any change of the record wakes this early; a wall clock that moved is read again then.
    const std::uint64_t left = std::min(expires_at - now, QR_WINDOW_MILLIS);
    shared.state_cv.wait_for(state, std::chrono::milliseconds(static_cast<std::int64_t>(left)));
  }
}

std::expected<void, WhatsAppErrorCode> spawn_qr_expiry(WhatsAppBridgeState bridge, std::uint64_t expires_at,
                                                       std::uint64_t generation, std::uint64_t stored_revision,
                                                       EpochClock clock) {
  if (!start_detached_thread(QR_EXPIRY_THREAD_NAME, [bridge = std::move(bridge), expires_at, generation,
                                                     stored_revision, clock = std::move(clock)] {
        run_qr_expiry(bridge, expires_at, generation, stored_revision, clock);
      })) {
    return std::unexpected(WhatsAppErrorCode::upstream);
  }
  return {};
}

}  // namespace vl::whatsapp
