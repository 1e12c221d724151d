#pragma once
#include <string_view>

namespace vl::fw {

// A broken internal invariant: the message goes to stderr and the process aborts at once,
// without unwinding (nothing half-done may be observed afterwards).
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace vl::fw
