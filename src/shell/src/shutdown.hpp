#pragma once
// Stopping the sidecars when the application exits: the connector first, then the engines, each by
// its own subsystem's stop_on_exit. Both exit events run it alike; the second finds nothing left to
// do. It runs on the main thread and blocks it; each subsystem caps its own waits.
#include "vl/engine/state.hpp"
#include "vl/whatsapp/state.hpp"

namespace vl::shell {

// Each half is skipped when its record is absent.
void stop_sidecars_on_exit(whatsapp::WhatsAppBridgeState* bridge, engine::EngineLifecycleState* engines);

}  // namespace vl::shell
