#include "vl/json/quoted.hpp"

#include "vl/json/writer.hpp"

#include <algorithm>
#include <cstdint>

namespace vl::json {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The bytes allowed after a lead byte, position by position (Unicode's table of well-formed UTF-8
// byte sequences): the second byte's range depends on the lead, the later ones are 80..BF.
struct Lead {
  std::uint8_t length;  // 0: never starts a sequence
  std::uint8_t second_low;
  std::uint8_t second_high;
};

constexpr Lead lead_of(unsigned char c) noexcept {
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

// One step of decoding at s[i]: the bytes it covers, and whether they form a character (else they
// are one maximal ill-formed subpart, which becomes one U+FFFD).
struct Step {
  std::size_t bytes;
  bool valid;
};

Step step_at(std::string_view s, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const Lead lead = lead_of(at(i));
  if (lead.length == 0) return {1, false};
  std::size_t k = 1;
  while (k < lead.length && i + k < s.size()) {
    const unsigned char c = at(i + k);
    const unsigned char low = k == 1 ? lead.second_low : 0x80;
    const unsigned char high = k == 1 ? lead.second_high : 0xBF;
    if (c < low || c > high) break;
    ++k;
  }
  return {k, k == lead.length};
}

// Appends `text` to `out` with every maximal ill-formed subpart replaced, stopping before the
// character that would take the appended bytes past `limit`. True when the text was cut.
bool append_replaced(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Step step = step_at(text, i);
    const std::string_view piece = step.valid ? text.substr(i, step.bytes) : REPLACEMENT;
    if (used + piece.size() > limit) return true;
    out.append(piece);
    used += piece.size();
    i += step.bytes;
  }
  return false;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_replaced(out, bytes, static_cast<std::size_t>(-1));
  return out;
}

std::string quoted(std::string_view text) { return json::quoted(std::string_view(), text, std::string_view()); }

std::string quoted(std::string_view before, std::string_view outside, std::string_view after) {
  constexpr std::size_t UNLIMITED = static_cast<std::size_t>(-1);
  std::string text;
  text.reserve(before.size() + std::min(outside.size(), QUOTED_MAX_BYTES) + QUOTED_CUT_MARKER.size() + after.size());
  append_replaced(text, before, UNLIMITED);
  if (append_replaced(text, outside, QUOTED_MAX_BYTES)) text.append(QUOTED_CUT_MARKER);
  append_replaced(text, after, UNLIMITED);
  std::string out;
  out.reserve(text.size() + 2);
  // The text is valid UTF-8 by now, so the house writer (which refuses anything else) takes it.
  if (!append_json_string(out, text)) out = "\"\"";
  return out;
}

}  // namespace vl::json
