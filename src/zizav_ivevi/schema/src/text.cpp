/*
 * Decodes UTF-8 in place to trim, count and vet text fields. decode_at reads one character forward
 * from an offset, and decode_before reads the one ending at an offset. Both report a malformed
 * sequence as U+FFFD one byte long, so every loop advances. The trim walks inward from both ends
 * with them, and the blank and field checks build on that trim.
 */
#include "vl/spatial/text.hpp"

#include "vl/spatial/limits.hpp"

namespace vl::spatial {
namespace {

// A decoded character: its code point and its byte length, which is never zero.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

constexpr char32_t INVALID = 0xFFFD;

Decoded decode_at(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {INVALID, 1};
  // Keeps the lead byte's payload bits. For C3 A9, len 2 masks C3 with 0x1F to give 0x03, and the
  // loop makes (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {INVALID, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

// The character that ends at s[end - 1].
Decoded decode_before(std::string_view s, std::size_t end) noexcept {
  // Steps back over at most three continuation bytes to a lead byte. The forward decode must then
  // end exactly at end; otherwise the last byte alone is reported as invalid.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Decoded d = decode_at(s, start);
  if (start + d.len != end) return {INVALID, 1};
  return d;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  // Space and tab through carriage return; no other value below 0x85 counts as whitespace.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    Decoded d = decode_at(text, begin);
    if (!is_unicode_white_space(d.cp)) break;
    begin += d.len;
  }
  // An invalid trailing byte decodes to U+FFFD, which is not whitespace, so trimming stops there.
  while (end > begin) {
    Decoded d = decode_before(text, end);
    if (!is_unicode_white_space(d.cp)) break;
    end -= d.len;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return trim_unicode_white_space(text).empty(); }

std::size_t count_scalar_values(std::string_view text) noexcept {
  std::size_t n = 0;
  // Each malformed byte counts as one value, since decode_at gives it length 1.
  for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).len) ++n;
  return n;
}

bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(text, i);
    // Only multi-byte sequences are decoded here, to catch the C1 controls U+0080 to U+009F.
    if (d.cp >= 0x80 && d.cp <= 0x9F) return true;
    i += d.len;
  }
  return false;
}

bool is_locale_tag(std::string_view text) noexcept {
  if (text.size() < LOCALE_TAG_MIN_BYTES || text.size() > LOCALE_TAG_MAX_BYTES) return false;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t dash = text.find('-', start);
    // An empty subtag, from a leading, doubled or trailing dash, fails the size checks below;
    // en-US passes, e-US fails.
    std::string_view sub = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (first) {
      if (sub.size() < 2 || sub.size() > 3) return false;
      for (char c : sub) {
        if (!is_letter(c)) return false;
      }
      first = false;
    } else {
      if (sub.size() < 2 || sub.size() > 8) return false;
      for (char c : sub) {
        if (!is_letter(c) && !is_digit(c)) return false;
      }
    }
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

bool is_valid_text_field(std::string_view text) noexcept {
  return !text.empty() && trim_unicode_white_space(text).size() == text.size() && text.size() <= TEXT_FIELD_MAX_BYTES &&
         !has_control_character(text);
}

}  // namespace vl::spatial
