#pragma once
// The lexical rules of JSON text, written once for every scan over it: the run of string bytes
// that need no look of their own, the number grammar and the value of an integer's digits. Each
// routine stops where its rule stops and says where, so that a reader can report the byte at
// which a text goes wrong and a checker can simply refuse it. Inline: they sit in the hottest
// loops of a scan, and a call per string or per number would show.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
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

// Past the string bytes that stand for themselves in any JSON text and need no look of their
// own: ASCII from the space up, other than the quote and the backslash. Stops on the first other
// byte (a quote, a backslash, a control, the lead of a multi-byte character) or at the end. A
// large text is mostly such bytes, so they are passed sixteen at a time, four blocks per test.
inline const char* plain_run_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Compared as signed bytes, "below the space" takes the controls and every byte from 0x80 up.
  const __m128i space = _mm_set1_epi8(0x20);
  const auto marks = [&](const char* at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (end - p >= 64) {
    const unsigned a = marks(p), b = marks(p + 16), c = marks(p + 32), d = marks(p + 48);
    if ((a | b | c | d) != 0) {
      const std::uint64_t all =
          std::uint64_t(a) | (std::uint64_t(b) << 16) | (std::uint64_t(c) << 32) | (std::uint64_t(d) << 48);
      return p + __builtin_ctzll(all);
    }
    p += 64;
  }
  while (end - p >= 16) {
    if (const unsigned m = marks(p); m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return p;
    ++p;
  }
  return p;
}

// A number as the grammar reads it: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
struct NumberLex {
  const char* end = nullptr;  // past the number; when !ok, the byte where the grammar fails
  bool ok = false;
  bool is_float = false;         // it has a fraction or an exponent
  const char* digits = nullptr;  // the integer part's first digit (after any minus)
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
    lex.is_float = true;
    ++p;
    if (p == end || !is_digit(*p)) {
      lex.end = p;
      return lex;
    }
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    lex.is_float = true;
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

// The magnitude of the most negative 64-bit integer: a negative integer's digits fit it or make
// a float.
inline constexpr std::uint64_t NEGATIVE_MAGNITUDE_MAX = std::uint64_t(1) << 63;

}  // namespace vl::json::lexis
