#include "vl/engine/lifecycle.hpp"

#include "vl/engine/state.hpp"

namespace vl::engine {

void spawn_engine_sidecar(fw::App&) {}

void supervise_engine(fw::App&) {}

void kill_engine_children(KillList list) {
  for (auto& [generation, child] : list) (void)child.kill();
  // The handles go with the list: each closes its child's standard input.
}

}  // namespace vl::engine
