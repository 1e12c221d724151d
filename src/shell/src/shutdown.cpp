#include "vl/shell/shutdown.hpp"

#include "vl/engine/lifecycle.hpp"
#include "vl/whatsapp/frames.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace vl::shell {

namespace {

using whatsapp::BridgeRecord;
using whatsapp::ConnectorProcessState;
using whatsapp::WhatsAppErrorCode;
using Clock = std::chrono::steady_clock;

// The checks after the frame was written, with `lifecycle_mutex` held: the code that fails them, if any.
std::optional<WhatsAppErrorCode> settle_after_frame(whatsapp::WhatsAppBridgeState::Shared& shared,
                                                    whatsapp::ConnectorOperations& ops, std::uint64_t generation) {
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& bridge = shared.record;
  if (bridge.bridge_generation != generation || bridge.connector_stdin) return WhatsAppErrorCode::offline;
  if (auto marked = ops.mark_connector_stopping(bridge, generation); !marked) return marked.error();
  if (!bridge.process_tree) return WhatsAppErrorCode::offline;
  shared.state_cv.notify_all();
  return std::nullopt;
}

std::expected<void, WhatsAppErrorCode> frame_and_close(whatsapp::WhatsAppBridgeState& bridge_state,
                                                       whatsapp::ConnectorOperations& ops, std::uint64_t generation) {
  auto& shared = bridge_state.shared();
  std::unique_lock lifecycle(shared.lifecycle_mutex);
  std::unique_lock state(shared.state_mutex);
  BridgeRecord& bridge = shared.record;
  if (bridge.bridge_generation != generation || bridge.process_state != ConnectorProcessState::running ||
      !bridge.handshake_complete) {
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  auto id = ops.next_request_id(bridge);
  if (!id) return std::unexpected(id.error());
  auto frame = whatsapp::encode_ndjson_frame(whatsapp::native_frame(*id, whatsapp::SHUTDOWN_COMMAND));
  if (!frame) return std::unexpected(frame.error());
  std::optional<int> stdin_fd = std::exchange(bridge.connector_stdin, std::nullopt);
  state.unlock();
  if (!stdin_fd) {
    lifecycle.unlock();
    ops.fail_connector(bridge_state, generation, WhatsAppErrorCode::offline);
    return std::unexpected(WhatsAppErrorCode::offline);
  }
  auto written = ops.write_frame_with_timeout(*stdin_fd, std::move(*frame));
  if (!written) {
    lifecycle.unlock();
    ops.fail_connector(bridge_state, generation, written.error());
    return std::unexpected(written.error());
  }
  auto failed = settle_after_frame(shared, ops, generation);
  // The descriptor the write handed back is closed, not put back: the connector reads to its end.
  ::close(*written);
  lifecycle.unlock();
  if (failed) {
    ops.fail_connector(bridge_state, generation, *failed);
    return std::unexpected(*failed);
  }
  return {};
}

}  // namespace

std::expected<void, WhatsAppErrorCode> shutdown_connector_on_exit(whatsapp::WhatsAppBridgeState& bridge,
                                                                  whatsapp::ConnectorOperations& ops,
                                                                  std::uint64_t generation) {
  auto sent = frame_and_close(bridge, ops, generation);
  if (sent) return {};
  auto killed = ops.kill_connector(bridge, generation);
  return std::unexpected(killed ? sent.error() : killed.error());
}

void stop_connector_on_exit(whatsapp::WhatsAppBridgeState& bridge_state, whatsapp::ConnectorOperations& ops,
                            const ShutdownTimes& times) {
  auto& shared = bridge_state.shared();
  BridgeRecord& bridge = shared.record;
  std::unique_lock lifecycle(shared.lifecycle_mutex);
  std::unique_lock state(shared.state_mutex);

  if (!bridge.process_tree && bridge.launch_in_progress) {
    const std::uint64_t launching = bridge.bridge_generation;
    if (bridge.process_state == ConnectorProcessState::starting) {
      // The launch is given up: its launcher sees the stop request and does not start the connector.
      bridge.stop_requested = true;
      bridge.process_state = ConnectorProcessState::stopping;
      bridge.handshake_complete = false;
      bridge.advance_state_revision();
      bridge.current_qr.reset();
      shared.state_cv.notify_all();
    }
    state.unlock();
    lifecycle.unlock();
    // Waits holding only `state_mutex`, in re-armed steps (each step releases the lock once), and gives
    // up after the cap: every launch ends within its own deadline, so the cap only ever matters
    // when something is broken, and the plugin's kill at exit still leaves nothing behind.
    const auto give_up = Clock::now() + times.launch_wait_cap;
    auto in_flight = [&] { return bridge.bridge_generation == launching && bridge.launch_in_progress; };
    state.lock();
    while (in_flight() && Clock::now() < give_up) {
      auto step_end = std::min(Clock::now() + times.launch_wait_step, give_up);
      if (!shared.state_cv.wait_until(state, step_end, [&] { return !in_flight(); })) {
        state.unlock();
        state.lock();
      }
    }
    state.unlock();
    lifecycle.lock();
    state.lock();
  }

  if (!bridge.process_tree) return;
  const std::uint64_t generation = bridge.bridge_generation;
  std::chrono::seconds grace{0};
  switch (bridge.process_state) {
    case ConnectorProcessState::stopping: grace = times.connector_grace; break;
    case ConnectorProcessState::running:
      if (bridge.handshake_complete) {
        state.unlock();
        lifecycle.unlock();
        if (!shutdown_connector_on_exit(bridge_state, ops, generation)) {
          (void)ops.kill_connector(bridge_state, generation);
          return;
        }
        grace = times.connector_grace;
        break;
      }
      [[fallthrough]];
    case ConnectorProcessState::starting:
      (void)ops.mark_connector_stopping(bridge, generation);
      bridge.close_connector_stdin();
      break;
    case ConnectorProcessState::stopped:
    case ConnectorProcessState::failed:
      bridge.process_state = ConnectorProcessState::stopping;
      bridge.advance_state_revision();
      bridge.current_qr.reset();
      bridge.close_connector_stdin();
      break;
  }
  if (state.owns_lock()) state.unlock();
  if (lifecycle.owns_lock()) lifecycle.unlock();
  if (!ops.stop_connector(bridge_state, generation, grace)) (void)ops.kill_connector(bridge_state, generation);
}

void stop_engines_on_exit(engine::EngineLifecycleState& engines, const ShutdownTimes& times, KillEngines kill) {
  std::unique_lock lock(engines.lock);
  engines.shutting_down = true;
  engines.changed.notify_all();
  // A spawn still in progress files its child (which is then taken below) or gives up; a stuck
  // one is not waited for past the cap.
  const auto spawns_give_up = Clock::now() + times.spawns_cap;
  std::optional<Clock::time_point> watchers_give_up;
  for (;;) {
    engines.changed.wait_until(lock, spawns_give_up, [&] { return engines.spawns_in_progress == 0; });
    auto taken = std::move(engines.children);
    engines.children.clear();
    engines.current_generation.reset();
    for (const auto& [generation, child] : taken) engines.retiring.insert(generation);
    if (taken.empty()) {
      if (engines.retiring.empty()) return;
      // The watchers remove their generations as their children end; after the cap the rest is
      // left to the plugin's kill at exit.
      if (!watchers_give_up) watchers_give_up = Clock::now() + times.watchers_cap;
      if (engines.changed.wait_until(lock, *watchers_give_up) == std::cv_status::timeout &&
          Clock::now() >= *watchers_give_up) {
        return;
      }
      continue;
    }
    lock.unlock();
    // std::map keeps the generations ascending.
    for (auto& entry : taken) {
      engine::KillList one;
      one.emplace_back(entry.first, std::move(entry.second));
      kill(std::move(one));
    }
    lock.lock();
    watchers_give_up = Clock::now() + times.watchers_cap;
  }
}

void stop_sidecars_on_exit(whatsapp::WhatsAppBridgeState* bridge, whatsapp::ConnectorOperations* ops,
                           engine::EngineLifecycleState* engines, const ShutdownTimes& times) {
  if (bridge != nullptr && ops != nullptr) stop_connector_on_exit(*bridge, *ops, times);
  if (engines != nullptr) stop_engines_on_exit(*engines, times);
}

}  // namespace vl::shell
