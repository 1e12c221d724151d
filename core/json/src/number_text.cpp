#include "number_text.hpp"

#include "words.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vl::json {
namespace {

using detail::load8;
using detail::ONES;
using detail::store8;

struct Digits {
  char digits[48];  // at most 17 significant digits; the rest is room for copies by whole words
  int count;        // k
  int exponent;     // m, with |x| = d1.d2...dk * 10^m
  bool negative;
};

constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The eight decimal digits of v < 10^8, leading zeros included, as the text's bytes (the first
// digit in the lowest byte): four digits a half, then two a quarter, then one a byte, each split
// by a multiply and shift that is exact for the values it meets.
inline std::uint64_t eight_digits(std::uint64_t v) noexcept {
  std::uint64_t x = (v / 10'000) | ((v % 10'000) << 32);
  std::uint64_t q = ((x * 10'486) >> 20) & 0x0000'007F'0000'007FULL;  // each half / 100
  x = q | ((x - 100 * q) << 16);
  q = ((x * 103) >> 10) & 0x000F'000F'000F'000FULL;  // each quarter / 10
  x = q | ((x - 10 * q) << 8);
  return x | (ONES * '0');
}

constexpr std::uint64_t ZEROS = ONES * '0';

// A decimal of at most 15 significant digits that reads back to a double, which covers the
// coordinates, measures and ratios that make up most documents. Any two decimals of 15 digits or
// fewer read to different doubles, so such a decimal, once found, is the only one of its length or
// shorter and is exactly what the full shortest-digits search answers: its digits, trailing zeros
// dropped, with the power of ten of the first.
struct ShortDecimal {
  std::uint64_t n;  // 10^14 <= n < 10^15
  int scale;        // |x| = n / 10^scale
};

// False when there is none (16 or 17 digits needed) or the magnitude is outside the range where
// the check below is exact; the caller then runs the full search.
[[gnu::always_inline]] inline bool short_decimal(double x, ShortDecimal& s) noexcept {
  const double a = std::fabs(x);
  const auto binary_exponent = static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52) - 1023;
  if (binary_exponent < -30 || binary_exponent > 49) return false;
  // floor(log10(2^e)) for the small exponents here; the decimal exponent of `a` is it or one more,
  // which is decided without a branch: it depends on the value, so no predictor would learn it.
  int scale = 14 - ((binary_exponent * 78913) >> 18);
  if (scale > 22) return false;
  scale -= a * EXACT_POWERS_OF_TEN[scale] >= 1e15 ? 1 : 0;
  if (scale < 0) return false;
  const double scaled = a * EXACT_POWERS_OF_TEN[scale];
  // The scaled product is rounded, so the integer may be one off: the check decides. Both n
  // (below 2^53) and 10^scale are exact, so the division rounds the exact quotient n / 10^scale
  // once, as reading the decimal text would.
  const auto n = static_cast<std::uint64_t>(scaled + 0.5);
  if (n < 100'000'000'000'000ULL || n >= 1'000'000'000'000'000ULL) return false;
  if (static_cast<double>(n) / EXACT_POWERS_OF_TEN[scale] != a) return false;
  s = {n, scale};
  return true;
}

// The fifteen digits of a short decimal's n, laid out eight bytes at a time: the text's first
// sixteen bytes in two words (the sixteenth a '0'), and how many digits are left once the
// trailing zeros are dropped.
struct FifteenDigits {
  std::uint64_t first;
  std::uint64_t second;
  int count;
};

[[gnu::always_inline]] inline FifteenDigits fifteen_digits(std::uint64_t n) noexcept {
  const std::uint64_t high = eight_digits(n / 100'000'000);  // its first byte is a leading zero
  const std::uint64_t low = eight_digits(n % 100'000'000);
  const int zeros = low != ZEROS ? std::countl_zero(low ^ ZEROS) / 8 : 8 + std::countl_zero(high ^ ZEROS) / 8;
  return {(high >> 8) | (low << 56), (low >> 8) | (ZEROS << 56), 15 - zeros};
}

bool fifteen_digit_form(double x, Digits& d) noexcept {
  ShortDecimal s;
  if (!short_decimal(x, s)) return false;
  const FifteenDigits f = fifteen_digits(s.n);
  store8(d.digits, f.first);
  store8(d.digits + 8, f.second);
  d.count = f.count;
  d.exponent = 14 - s.scale;
  d.negative = std::signbit(x);
  return true;
}

// Plain notation of a short decimal whose first digit's power of ten m is -5..14, the same in both
// forms. The digits sit in two words, so the point goes in by storing the digits after it again
// one place further on, and the zeros a short decimal needs are the '0' digits already in them.
[[gnu::always_inline]] inline char* plain_short(char* o, const FifteenDigits& f, int m) noexcept {
  if (m < 0) {
    store8(o, ZEROS ^ (std::uint64_t('0' ^ '.') << 8));  // "0." then zeros
    o += 1 - m;
    store8(o, f.first);
    store8(o + 8, f.second);
    return o + f.count;
  }
  store8(o, f.first);
  store8(o + 8, f.second);
  const unsigned __int128 digits = (static_cast<unsigned __int128>(f.second) << 64) | f.first;
  const unsigned __int128 after = digits >> (8 * (m + 1));
  o[m + 1] = '.';
  store8(o + m + 2, static_cast<std::uint64_t>(after));
  store8(o + m + 10, static_cast<std::uint64_t>(after >> 64));
  // Integral values keep ".0": the digit after the point is then one of the trailing zeros.
  return o + std::max(f.count, m + 2) + 1;
}

// Shortest round-trip digits of a finite, non-zero double: the short form when there is one,
// otherwise std::to_chars's search.
Digits shortest_digits(double x) {
  Digits d{};
  if (fifteen_digit_form(x, d)) return d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // Scientific output never has leading zeros; drop trailing ones (to_chars emits none, but the
  // digit string must end in a non-zero digit whatever the library does).
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  ++p;  // 'e'
  int exponent = 0;
  std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exponent);
  d.exponent = exponent;
  return d;
}

// Digits and zeros are laid out with whole words: up to 24 bytes of a digit string (which has room
// for them after its end) and up to 24 zeros. A float's text always has room for that much past
// its end (FLOAT_TEXT_MAX), so no copy needs a length-dependent call.
char* put(char* o, const char* s, std::size_t n) {
  store8(o, load8(s));
  store8(o + 8, load8(s + 8));
  store8(o + 16, load8(s + 16));
  return o + n;
}
char* put_zeros(char* o, std::size_t n) {
  store8(o, ZEROS);
  store8(o + 8, ZEROS);
  store8(o + 16, ZEROS);
  return o + n;
}

char* exponent_form(char* o, const Digits& d) {
  *o++ = d.digits[0];
  if (d.count > 1) {
    *o++ = '.';
    o = put(o, d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  *o++ = 'e';
  *o++ = d.exponent >= 0 ? '+' : '-';
  return std::to_chars(o, o + 8, d.exponent >= 0 ? d.exponent : -d.exponent).ptr;
}

// Plain notation for -6 <= m <= 15 (the caller decides the range).
char* plain_form(char* o, const Digits& d) {
  int k = d.count, m = d.exponent;
  if (m < 0) {
    *o++ = '0';
    *o++ = '.';
    o = put_zeros(o, static_cast<std::size_t>(-m - 1));
    o = put(o, d.digits, static_cast<std::size_t>(k));
  } else if (k > m + 1) {
    o = put(o, d.digits, static_cast<std::size_t>(m + 1));
    *o++ = '.';
    o = put(o, d.digits + m + 1, static_cast<std::size_t>(k - m - 1));
  } else {
    o = put(o, d.digits, static_cast<std::size_t>(k));
    o = put_zeros(o, static_cast<std::size_t>(m + 1 - k));
    *o++ = '.';
    *o++ = '0';
  }
  return o;
}

}  // namespace

char* detail::format_float(char* o, double x, FloatForm form) {
  if (!std::isfinite(x)) return nullptr;
  if (x == 0.0) {
    if (form == FloatForm::Canonical) {
      *o++ = '0';
    } else if (std::signbit(x)) {
      std::memcpy(o, "-0.0", 4);
      o += 4;
    } else {
      std::memcpy(o, "0.0", 3);
      o += 3;
    }
    return o;
  }
  ShortDecimal s;
  if (short_decimal(x, s) && s.scale <= 19) {
    *o = '-';
    o += std::signbit(x) ? 1 : 0;  // a value's sign is as likely either way: no branch
    return plain_short(o, fifteen_digits(s.n), 14 - s.scale);
  }
  Digits d = shortest_digits(x);
  if (d.negative) *o++ = '-';
  int m = d.exponent;
  if (m >= -5 && m <= 15) return plain_form(o, d);
  if (form == FloatForm::Canonical && m == -6) return plain_form(o, d);  // 0. then five zeros then the digits
  if (form == FloatForm::Canonical && m >= 16 && m <= 20) {
    o = put(o, d.digits, static_cast<std::size_t>(d.count));
    return put_zeros(o, static_cast<std::size_t>(m + 1 - d.count));
  }
  return exponent_form(o, d);
}

bool append_json_float(std::string& out, double value, FloatForm form) {
  char buf[detail::FLOAT_TEXT_MAX];
  char* end = detail::format_float(buf, value, form);
  if (end == nullptr) return false;
  out.append(buf, end);
  return true;
}

void append_json_integer(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::optional<int> decimal_places(const Value& value) {
  if (value.is_integer()) return 0;
  if (!value.is_float()) return std::nullopt;
  char buf[detail::FLOAT_TEXT_MAX];
  char* end = detail::format_float(buf, value.as_double(), FloatForm::Compact);
  if (end == nullptr) return std::nullopt;
  std::string_view t(buf, static_cast<std::size_t>(end - buf));
  int exponent = 0;
  std::string_view mantissa = t;
  if (auto e = t.find('e'); e != std::string_view::npos) {
    mantissa = t.substr(0, e);
    std::string_view ex = t.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
    if (neg) exponent = -exponent;
  }
  int fraction = 0;
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    fraction = static_cast<int>(mantissa.size() - dot - 1);
  }
  return std::max(0, fraction - exponent);
}

}  // namespace vl::json
