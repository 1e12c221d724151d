#pragma once
#include "vl/shell/run_app.hpp"

namespace vl::shell {

// The compiled-in context (configuration, permissions, embedded assets). Deep on the stack: call it
// through build_context_on_large_stack.
AppContext build_context();

}  // namespace vl::shell
