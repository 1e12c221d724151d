#pragma once
// What the setup hook starts: the engine sidecar's first launch and its supervisor, with the
// product's settings (the launch, the watchers, the supervisor's passes and their settings are the
// engine's own, beside its code).
namespace vl::fw {
class App;
}

namespace vl::engine {

// One launch attempt of the engine sidecar, on the main thread; it never waits for the engine to
// become ready, and whatever goes wrong is handled inside, never reported.
void spawn_engine_sidecar(fw::App& app);

// The supervisor: a health pass every interval, restarting the engine by the product's rules. It
// never holds a runtime worker through a wait of its own; returns once the first pass has handed
// on to its continuation.
void supervise_engine(fw::App& app);

}  // namespace vl::engine
