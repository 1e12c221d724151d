/*
 * Checks that schema strings have the exact shapes the schema accepts: identifiers, UUID version 7
 * text, SHA-256 hex digests, RFC 3339 timestamps and two closed word lists. Each predicate first
 * tests the byte length against the limits header, so its indexing stays in range. It then walks
 * the characters by position. Owner identifiers reuse the trim and control-character checks of the
 * text helpers.
 */
#include "vl/spatial/validators.hpp"

#include "vl/spatial/limits.hpp"
#include "vl/spatial/text.hpp"

namespace vl::spatial {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
constexpr bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Callers must already have checked both positions are ASCII digits; '4','2' gives 42.
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12. February has 29 days in leap years, which is_leap_year gives for 2000
  // but not for 1900.
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

}  // namespace

bool is_valid_owner_id(std::string_view text) noexcept {
  return !text.empty() && text.size() <= OWNER_ID_MAX_BYTES && trim_unicode_white_space(text).size() == text.size() &&
         !has_control_character(text);
}

bool is_valid_project_id(std::string_view text) noexcept {
  // The first character must be an ASCII letter or digit; later ones may also be '-', '.', ':' or
  // '_'.
  if (text.empty() || text.size() > PROJECT_ID_MAX_BYTES || !is_ascii_alnum(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_uuid_v7(std::string_view text) noexcept {
  if (text.size() != UUID_TEXT_BYTES) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Follows the 8-4-4-4-12 layout: dashes at 8, 13, 18 and 23, the version digit 7 at 14, and
    // the variant nibble 8, 9, a or b at 19. Every other character must be lowercase hex.
    switch (i) {
      case 8:
      case 13:
      case 18:
      case 23:
        if (c != '-') return false;
        break;
      case 14:
        if (c != '7') return false;
        break;
      case 19:
        if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        break;
      default:
        if (!is_lower_hex(c)) return false;
    }
  }
  return true;
}

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != SHA256_HEX_BYTES) return false;
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool is_rfc3339_timestamp(std::string_view s) noexcept {
  const std::size_t n = s.size();
  if (n < TIMESTAMP_MIN_BYTES || n > TIMESTAMP_MAX_BYTES) return false;
  // The fixed prefix YYYY-MM-DDTHH:MM:SS fills indexes 0 to 18, and only an uppercase T separates
  // date and time.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  for (std::size_t at : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    if (!is_digit(s[at])) return false;
  }
  int year = two_digits(s, 0) * 100 + two_digits(s, 2);
  int month = two_digits(s, 5), day = two_digits(s, 8);
  // The day is checked against the real month length, so day 30 of month 2 fails.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (two_digits(s, 11) > 23 || two_digits(s, 14) > 59 || two_digits(s, 17) > 59) return false;
  std::size_t i = 19;
  // An optional fraction needs 1 to TIMESTAMP_MAX_FRACTION_DIGITS digits after the dot.
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < n && is_digit(s[i])) ++i;
    std::size_t digits = i - start;
    if (digits == 0 || digits > TIMESTAMP_MAX_FRACTION_DIGITS) return false;
  }
  // A zone is required: either a final Z, or an offset of exactly six bytes such as +05:30 with
  // hours below 24 and minutes below 60.
  if (i >= n) return false;
  if (s[i] == 'Z') return i + 1 == n;
  if (s[i] != '+' && s[i] != '-') return false;
  if (n - i != 6) return false;
  if (!is_digit(s[i + 1]) || !is_digit(s[i + 2]) || s[i + 3] != ':' || !is_digit(s[i + 4]) || !is_digit(s[i + 5])) {
    return false;
  }
  return two_digits(s, i + 1) < 24 && two_digits(s, i + 4) < 60;
}

bool is_display_unit(std::string_view t) noexcept {
  // Switching on the length first means each word is compared only with candidates of the same
  // size.
  switch (t.size()) {
    case 4: return t == "foot" || t == "inch";
    case 5: return t == "metre";
    case 10: return t == "centimetre" || t == "millimetre";
    default: return false;
  }
}

bool is_property_program(std::string_view t) noexcept {
  switch (t.size()) {
    case 4: return t == "farm" || t == "plot";
    case 6: return t == "office" || t == "retail" || t == "campus" || t == "custom";
    case 7: return t == "factory";
    case 9: return t == "apartment" || t == "warehouse" || t == "mixed-use";
    case 11: return t == "residential" || t == "hospitality";
    case 13: return t == "institutional";
    default: return false;
  }
}

}  // namespace vl::spatial
