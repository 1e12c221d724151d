/*
 * Standard padded base64. encode_base64 maps each 3 bytes to 4 characters of ALPHABET and pads a
 * 1- or 2-byte tail with "==" or "="; decode_base64 maps characters back through TABLE, built at
 * compile time, and returns nullopt for any text that is not canonical.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace vl::harness {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, so a single lookup rejects stray
// characters.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto TABLE = make_table();

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (7 / 3) * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  // One byte left: "M" is 0x4D, whose top six bits give 'T' and remaining two bits, zero-filled,
  // give 'Q', so "TQ==".
  if (bytes.size() - i == 1) {
    std::uint32_t n = at(i) << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Unpadded text, whose length is not a multiple of 4, is refused; empty text decodes to an empty
  // string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is looked for only in the final group; an '=' anywhere else fails the TABLE lookup.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      // A padded position shifts in zero bits, so the three output bytes stay aligned at bits 16,
      // 8 and 0.
      if (k >= 4 - pad) {
        if (c != '=') return std::nullopt;
        n <<= 6;
        continue;
      }
      auto v = TABLE[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // Canonical text only: the bits that padding leaves unused are zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xff);
    // One '=' yields two bytes and "==" yields one.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace vl::harness
