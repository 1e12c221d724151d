#pragma once
// Test support for the connector's event reader: a page sink that records what reaches the pages,
// a wall clock the test sets, the registration of a connector in the bridge record as the launch
// makes it, and event lines.
#include "event_reader.hpp"
#include "vl/whatsapp/pinned.hpp"
#include "vl/whatsapp/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vl::whatsapp {

// The record's fields, for the tests that put it straight into a state its transitions reach only
// slowly (a counter at its bound, a generation moved on under a reader). Holds references into the
// record: use it under `state_mutex`, as with_record does.
struct BridgeRecordTestAccess {
  explicit BridgeRecordTestAccess(BridgeRecord& r)
      : bridge_generation(r.m_bridge_generation),
        process_state(r.m_process_state),
        connector_state(r.m_connector_state),
        handshake_complete(r.m_handshake_complete),
        request_counter(r.m_request_counter),
        event_sequence(r.m_event_sequence),
        last_event_sequence(r.m_last_event_sequence),
        state_revision(r.m_state_revision),
        current_qr(r.m_current_qr),
        last_error_code(r.m_last_error_code),
        process_tree(r.m_process_tree),
        connector_stdin(r.m_connector_stdin),
        launch_data_root(r.m_launch_data_root),
        pending_erase_generation(r.m_pending_erase_generation),
        reader_outcome(r.m_reader_outcome),
        kill_sent(r.m_kill_sent),
        stop_forced(r.m_stop_forced) {}

  std::uint64_t& bridge_generation;
  ConnectorProcessState& process_state;
  ConnectorState& connector_state;
  bool& handshake_complete;
  std::uint64_t& request_counter;
  std::uint64_t& event_sequence;
  std::uint64_t& last_event_sequence;
  std::uint64_t& state_revision;
  std::optional<CurrentQr>& current_qr;
  std::optional<std::string>& last_error_code;
  std::optional<OwnedProcessTree>& process_tree;
  os::Fd& connector_stdin;
  std::optional<std::pair<SharedDataRoot, std::uint64_t>>& launch_data_root;
  std::optional<std::uint64_t>& pending_erase_generation;
  ReaderOutcome& reader_outcome;
  bool& kill_sent;
  std::optional<bool>& stop_forced;
};

}  // namespace vl::whatsapp

namespace vl::whatsapp::test {

using RecordFields = BridgeRecordTestAccess;

// What the reader hands to the pages, in order.
class RecordingSink final : public PageSink {
public:
  bool main_window_exists() override { return has_main.load(); }
  std::expected<void, std::string> emit(std::string payload) override {
    if (on_emit) on_emit();
    std::lock_guard lock(m_mutex);
    if (refuse.load()) return std::unexpected(std::string("refused"));
    m_payloads.push_back(std::move(payload));
    m_cv.notify_all();
    return {};
  }

  std::vector<std::string> payloads() const {
    std::lock_guard lock(m_mutex);
    return m_payloads;
  }
  // Waits until `count` payloads arrived; false at the deadline.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_payloads.size() >= count; });
  }

  std::atomic<bool> has_main{true};
  std::atomic<bool> refuse{false};
  // Runs inside emit (on the reader's thread, which holds `lifecycle_mutex` then).
  std::function<void()> on_emit;

private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<std::string> m_payloads;
};

// A wall clock in epoch milliseconds that the test sets; copies share it.
struct SettableClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  EpochClock clock() const {
    return [now = now] { return now->load(); };
  }
  // Sets the time and wakes whatever waits on the bridge for it (as a changed record would).
  void set(WhatsAppBridgeState& bridge, std::uint64_t millis) const {
    std::lock_guard lock(bridge.shared().state_mutex);
    now->store(millis);
    bridge.shared().state_cv.notify_all();
  }
};

// Accepts a start and registers a connector as the launch does: a new generation, `starting`,
// the reader running and HELLO awaited. `input` (or none) becomes the record's input and `tree`
// its process tree. Answers the generation.
inline std::uint64_t register_connector(WhatsAppBridgeState& bridge, std::optional<OwnedProcessTree> tree = {},
                                        os::Fd input = {}) {
  auto& shared = bridge.shared();
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t generation = record.start_generation(now).value();
  record.register_child(std::move(tree), std::move(input), now + std::chrono::seconds(8));
  shared.state_cv.notify_all();
  return generation;
}

// A lifecycle stop committed after its frames were written, as the shutdown command makes it.
inline void mark_stopping(WhatsAppBridgeState& bridge) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  EXPECT_TRUE(record.mark_stopping(record.bridge_generation()));
  shared.state_cv.notify_all();
}

// Runs `change` on the record's fields under `state_mutex`.
template <class Change>
void with_record(WhatsAppBridgeState& bridge, Change&& change) {
  std::lock_guard state(bridge.shared().state_mutex);
  change(RecordFields(bridge.shared().record));
  bridge.shared().state_cv.notify_all();
}

// Reads the record under `state_mutex`: `read_record(bridge, &BridgeRecord::process_state)`.
template <class Getter>
auto read_record(WhatsAppBridgeState& bridge, Getter getter) {
  std::lock_guard state(bridge.shared().state_mutex);
  return std::decay_t<std::invoke_result_t<Getter, const BridgeRecord&>>(std::invoke(getter, bridge.shared().record));
}

// Waits until `done(record)` holds (checked under `state_mutex` at every change); false at the
// deadline.
template <class Done>
bool wait_for_record(WhatsAppBridgeState& bridge, Done&& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::unique_lock state(bridge.shared().state_mutex);
  return bridge.shared().state_cv.wait_for(state, timeout, [&] { return done(bridge.shared().record); });
}

inline std::string event_line(std::string_view type, std::string_view payload, std::string_view id = "evt-1") {
  std::string line = R"({"v":1,"id":")";
  line += id;
  line += R"(","type":")";
  line += type;
  line += R"(","payload":)";
  line += payload;
  line += "}\n";
  return line;
}

inline std::string hello_line() {
  return event_line("HELLO",
                    R"({"protocolVersion":1,"connectorVersion":"0.1.0","whatsappWebJsVersion":"1.34.7",)"
                    R"("browserVersion":"146.0.7680.31","capabilities":["qr_pairing","paged_sync",)"
                    R"("live_message_deltas","ordered_send","profile_erasure"]})",
                    "hello-1");
}

inline std::string state_line(std::string_view state, std::string_view reason = "") {
  std::string payload = R"({"state":")" + std::string(state) + "\"";
  if (!reason.empty()) payload += R"(,"reasonCode":")" + std::string(reason) + "\"";
  payload += "}";
  return event_line("STATE_CHANGED", payload);
}

inline std::string qr_line(std::string_view qr, std::uint64_t expires_at) {
  return event_line("QR_CHANGED",
                    R"({"qr":")" + std::string(qr) + R"(","expiresAt":)" + std::to_string(expires_at) + "}");
}

// How many threads of this process carry `name`.
inline int threads_named(std::string_view name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++count;
  }
  return count;
}

// Waits until exactly `count` threads carry `name`; false at the deadline.
inline bool wait_for_threads(std::string_view name, int count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (threads_named(name) != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vl::whatsapp::test
