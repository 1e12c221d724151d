// The connector's part of the application's exit.
#include "connector_lifecycle.hpp"
#include "vl/whatsapp/state.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace vl::whatsapp {

void stop_on_exit(WhatsAppBridgeState& bridge) {
  using Clock = std::chrono::steady_clock;
  auto& shared = bridge.shared();
  const ConnectorTimes& times = shared.times;
  BridgeRecord& record = shared.record;
  std::unique_lock lifecycle(shared.lifecycle_mutex);
  std::unique_lock state(shared.state_mutex);

  if (!record.holds_tree() && record.launch_in_progress()) {
    const std::uint64_t launching = record.bridge_generation();
    if (record.process_state() == ConnectorProcessState::starting) {
      // The launch is given up: its launcher sees the stop request and does not start the connector.
      record.give_up_launch();
      shared.state_cv.notify_all();
    }
    state.unlock();
    lifecycle.unlock();
    // Waits holding only `state_mutex`, in re-armed steps (each step releases the lock once), and
    // gives up after the cap: every launch ends within its own deadline, so the cap only ever
    // matters when something is broken, and the plugin's kill at exit still leaves nothing behind.
    const auto give_up = Clock::now() + times.exit_launch_wait_cap;
    const auto in_flight = [&] { return record.bridge_generation() == launching && record.launch_in_progress(); };
    state.lock();
    while (in_flight() && Clock::now() < give_up) {
      const auto step_end = std::min(Clock::now() + times.exit_launch_wait_step, give_up);
      if (!shared.state_cv.wait_until(state, step_end, [&] { return !in_flight(); })) {
        state.unlock();
        state.lock();
      }
    }
    state.unlock();
    lifecycle.lock();
    state.lock();
  }

  if (!record.holds_tree()) return;
  const std::uint64_t generation = record.bridge_generation();
  std::chrono::milliseconds grace{0};
  if (record.process_state() == ConnectorProcessState::stopping) {
    grace = times.exit_stop_grace;
  } else if (record.takes_frames()) {
    state.unlock();
    lifecycle.unlock();
    if (!shutdown_connector_on_exit(bridge, generation)) {
      (void)kill_connector(bridge, generation);
      return;
    }
    grace = times.exit_stop_grace;
  } else {
    // Without its HELLO it gets no frame; `stopped` or `failed` with a tree still held, nor does it.
    record.stop_for_exit();
    shared.state_cv.notify_all();
  }
  if (state.owns_lock()) state.unlock();
  if (lifecycle.owns_lock()) lifecycle.unlock();
  if (!stop_connector(bridge, generation, grace)) (void)kill_connector(bridge, generation);
}

}  // namespace vl::whatsapp
