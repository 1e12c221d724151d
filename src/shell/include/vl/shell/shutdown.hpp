#pragma once
// Stopping the sidecars when the application exits: the connector first, then the engines. Both
// exit events run it alike; the second finds nothing left to do. It runs on the main thread and
// blocks it, so every wait is capped: a termination that is never seen must not hang the quit (the
// child-process plugin kills and reaps whatever is still alive after the exit event).
#include "vl/engine/lifecycle.hpp"
#include "vl/engine/state.hpp"
#include "vl/whatsapp/operations.hpp"
#include "vl/whatsapp/state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>

namespace vl::shell {

struct ShutdownTimes {
  // The launch wait is re-armed in steps of this length while a connector launch is in flight...
  std::chrono::milliseconds launch_wait_step{std::chrono::seconds(10)};
  // ...and gives up after this in all (a launch gives up by itself after 30 s).
  std::chrono::milliseconds launch_wait_cap{std::chrono::seconds(35)};
  // How long engine spawns in progress are waited for.
  std::chrono::milliseconds spawns_cap{std::chrono::seconds(10)};
  // How long the engines' output watchers get to see their children end, after the last kill.
  std::chrono::milliseconds watchers_cap{std::chrono::seconds(10)};
  // The connector's grace after the SHUTDOWN frame or when it was stopping already; else none.
  std::chrono::seconds connector_grace{3};
};

// Sends the connector of `generation` the SHUTDOWN frame and closes its standard input; any
// failure kills the connector and is the result.
std::expected<void, whatsapp::WhatsAppErrorCode> shutdown_connector_on_exit(whatsapp::WhatsAppBridgeState& bridge,
                                                                            whatsapp::ConnectorOperations& ops,
                                                                            std::uint64_t generation);

// The connector half: waits out a launch in flight, then stops the registered child by its state.
void stop_connector_on_exit(whatsapp::WhatsAppBridgeState& bridge, whatsapp::ConnectorOperations& ops,
                            const ShutdownTimes& times = {});

// The engine half: no new spawn from now on; every child is taken out, killed in generation order
// (one `kill` call per child), and its watcher's end awaited.
using KillEngines = void (*)(engine::KillList);
void stop_engines_on_exit(engine::EngineLifecycleState& engines, const ShutdownTimes& times = {},
                          KillEngines kill = engine::kill_engine_children);

// Both halves, each skipped when its record (or the connector's operations) is absent.
void stop_sidecars_on_exit(whatsapp::WhatsAppBridgeState* bridge, whatsapp::ConnectorOperations* ops,
                           engine::EngineLifecycleState* engines, const ShutdownTimes& times = {});

}  // namespace vl::shell
