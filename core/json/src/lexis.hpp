#pragma once
// The lexical rules of JSON text, written once for every scan over it: the number grammar and the
// value of an integer's digits (the run of string bytes that need no look of their own is the
// writer's rule, in written_form.hpp). Each
// routine stops where its rule stops and says where, so that a reader can report the byte at
// which a text goes wrong and a checker can simply refuse it. Inline: they sit in the hottest
// loops of a scan, and a call per string or per number would show.
#include "written_form.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace vl::json::lexis {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const char* skip_spaces(const char* p, const char* end) noexcept {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// The passes below are for a text a check has accepted already: they find where a part ends and
// check nothing on the way.

// At the next quote or backslash (or at the end).
inline const char* skip_to_quote_or_backslash(const char* p, const char* end) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i x = written::load16(p);
    const unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// Past the closing quote of the string whose opening quote is at p (or at the end).
inline const char* skip_string(const char* p, const char* end) noexcept {
  ++p;
  for (;;) {
    p = skip_to_quote_or_backslash(p, end);
    if (p == end) return end;
    if (*p == '"') return p + 1;
    if (end - p < 2) return end;
    p += 2;  // the backslash and the byte it escapes
  }
}

// Past the value that begins at p.
inline const char* skip_value(const char* p, const char* end) noexcept {
  if (p == end) return p;
  if (*p == '"') return skip_string(p, end);
  if (*p == '{' || *p == '[') {
    std::size_t depth = 0;
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        p = skip_string(p, end);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return p + 1;
      ++p;
    }
    return end;
  }
  while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_space(*p)) ++p;
  return p;
}

// A number as the grammar reads it: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
struct NumberLex {
  const char* end = nullptr;  // past the number; when !ok, the byte where the grammar fails
  bool ok = false;
  const char* digits = nullptr;    // the integer part's first digit (after any minus)
  const char* dot = nullptr;       // the decimal point, if any
  const char* exponent = nullptr;  // the 'e' or 'E', if any

  // It has a fraction or an exponent.
  bool is_float() const noexcept { return dot != nullptr || exponent != nullptr; }
};

// The number that starts at p (p < end).
inline NumberLex lex_number(const char* p, const char* end) noexcept {
  NumberLex lex;
  if (*p == '-') ++p;
  lex.digits = p;
  lex.end = p;
  if (p == end) return lex;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    ++p;
    while (p < end && is_digit(*p)) ++p;
  } else {
    return lex;
  }
  if (p < end && *p == '.') {
    lex.dot = p;
    ++p;
    if (p == end || !is_digit(*p)) {
      lex.end = p;
      return lex;
    }
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    lex.exponent = p;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) {
      lex.end = p;
      return lex;
    }
    while (p < end && is_digit(*p)) ++p;
  }
  lex.end = p;
  lex.ok = true;
  return lex;
}

// The value of a run of decimal digits, when it fits 64 bits unsigned.
inline std::optional<std::uint64_t> digits_value(const char* digits, const char* end) noexcept {
  if (end - digits > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char* q = digits; q < end; ++q) {
    const auto d = static_cast<std::uint64_t>(*q - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Whether a number the grammar read whose magnitude is beyond the double range is large (rather
// than too small to tell from zero): its first significant digit stands left of the decimal point
// once the exponent is applied.
inline bool beyond_largest(const NumberLex& lex) noexcept {
  const char* const integer_end = lex.dot != nullptr ? lex.dot : lex.exponent != nullptr ? lex.exponent : lex.end;
  const char* p = lex.digits;
  while (p < integer_end && *p == '0') ++p;
  long long position = 0;  // decimal exponent of the first significant digit, plus one
  if (p < integer_end) {
    position = integer_end - p;
  } else if (lex.dot != nullptr) {
    const char* const fraction_end = lex.exponent != nullptr ? lex.exponent : lex.end;
    for (p = lex.dot + 1; p < fraction_end && *p == '0'; ++p) --position;
  }
  long long exponent = 0;
  if (lex.exponent != nullptr) {
    p = lex.exponent + 1;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < lex.end; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

// The magnitude of the most negative 64-bit integer: a negative integer's digits fit it or make
// a float.
inline constexpr std::uint64_t NEGATIVE_MAGNITUDE_MAX = std::uint64_t(1) << 63;

}  // namespace vl::json::lexis
