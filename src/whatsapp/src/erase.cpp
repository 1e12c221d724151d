#include "vl/whatsapp/erase.hpp"

#include "vl/whatsapp/limits.hpp"

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace vl::whatsapp {
namespace {

std::unexpected<WhatsAppErrorCode> fail_with(WhatsAppErrorCode code) { return std::unexpected(code); }

// The answer of an erase that found the folders wrong before its frames: the store code when it
// could fail the running connector for it, offline when the connector no longer ran.
WhatsAppErrorCode store_failure(WhatsAppBridgeState& bridge, std::uint64_t generation) {
  auto applied = fail_connector_if_running(bridge, generation, WhatsAppErrorCode::store);
  if (!applied) return applied.error();
  return *applied ? WhatsAppErrorCode::store : WhatsAppErrorCode::offline;
}

// The root's folders as the erase checks them: the root still the one verified, the session
// folder's path resolved inside it, the root still the one verified. The session folder's path.
std::expected<std::filesystem::path, WhatsAppErrorCode> checked_session_dir(const ConnectorDataRoot& root) {
  if (auto verified = verify_connector_data_root(root); !verified) return fail_with(verified.error());
  auto session = resolve_session_dir(root.canonical_path);
  if (!session) return fail_with(session.error());
  if (auto verified = verify_connector_data_root(root); !verified) return fail_with(verified.error());
  return session;
}

// The data root is still the very record the launch verified, for this generation.
std::optional<WhatsAppErrorCode> same_root(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                           const SharedDataRoot& root) {
  auto recorded = launch_dirs_for_generation(bridge, generation);
  if (!recorded) return recorded.error();
  if (recorded->get() != root.get()) return WhatsAppErrorCode::store;
  return std::nullopt;
}

// After a graceful stop: nothing of the session folder is left. The failure, if any.
std::optional<WhatsAppErrorCode> prove_erased(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                              const SharedDataRoot& root) {
  if (auto other = same_root(bridge, generation, root)) return other;
  auto session = checked_session_dir(*root);
  if (!session) return session.error();
  // Looked at without following a link: only "nothing there" counts as erased.
  struct stat st {};
  const bool erased = ::lstat(session->c_str(), &st) != 0 && errno == ENOENT;
  if (auto other = same_root(bridge, generation, root)) return other;
  if (auto verified = verify_connector_data_root(*root); !verified) return verified.error();
  if (!erased) return WhatsAppErrorCode::store;
  return std::nullopt;
}

}  // namespace

std::expected<bool, WhatsAppErrorCode> fail_connector_if_running(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                                 WhatsAppErrorCode code) {
  auto& shared = bridge.shared();
  const std::string code_text(wire_string(code));
  bool had_tree = false;
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    BridgeRecord& record = shared.record;
    if (!record.takes_frames(generation)) {
      return false;
    }
    record.close_connector_stdin();
    record.handshake_complete = false;
    record.stop_requested = true;
    had_tree = record.process_tree.has_value();
    record.process_state = had_tree ? ConnectorProcessState::stopping : ConnectorProcessState::failed;
    record.advance_state_revision();
    record.current_qr.reset();
    record.last_error_code = code_text;
    shared.state_cv.notify_all();
  }
  if (had_tree) {
    (void)stop_connector(bridge, generation, std::chrono::milliseconds(0));
    std::lock_guard state(shared.state_mutex);
    BridgeRecord& record = shared.record;
    if (record.bridge_generation == generation) {
      record.process_state = ConnectorProcessState::failed;
      record.handshake_complete = false;
      record.last_error_code = code_text;
      shared.state_cv.notify_all();
    }
  }
  return true;
}

std::expected<SharedDataRoot, WhatsAppErrorCode> launch_dirs_for_generation(WhatsAppBridgeState& bridge,
                                                                            std::uint64_t generation) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  const BridgeRecord& record = shared.record;
  if (record.bridge_generation != generation) return fail_with(WhatsAppErrorCode::offline);
  const bool no_other_erase = !record.pending_erase_generation || *record.pending_erase_generation == generation;
  if (no_other_erase && record.launch_data_root && record.launch_data_root->second == generation) {
    return record.launch_data_root->first;
  }
  return fail_with(WhatsAppErrorCode::store);
}

std::expected<void, WhatsAppErrorCode> finish_connector_erase(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                              std::optional<WhatsAppErrorCode> failure) {
  auto& shared = bridge.shared();
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  BridgeRecord& record = shared.record;
  if (record.bridge_generation != generation) return fail_with(WhatsAppErrorCode::offline);
  if (record.process_tree || record.launch_in_progress) return fail_with(WhatsAppErrorCode::upstream);
  if (failure) {
    if (record.pending_erase_generation && *record.pending_erase_generation != generation) {
      return fail_with(WhatsAppErrorCode::store);
    }
  } else if (record.pending_erase_generation != generation || record.stop_forced != false) {
    return fail_with(WhatsAppErrorCode::store);
  }
  record.pending_erase_generation.reset();
  record.launch_data_root.reset();
  record.close_connector_stdin();
  record.handshake_complete = false;
  record.advance_state_revision();
  record.current_qr.reset();
  record.connector_state = ConnectorState::disconnected;
  if (failure) {
    record.process_state = ConnectorProcessState::failed;
    record.last_error_code = std::string(wire_string(*failure));
  } else {
    record.process_state = ConnectorProcessState::stopped;
    record.last_error_code.reset();
  }
  shared.state_cv.notify_all();
  return {};
}

std::expected<void, WhatsAppErrorCode> kill_connector(WhatsAppBridgeState& bridge, std::uint64_t generation) {
  auto& shared = bridge.shared();
  const std::string upstream(wire_string(WhatsAppErrorCode::upstream));
  std::optional<OwnedProcessTree> tree;
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    BridgeRecord& record = shared.record;
    if (record.bridge_generation != generation) return fail_with(WhatsAppErrorCode::offline);
    tree = std::exchange(record.process_tree, std::nullopt);
    if (!tree) return {};
    record.close_connector_stdin();
    record.handshake_complete = false;
    record.process_state = ConnectorProcessState::failed;
    record.advance_state_revision();
    record.current_qr.reset();
    record.last_error_code = upstream;
    record.kill_sent = true;
    record.kill_deadline.reset();
    // While the tree is killed outside the locks no erase may close.
    record.launch_in_progress = true;
    shared.state_cv.notify_all();
  }
  // Until it is gone: a tree that does not vanish within one kill wait is killed again.
  while (!terminate_tree(*tree)) {
    if (auto status = try_wait_tree(*tree); status && *status) break;
    std::this_thread::sleep_for(TREE_POLL_INTERVAL);
  }
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    BridgeRecord& record = shared.record;
    if (record.bridge_generation == generation) {
      record.close_connector_stdin();
      record.handshake_complete = false;
      record.process_state = ConnectorProcessState::failed;
      record.advance_state_revision();
      record.current_qr.reset();
      record.connector_state = ConnectorState::disconnected;
      record.last_error_code = upstream;
      record.stop_forced = true;
      record.kill_sent = true;
      record.kill_deadline.reset();
      record.reader_outcome = ReaderOutcome::failed(WhatsAppErrorCode::upstream);
      record.exit_observed = true;
      record.launch_in_progress = false;
      if (record.pending_erase_generation != generation) record.launch_data_root.reset();
      shared.state_cv.notify_all();
    }
  }
  return {};
}

std::expected<ConnectorStopResult, WhatsAppErrorCode> disconnect_and_erase_connector(WhatsAppBridgeState& bridge,
                                                                                     const LaunchSetting& setting) {
  auto& shared = bridge.shared();
  std::unique_lock erase(shared.erase_mutex, std::try_to_lock);
  if (!erase.owns_lock()) return fail_with(WhatsAppErrorCode::duplicate);

  // A stopped connector is started first: the connector erases its own profile.
  auto started = ensure_connector_started(bridge, setting);
  if (!started) return fail_with(started.error());
  const std::uint64_t generation = *started;

  SharedDataRoot root;
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    const BridgeRecord& record = shared.record;
    if (!record.takes_frames(generation)) {
      return fail_with(WhatsAppErrorCode::offline);
    }
    if (!record.pending_erase_generation && record.launch_data_root && record.launch_data_root->second == generation) {
      root = record.launch_data_root->first;
    }
  }
  if (!root || !checked_session_dir(*root)) return fail_with(store_failure(bridge, generation));

  if (auto sent = send_lifecycle_frames(bridge, generation, ERASE_FRAMES); !sent) return fail_with(sent.error());
  auto stopped = stop_connector(bridge, generation, shared.times.page_stop_grace);

  std::optional<WhatsAppErrorCode> failure;
  if (!stopped) {
    failure = stopped.error();
  } else if (*stopped) {
    failure = WhatsAppErrorCode::upstream;  // the tree had to be killed: nothing is proven
  } else {
    failure = prove_erased(bridge, generation, root);
  }
  if (!failure) {
    if (auto finished = finish_connector_erase(bridge, generation, std::nullopt); !finished) {
      return fail_with(finished.error());
    }
    return ConnectorStopResult{generation, true, true};
  }

  bool holds_tree = false;
  {
    std::lock_guard state(shared.state_mutex);
    holds_tree = shared.record.bridge_generation == generation && shared.record.process_tree.has_value();
  }
  if (holds_tree) (void)kill_connector(bridge, generation);
  (void)finish_connector_erase(bridge, generation, failure);
  return fail_with(*failure);
}

}  // namespace vl::whatsapp
