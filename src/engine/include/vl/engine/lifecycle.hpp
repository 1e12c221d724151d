#pragma once
// Start-up of the engine sidecar and its supervisor, as the setup hook calls them. The sidecar is
// not part of this build yet: both return at once, and the page keeps the "in-process" base.
#include "vl/engine/state.hpp"
#include "vl/fw/app.hpp"

namespace vl::engine {

// Attempts one launch of the engine sidecar; whatever goes wrong is handled here, never reported.
void spawn_engine_sidecar(fw::App& app);

// Watches the engine until the lifecycle is shutting down; run as a detached runtime task.
void supervise_engine(fw::App& app);

}  // namespace vl::engine
