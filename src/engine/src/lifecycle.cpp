#include "vl/engine/lifecycle.hpp"

namespace vl::engine {

void spawn_engine_sidecar(fw::App&) {}

void supervise_engine(fw::App&) {}

}  // namespace vl::engine
