/*
 * Names the calling thread, cut to the 15 bytes Linux allows plus the terminating zero.
 */
#include "vl/os/thread.hpp"

#include <pthread.h>

namespace vl::os {

void set_thread_name(std::string_view name) noexcept {
  constexpr std::size_t LINUX_THREAD_NAME_MAX = 15;
  char buf[LINUX_THREAD_NAME_MAX + 1] = {};
  std::size_t n = name.size() < LINUX_THREAD_NAME_MAX ? name.size() : LINUX_THREAD_NAME_MAX;
  for (std::size_t i = 0; i < n; ++i) buf[i] = name[i];
  (void)pthread_setname_np(pthread_self(), buf);
}

}  // namespace vl::os
