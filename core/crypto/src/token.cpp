#include "vl/crypto/token.hpp"

#include "vl/crypto/base64.hpp"
#include "vl/crypto/random.hpp"
#include "vl/crypto/secret.hpp"

#include <array>
#include <cstdint>

namespace vl::crypto {

std::expected<std::string, std::string> generate_state_nonce() {
  std::array<std::uint8_t, 32> bytes{};
  auto filled = fill_random(bytes);
  if (!filled) return std::unexpected("could not generate state nonce: " + filled.error());
  std::string token = encode_base64url(bytes);
  // The token may become a key (the client data key): leave no copy of its bytes behind.
  cleanse(bytes.data(), bytes.size());
  return token;
}

}  // namespace vl::crypto
