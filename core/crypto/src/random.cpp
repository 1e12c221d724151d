/*
 * Fills a buffer with random bytes from getentropy, in requests of at most 256 bytes each.
 */
#include "vl/crypto/random.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vl::crypto {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  constexpr std::size_t GETENTROPY_MAX = 256;  // the call refuses larger requests
  std::size_t done = 0;
  while (done < out.size()) {
    // 600 bytes take three calls: 256, 256 and 88. An empty span makes no call and succeeds.
    std::size_t n = std::min(GETENTROPY_MAX, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) {
      // The error text comes from errno.
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += n;
  }
  return {};
}

}  // namespace vl::crypto
