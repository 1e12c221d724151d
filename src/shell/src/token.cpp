/*
 * Makes random tokens: generate_state_nonce draws 32 bytes, encodes them as base64url without
 * padding and wipes the raw bytes.
 */
#include "vl/shell/token.hpp"

#include "vl/crypto/random.hpp"
#include "vl/crypto/secret.hpp"

#include <array>

namespace vl::shell {

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Reserves the padded size, an upper bound: 32 bytes reserve 44, though 43 characters are
  // written.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint8_t b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    out += ALPHABET[b0 >> 2];
    // Each full group of three bytes splits into four 6-bit indices into the 64-character
    // alphabet.
    out += ALPHABET[((b0 & 3) << 4) | (b1 >> 4)];
    out += ALPHABET[((b1 & 15) << 2) | (b2 >> 6)];
    out += ALPHABET[b2 & 63];
  }
  // One leftover byte adds two characters and two add three, with no '=' after them; 32 bytes end
  // in 43.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint8_t b0 = bytes[i];
    out += ALPHABET[b0 >> 2];
    out += ALPHABET[(b0 & 3) << 4];
  } else if (rest == 2) {
    std::uint8_t b0 = bytes[i], b1 = bytes[i + 1];
    out += ALPHABET[b0 >> 2];
    out += ALPHABET[((b0 & 3) << 4) | (b1 >> 4)];
    out += ALPHABET[(b1 & 15) << 2];
  }
  return out;
}

std::expected<std::string, std::string> generate_state_nonce() {
  std::array<std::uint8_t, 32> bytes{};
  auto filled = crypto::fill_random(bytes);
  if (!filled) return std::unexpected("could not generate state nonce: " + filled.error());
  std::string token = encode_base64url(bytes);
  // The token may become a key (the client data key): leave no copy of its bytes behind.
  crypto::cleanse(bytes.data(), bytes.size());
  return token;
}

}  // namespace vl::shell
