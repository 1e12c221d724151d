#pragma once
#include "vl/fw/app.hpp"

namespace vl::shell {

// Routes every page invocation of the application's commands; false when the name is not one
// of them (the framework then answers that the command was not found).
bool app_invoke_handler(fw::App& app, fw::Invocation& invocation);

}  // namespace vl::shell
