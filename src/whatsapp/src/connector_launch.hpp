#pragma once
// Starting the connector: a start is accepted (a new generation) or joins the one under way, the
// bundle is proven (runtime_manifest.hpp), the data folders are made private, the connector is
// spawned as the leader of a process group of its own and registered in the bridge record if the
// launch is still wanted, its output threads start, and the start waits until the connector's
// HELLO has reached the page.
//
// A launch touches the record only to ask whether it is still wanted (just before the spawn), to
// register its child, and to record its failure; everything else works on its own values with no
// lock held. A launch whose generation was superseded, whose start the application's exit cancelled
// or whose deadline passed never registers its child: the child is terminated instead.
#include "event_reader.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/data_dirs.hpp"
#include "vl/whatsapp/process_tree.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vl::fw {
class App;
}

namespace vl::whatsapp {

// The points of a launch a test may stop at (the product sets no hook).
enum class LaunchStep : std::uint8_t {
  checked,  // the bundle and the folders are proven; the launch asks next whether it is still wanted
  spawned,  // the child runs; the launch registers it next
};

// What a launch needs of the application, resolved when the start is asked for.
struct LaunchSetting {
  // The framework's resource folder (the connector bundle is "resources/whatsapp-connector" in it).
  std::expected<std::filesystem::path, std::string> resource_dir = std::unexpected(std::string("unavailable"));
  // The application-data folder, the connector's data root.
  std::expected<std::filesystem::path, std::string> app_data_dir = std::unexpected(std::string("unavailable"));
  // The connector program, as the child-process plugin resolves it among the sidecars.
  std::expected<std::filesystem::path, std::string> program = std::unexpected(std::string("unavailable"));
  // Where the connector's events go, and the wall clock they are checked by.
  std::shared_ptr<PageSink> sink;
  EpochClock clock = now_epoch_millis;
  std::function<void(LaunchStep)> on_step;
};

// The setting of `app`: its resource folder, data folder, sidecar and pages.
LaunchSetting launch_setting_of(fw::App& app);

// Starts the connector or joins the start under way, and answers the generation once the connector
// runs with its HELLO delivered to the page. Refusals: a stop under way (offline); a process tree,
// an input, a launch or an erase still left from before (duplicate); the generation at its bound
// (protocol). Waits, with `state_mutex` only, until the launch's deadline (no-runtime) or, once the
// child is registered, the HELLO deadline (protocol); either failing the connector first. A start
// whose generation ended before its HELLO answers the generation's last error, else offline.
std::expected<std::uint64_t, WhatsAppErrorCode> ensure_connector_started(WhatsAppBridgeState& bridge,
                                                                         const LaunchSetting& setting);

// The launch of an accepted start of `generation` (no lock held by the caller).
std::expected<void, WhatsAppErrorCode> launch_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                        const LaunchSetting& setting);

// A failed launch of `generation`: failed with `code` (normalised), no launch in progress.
void record_launch_failure(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code);

// Terminates a child the launch could not register. A child that resists is terminated again
// every ABORT_RETRY_PAUSE; from the third attempt on (unless the application is exiting) it is
// handed to the record for the stop logic instead, and the internal failure is answered. Answers
// the internal failure as well when the last termination failed.
std::expected<void, WhatsAppErrorCode> abort_spawned_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                               OwnedProcessTree& tree);

}  // namespace vl::whatsapp
