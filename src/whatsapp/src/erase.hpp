#pragma once
// Signing the connector out: the host deletes nothing itself. It makes sure the connector runs,
// sends it DISCONNECT_AND_ERASE and SHUTDOWN (it erases its own profile and exits), stops its
// process tree, and answers "erased" only once the login session folder under the data root the
// launch verified is provably gone. An erase that fails after its frames were sent leaves the
// connector failed with the failure's code, its tree killed, and no erase pending.
//
// Lock order: `erase_mutex` (try-lock, held for the whole erase), `lifecycle_mutex`,
// `state_mutex`; neither of the last two is held while folders are checked, frames written, the
// stop runs or a tree is killed.
#include "connector_launch.hpp"
#include "connector_lifecycle.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/data_dirs.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace vl::whatsapp {

// The erase: another erase under way is the duplicate code at once. The connector is started (or
// joined) first; then it must be running with its handshake in that generation (else offline, the
// bridge untouched), with no erase pending and the data root its launch recorded, whose folders
// pass their checks (else the connector is failed with the store code, or offline when it no
// longer ran). Then the frames, the stop (the bridge's page stop grace), and the proof: the stop
// was graceful, the data root is still the very one the launch recorded, and nothing is found at
// the session folder's path (not following a link).
std::expected<ConnectorStopResult, WhatsAppErrorCode> disconnect_and_erase_connector(WhatsAppBridgeState& bridge,
                                                                                     const LaunchSetting& setting);

// The data root recorded for `generation` (a shared reference to the very object), under
// `state_mutex` (BridgeRecord::erase_data_root).
std::expected<SharedDataRoot, WhatsAppErrorCode> launch_dirs_for_generation(WhatsAppBridgeState& bridge,
                                                                            std::uint64_t generation);

// Closes the erase of `generation` under `lifecycle_mutex` and `state_mutex`
// (BridgeRecord::finish_erase).
std::expected<void, WhatsAppErrorCode> finish_connector_erase(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                              std::optional<WhatsAppErrorCode> failure);

}  // namespace vl::whatsapp
