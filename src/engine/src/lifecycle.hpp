#pragma once
// Launching the engine sidecar, watching its output, and the supervisor the setup hook starts.
//
// Every launch attempt takes a new endpoint generation and tells the page "in-process" at once;
// its child is filed in the lifecycle record under that generation, and a child that a newer
// launch has superseded is retired and killed. One output watcher per child publishes the port
// the child announces and, when the child ends, withdraws it and removes the child from the
// record. The setup hook calls spawn_engine_sidecar once on the main thread; it never waits for
// the engine to become ready.
#include "client.hpp"
#include "endpoint.hpp"
#include "vl/engine/limits.hpp"
#include "vl/engine/sidecar.hpp"
#include "vl/engine/state.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
// (spawn_engine_sidecar(app) with the product's setting: vl/engine/sidecar.hpp.)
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

// The supervisor's times. The application uses these; tests shorten them.
struct SupervisorTimes {
  std::chrono::milliseconds pause = SUPERVISOR_PAUSE;
  Budget health_budget = HEALTH_BUDGET;
  std::chrono::milliseconds probe_connect_timeout = PROBE_CONNECT_TIMEOUT;
};

// What one pass of the supervisor did, reported as it ends (for tests that follow it).
struct SupervisorPass {
  std::uint32_t failed_probes = 0;        // consecutive passes whose port probe failed
  std::uint32_t unhealthy_reachable = 0;  // consecutive passes unhealthy while the port took connections
  std::uint32_t restarts = 0;             // restarts so far; never reset
  bool healthy = false;                   // the health check answered ok true
  std::optional<bool> probe{};            // the port probe's answer, when it ran
  bool restarted = false;                 // this pass killed the current engine and launched one
  bool ended = false;                     // the supervisor ends with this pass
};

// What the supervisor works on. The application's: the process's endpoint and client cache on
// its runtime, spawn_engine_sidecar for a restart, the fixed times, no report.
struct SupervisorSetting {
  EngineLink link;
  std::function<void()> relaunch;
  SupervisorTimes times{};
  std::function<void(const SupervisorPass&)> on_pass{};
};

// Watches the engine for the life of the process, in passes a pause apart; the first starts at
// once. A pass checks the published engine's health; when that fails it probes the engine's
// port. SUPERVISOR_FAILED_PROBE_LIMIT consecutive failed probes, or
// SUPERVISOR_UNHEALTHY_REACHABLE_LIMIT consecutive unhealthy passes whose probe succeeded, kill
// the current engine and launch a new one; the request for a restart after
// SUPERVISOR_RESTART_LIMIT of them ends the supervisor and leaves the engine as it is. A pass that
// finds the lifecycle shutting down ends it too.
//
// It never holds a runtime worker through a wait of its own: the probe runs on the blocking pool
// and the pause is a runtime timer (a timer still pending when the runtime stops never fires).
// The health check waits on the network on a worker, at most its budget. Returns once the first
// pass has handed on to its continuation.
// (supervise_engine(app) with the product's setting: vl/engine/sidecar.hpp.)
void supervise_engine(fw::App& app, SupervisorSetting setting);

// True when a TCP connection to 127.0.0.1 at the endpoint's port (read here) is established
// within `timeout`; it is closed at once, nothing sent. Port 0 answers false without connecting.
bool probe_engine_port(const EngineEndpoint& endpoint, std::chrono::milliseconds timeout = PROBE_CONNECT_TIMEOUT);

}  // namespace vl::engine
