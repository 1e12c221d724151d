#pragma once
#include "vl/fw/app.hpp"

#include <expected>
#include <string>

namespace vl::shell {

// The setup hook: runs once on the main thread when the loop is ready; an error is fatal.
std::expected<void, std::string> setup_app(fw::App& app);

}  // namespace vl::shell
