#pragma once
#include <string_view>

namespace vl::os {

// Names the calling thread. Linux keeps at most 15 bytes, so a longer name is cut there. Failure
// to name a thread is not a failure of the thread.
void set_thread_name(std::string_view name) noexcept;

}  // namespace vl::os
