#pragma once
// The one UTF-8 rule of the system (Unicode's table of well-formed byte sequences): no overlong
// forms, no encoded surrogates, nothing above U+10FFFF. The reader, the writers, the U+FFFD
// replacement and every check of outside text use it. Header-only and constexpr, so text fixed at
// build time is checked by the compiler.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::json {

// How a sequence starting at some byte fares: `accepted` bytes of it are well formed (0 when that
// byte can start no sequence), and `complete` says whether they form a whole character. An
// incomplete sequence of 1 or more accepted bytes is one maximal ill-formed subpart; the byte after
// it is the first one that is wrong (or the text's end).
struct Utf8Sequence {
  std::size_t accepted;
  bool complete;
};

namespace detail {

struct Utf8Lead {
  std::uint8_t length;  // 0: never starts a sequence
  std::uint8_t second_low;
  std::uint8_t second_high;
};

constexpr Utf8Lead utf8_lead(unsigned char c) noexcept {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

}  // namespace detail

// The sequence at s[i] (i < s.size()).
constexpr Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) noexcept {
  const detail::Utf8Lead lead = detail::utf8_lead(static_cast<unsigned char>(s[i]));
  if (lead.length == 0) return {0, false};
  std::size_t k = 1;
  while (k < lead.length && i + k < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char low = k == 1 ? lead.second_low : 0x80;
    const unsigned char high = k == 1 ? lead.second_high : 0xBF;
    if (c < low || c > high) break;
    ++k;
  }
  return {k, k == lead.length};
}

// True when the whole text is well-formed UTF-8.
constexpr bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(text, i);
    if (!sequence.complete) return false;
    i += sequence.accepted;
  }
  return true;
}

}  // namespace vl::json
