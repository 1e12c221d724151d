#include "erase.hpp"

#include "vl/base/try.hpp"
#include "vl/whatsapp/limits.hpp"

#include <cerrno>
#include <mutex>
#include <utility>

#include <sys/stat.h>

namespace vl::whatsapp {
namespace {

std::unexpected<WhatsAppErrorCode> fail_with(WhatsAppErrorCode code) { return std::unexpected(code); }

// The answer of an erase that found the folders wrong before its frames: the store code when it
// could fail the running connector for it, offline when the connector no longer ran.
WhatsAppErrorCode store_failure(WhatsAppBridgeState& bridge, std::uint64_t generation) {
  return fail_connector_if_running(bridge, generation, WhatsAppErrorCode::store) ? WhatsAppErrorCode::store
                                                                                 : WhatsAppErrorCode::offline;
}

// The root's folders as the erase checks them: the root still the one verified, the session
// folder's path resolved inside it, the root still the one verified. The session folder's path.
std::expected<std::filesystem::path, WhatsAppErrorCode> checked_session_dir(const ConnectorDataRoot& root) {
  VL_TRY(verify_connector_data_root(root));
  std::filesystem::path session = VL_TRY(resolve_session_dir(root.canonical_path));
  VL_TRY(verify_connector_data_root(root));
  return session;
}

// The data root is still the very record the launch verified, for this generation.
std::expected<void, WhatsAppErrorCode> same_root(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                 const SharedDataRoot& root) {
  const SharedDataRoot recorded = VL_TRY(launch_dirs_for_generation(bridge, generation));
  if (recorded.get() != root.get()) return fail_with(WhatsAppErrorCode::store);
  return {};
}

// After a graceful stop: nothing of the session folder is left.
std::expected<void, WhatsAppErrorCode> prove_erased(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                    const SharedDataRoot& root) {
  VL_TRY(same_root(bridge, generation, root));
  const std::filesystem::path session = VL_TRY(checked_session_dir(*root));
  // Looked at without following a link: only "nothing there" counts as erased.
  struct stat st {};
  const bool erased = ::lstat(session.c_str(), &st) != 0 && errno == ENOENT;
  VL_TRY(same_root(bridge, generation, root));
  VL_TRY(verify_connector_data_root(*root));
  if (!erased) return fail_with(WhatsAppErrorCode::store);
  return {};
}

}  // namespace

std::expected<SharedDataRoot, WhatsAppErrorCode> launch_dirs_for_generation(WhatsAppBridgeState& bridge,
                                                                            std::uint64_t generation) {
  auto& shared = bridge.shared();
  std::lock_guard state(shared.state_mutex);
  return shared.record.erase_data_root(generation);
}

std::expected<void, WhatsAppErrorCode> finish_connector_erase(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                              std::optional<WhatsAppErrorCode> failure) {
  auto& shared = bridge.shared();
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  VL_TRY(shared.record.finish_erase(generation, failure));
  shared.state_cv.notify_all();
  return {};
}

std::expected<ConnectorStopResult, WhatsAppErrorCode> disconnect_and_erase_connector(WhatsAppBridgeState& bridge,
                                                                                     const LaunchSetting& setting) {
  auto& shared = bridge.shared();
  std::unique_lock erase(shared.erase_mutex, std::try_to_lock);
  if (!erase.owns_lock()) return fail_with(WhatsAppErrorCode::duplicate);

  // A stopped connector is started first: the connector erases its own profile.
  const std::uint64_t generation = VL_TRY(ensure_connector_started(bridge, setting));

  SharedDataRoot root;
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    const BridgeRecord& record = shared.record;
    if (!record.takes_frames(generation)) {
      return fail_with(WhatsAppErrorCode::offline);
    }
    if (!record.pending_erase_generation() && record.launch_data_root() &&
        record.launch_data_root()->second == generation) {
      root = record.launch_data_root()->first;
    }
  }
  if (!root || !checked_session_dir(*root)) return fail_with(store_failure(bridge, generation));

  VL_TRY(send_lifecycle_frames(bridge, generation, ERASE_FRAMES));
  auto stopped = stop_connector(bridge, generation, shared.times.page_stop_grace);

  std::optional<WhatsAppErrorCode> failure;
  if (!stopped) {
    failure = stopped.error();
  } else if (*stopped) {
    failure = WhatsAppErrorCode::upstream;  // the tree had to be killed: nothing is proven
  } else if (auto proven = prove_erased(bridge, generation, root); !proven) {
    failure = proven.error();
  }
  if (!failure) {
    VL_TRY(finish_connector_erase(bridge, generation, std::nullopt));
    return ConnectorStopResult{generation, true, true};
  }

  bool holds_tree = false;
  {
    std::lock_guard state(shared.state_mutex);
    holds_tree = shared.record.bridge_generation() == generation && shared.record.holds_tree();
  }
  if (holds_tree) (void)kill_connector(bridge, generation);
  (void)finish_connector_erase(bridge, generation, failure);
  return fail_with(*failure);
}

}  // namespace vl::whatsapp
