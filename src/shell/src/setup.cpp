#include "vl/shell/setup.hpp"

namespace vl::shell {

std::expected<void, std::string> setup_app(fw::App&) { return {}; }

}  // namespace vl::shell
