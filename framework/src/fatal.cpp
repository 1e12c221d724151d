/*
 * Reports an unrecoverable error on stderr with a "fatal:" prefix, flushes it and aborts the
 * process.
 */
#include "vl/fw/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vl::fw {

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vl::fw
