#pragma once
// Launching the engine sidecar, watching its output, and the supervisor the setup hook starts.
//
// Every launch attempt takes a new endpoint generation and tells the page "in-process" at once;
// its child is filed in the lifecycle record under that generation, and a child that a newer
// launch has superseded is retired and killed. One output watcher per child publishes the port
// the child announces and, when the child ends, withdraws it and removes the child from the
// record. The setup hook calls spawn_engine_sidecar once on the main thread; it never waits for
// the engine to become ready.
#include "vl/engine/endpoint.hpp"
#include "vl/engine/state.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/child_process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vl::engine {

// What stops the process when the launch bookkeeping breaks an invariant.
inline constexpr std::string_view SPAWN_COUNTER_OVERFLOW = "engine spawn counter overflow";
inline constexpr std::string_view SPAWN_COUNTER_UNDERFLOW = "engine spawn counter underflow";
inline constexpr std::string_view CHILD_GENERATION_REUSED = "engine child generation reused";

// What a launch needs of the child-process plugin: the sidecar's command by name (refused for a
// name the packaging does not ship) and the spawn itself. The application's is the registered
// plugin; tests put themselves between the launch and a real plugin to choose when things happen.
class EngineSpawner {
public:
  virtual ~EngineSpawner() = default;
  virtual std::expected<fw::ChildCommand, std::string> sidecar(std::string_view name) = 0;
  virtual std::expected<fw::SpawnedChild, std::string> spawn(fw::ChildCommand command) = 0;
};

// Where a launch looks and what it works on. The application's: the process's endpoint, the
// registered child-process plugin, the executable's folder, the framework's resource folder and
// our own VL_EPHE_PATH (nullptr when unset).
struct EngineLaunchSetting {
  EngineEndpoint& endpoint;
  EngineSpawner& spawner;
  std::optional<std::filesystem::path> executable_dir;
  std::optional<std::filesystem::path> resource_dir;
  const char* ephemeris_variable = nullptr;
};

// One launch attempt of the engine sidecar; whatever goes wrong is handled here, never reported.
// Without a lifecycle record, or once it is shutting down, nothing happens (not even a new
// generation). Otherwise the attempt counts itself in spawns in progress until it ends, takes the
// next generation (the page is told "in-process"), and, when the script, the sidecar and the spawn
// all work out, files its child, starts its watcher and kills whatever it superseded.
void spawn_engine_sidecar(fw::App& app);
void spawn_engine_sidecar(fw::App& app, const EngineLaunchSetting& setting);

// The shutting-down flag, read under the record's lock.
bool engine_shutting_down(EngineLifecycleState& lifecycle);

// The output watcher of the child of `generation`, run until the child's termination (or the end
// of its events): standard-output lines go through the ready-line reader; the first port it
// accepts is published while `generation` is the endpoint's; at the termination that port is
// withdrawn (when it is still the endpoint's) and the child leaves the lifecycle record. Standard
// error and the plugin's error reports are ignored, as is every line the plugin dropped for its
// length. `stop` (the runtime's) ends the watch early without touching anything.
void watch_engine_stdout(fw::App& app, EngineEndpoint& endpoint, fw::ChildEvents events, std::uint64_t generation,
                         std::stop_token stop = {});

// Watches the engine until the lifecycle is shutting down; run as a detached runtime task. The
// supervision (health checks and restarts) is not part of this build yet: it returns at once.
void supervise_engine(fw::App& app);

}  // namespace vl::engine
