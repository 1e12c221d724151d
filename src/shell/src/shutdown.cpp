/*
 * Stops the connector before the engines, skipping each one whose record pointer is null.
 */
#include "shutdown.hpp"

namespace vl::shell {

void stop_sidecars_on_exit(whatsapp::WhatsAppBridgeState* bridge, engine::EngineLifecycleState* engines) {
  if (bridge != nullptr) whatsapp::stop_on_exit(*bridge);
  if (engines != nullptr) engine::stop_on_exit(*engines);
}

}  // namespace vl::shell
