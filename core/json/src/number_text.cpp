#include "number_text.hpp"

#include "words.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace vl::json {
namespace {

using detail::fifteen_digits;
using detail::FifteenDigits;
using detail::load8;
using detail::ONES;
using detail::short_decimal;
using detail::ShortDecimal;
using detail::store8;
using detail::ZEROS;

struct Digits {
  char digits[48];  // at most 17 significant digits; the rest is room for copies by whole words
  int count;        // k
  int exponent;     // m, with |x| = d1.d2...dk * 10^m
  bool negative;
};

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

// Plain notation, for m in the plain range of the form (the caller decides).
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

char* detail::format_other_float(char* o, double x, FloatForm form) {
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
  Digits d = shortest_digits(x);
  if (d.negative) *o++ = '-';
  int m = d.exponent;
  if (m >= written::plain_min(form) && m <= written::PLAIN_MAX) return plain_form(o, d);
  if (form == FloatForm::Canonical && m > written::PLAIN_MAX && m <= written::CANONICAL_WHOLE_MAX) {
    o = put(o, d.digits, static_cast<std::size_t>(d.count));
    return put_zeros(o, static_cast<std::size_t>(m + 1 - d.count));
  }
  return exponent_form(o, d);
}

bool written::writes_float_text(const char* text, const char* end, double value, FloatForm form) {
  char written[detail::FLOAT_TEXT_MAX];
  const char* const written_end = detail::format_float(written, value, form);
  return written_end != nullptr && std::string_view(written, static_cast<std::size_t>(written_end - written)) ==
                                       std::string_view(text, static_cast<std::size_t>(end - text));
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
