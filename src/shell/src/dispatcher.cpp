#include "vl/shell/dispatcher.hpp"

namespace vl::shell {

bool app_invoke_handler(fw::App&, fw::Invocation&) { return false; }

}  // namespace vl::shell
