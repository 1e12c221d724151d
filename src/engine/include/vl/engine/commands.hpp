#pragma once
// The engine's page commands: bodies with the signatures their rows bind, and the refusals of the
// main-only ones.
#include "vl/fw/command.hpp"

#include <string_view>

namespace vl::engine {

// What a window other than the main one is answered by the health and request commands.
inline constexpr std::string_view HEALTH_REFUSAL = "Engine health request is not allowed";
inline constexpr std::string_view REQUEST_REFUSAL = "Engine request is not allowed";

// {"base": the page's engine base, "port": the engine's port}, from one endpoint snapshot; the
// base is "in-process" while no engine listens.
fw::Answer engine_base();

}  // namespace vl::engine
