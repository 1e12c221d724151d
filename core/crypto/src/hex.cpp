/*
 * Converts bytes to lower-case hexadecimal, either into a plain string or into a SecretBytes
 * buffer, and parses hexadecimal back into bytes. Both writers share write_hex, which fills a
 * buffer already sized to twice the input.
 */
#include "vl/crypto/hex.hpp"

namespace vl::crypto {
namespace {

template <typename Char>
void write_hex(std::span<const std::uint8_t> bytes, Char* out) noexcept {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first: 0xAB becomes "ab".
    out[2 * i] = static_cast<Char>(DIGITS[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<Char>(DIGITS[bytes[i] & 15]);
  }
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_hex(bytes, out.data());
  return out;
}

SecretBytes to_hex_secret(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size() * 2);
  write_hex(bytes, out.data());
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // An odd length is refused; empty text gives an empty vector.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Input may be in either case, although the output is lower case.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    // Any character outside 0-9, a-f and A-F refuses the whole text.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vl::crypto
