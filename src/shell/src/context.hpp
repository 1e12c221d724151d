#pragma once
#include "vl/fw/app.hpp"

namespace vl::shell {

// The compiled-in context (configuration, permissions, embedded assets). Deep on the stack: call it
// through build_context_on_large_stack.
fw::Context build_context();

}  // namespace vl::shell
