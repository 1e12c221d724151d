#pragma once
// Handing an address or a file to the desktop: the system's opener (xdg-open, found on PATH) is
// started without a shell, reads /dev/null, writes where we write, and inherits no descriptor,
// signal disposition or blocked signal of ours. It is reaped off the calling thread.
#include <string_view>

namespace vl::fw {

// Starts the opener with `target` as its one argument and answers whether it started; what the
// opener then does with it is its own affair. A target that is empty, holds a NUL byte or begins
// with "-" (which the opener would read as an option) is refused and nothing starts. Which
// targets a caller may hand over is the caller's rule.
bool open_with_system(std::string_view target);

}  // namespace vl::fw
