#pragma once
// The writer's exact output, stated once: which string bytes it escapes and how, and how it lays
// out a float's text. The writer writes by these rules, and the compact checker (compact_text.cpp)
// and the reader's canonical tracker (canonical_tracker.hpp) judge a text by them; a digest of a
// kept canonical text is a digest of what the writer would write, so a rule changed here changes
// all three together. Inline: every rule sits in a hot loop of one of them.
#include "vl/json/writer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
inline constexpr bool VL_JSON_HAS_SSE2 = true;
#else
inline constexpr bool VL_JSON_HAS_SSE2 = false;
#endif
// We build for x86-64 only, where SSE2 is always there: the scans have no scalar twin to keep in
// step (and untested).
static_assert(VL_JSON_HAS_SSE2, "the JSON scans and writers are written for SSE2 (every x86-64 has it)");

namespace vl::json::written {

// ---- strings ----

// What the writer writes after a backslash for each ASCII byte: the letter of its short escape,
// 'u' for \u00xx (lower-case hex), or 0 when the byte stands for itself. Every byte from 0x80 up
// stands for itself once it is part of well-formed UTF-8.
inline constexpr std::array<char, 128> ESCAPE = [] {
  std::array<char, 128> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A string byte that needs a look of its own: one the writer escapes, or one from 0x80 up (part of
// a multi-byte character, to be checked as UTF-8). Every other byte is copied as it stands by the
// writer and passed over by every scan.
constexpr bool needs_look(unsigned char c) noexcept { return c >= 0x80 || ESCAPE[c] != 0; }

// The same rule sixteen bytes at a time: one bit for each byte that needs a look, the lowest for
// the first. Compared as signed bytes, "below the space" takes the controls and every byte from
// 0x80 up; the quote and the backslash are the rest of the escapes (a test runs it against
// needs_look on every byte at every lane).
inline unsigned look_mask(__m128i x) noexcept {
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

inline __m128i load16(const char* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Past the string bytes at p that need no look (stops on the first that does, or at the end), a
// block at a time: for strings that are mostly short (keys, names), where a run seldom goes past
// its first block.
inline const char* short_run_end(const char* p, const char* end) noexcept {
  while (end - p >= 16) {
    if (const unsigned m = look_mask(load16(p)); m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
  while (p < end && !needs_look(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The same for a large text, which is mostly such bytes: four blocks per test.
inline const char* plain_run_end(const char* p, const char* end) noexcept {
  while (end - p >= 64) {
    const unsigned a = look_mask(load16(p)), b = look_mask(load16(p + 16)), c = look_mask(load16(p + 32)),
                   d = look_mask(load16(p + 48));
    if ((a | b | c | d) != 0) {
      const std::uint64_t all =
          std::uint64_t(a) | (std::uint64_t(b) << 16) | (std::uint64_t(c) << 32) | (std::uint64_t(d) << 48);
      return p + __builtin_ctzll(all);
    }
    p += 64;
  }
  return short_run_end(p, end);
}

// The byte each short escape letter stands for (-1: none), read off ESCAPE.
inline constexpr std::array<signed char, 128> SHORT_ESCAPED = [] {
  std::array<signed char, 128> table{};
  table.fill(-1);
  for (std::size_t c = 0; c < ESCAPE.size(); ++c) {
    if (ESCAPE[c] != 0 && ESCAPE[c] != 'u') table[static_cast<std::size_t>(ESCAPE[c])] = static_cast<signed char>(c);
  }
  return table;
}();

// The escape at p (on its backslash) when it is the one the writer makes for the byte it stands
// for: that byte; otherwise -1 (an escape the writer never makes, or not an escape at all).
inline int written_escape(const char* p, const char* end) noexcept {
  if (end - p < 2) return -1;
  const auto letter = static_cast<unsigned char>(p[1]);
  if (letter != 'u') return letter < SHORT_ESCAPED.size() ? SHORT_ESCAPED[letter] : -1;
  if (end - p < 6 || p[2] != '0' || p[3] != '0') return -1;
  const auto hex = [](char h) noexcept {
    if (h >= '0' && h <= '9') return h - '0';
    return h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;  // lower case only, as HEX_DIGITS
  };
  const int high = hex(p[4]), low = hex(p[5]);
  if (high < 0 || low < 0 || high >= 8) return -1;
  const int byte = high * 16 + low;
  return ESCAPE[static_cast<std::size_t>(byte)] == 'u' ? byte : -1;
}

// The length of the escape at p (on its backslash), as written_escape read it.
constexpr std::ptrdiff_t escape_length(const char* p) noexcept { return p[1] == 'u' ? 6 : 2; }

// How many bytes the writer writes for each string byte: its escape's length, or one for a byte
// that stands for itself (every byte from 0x80 up, once part of well-formed UTF-8). Read off ESCAPE.
inline constexpr std::array<std::uint8_t, 256> WRITTEN_LENGTH = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    const char escape[2] = {'\\', c < ESCAPE.size() ? ESCAPE[c] : '\0'};
    table[c] = static_cast<std::uint8_t>(escape[1] == 0 ? 1 : escape_length(escape));
  }
  return table;
}();

// The most bytes one string byte takes.
inline constexpr std::size_t LONGEST_WRITTEN_BYTE = *std::max_element(WRITTEN_LENGTH.begin(), WRITTEN_LENGTH.end());

// ---- floats ----

// A float's text is laid out by the power of ten m of its first significant digit (and its
// shortest round-trip digits): plain notation for PLAIN_MIN <= m <= PLAIN_MAX, where an integral
// value keeps ".0"; the canonical form also writes m = -6 plainly (0.000001), and m from 16 to
// CANONICAL_WHOLE_MAX as its digits and zeros with no point; anything else has an exponent.
inline constexpr int PLAIN_MIN = -5;
inline constexpr int CANONICAL_PLAIN_MIN = -6;
inline constexpr int PLAIN_MAX = 15;
inline constexpr int CANONICAL_WHOLE_MAX = 20;

constexpr int plain_min(FloatForm form) noexcept {
  return form == FloatForm::Canonical ? CANONICAL_PLAIN_MIN : PLAIN_MIN;
}

// Any two decimals of this many significant digits or fewer read to different doubles: such a
// decimal that reads to a double is the shortest text of it.
inline constexpr std::size_t UNIQUE_DIGITS = 15;

// Writes the float and compares (out of line: the rare case). `value`: what the text reads to.
bool writes_float_text(const char* text, const char* end, double value, FloatForm form);

// Whether the text of a float (a number with a point or an exponent, as the grammar read it: `dot`
// and `exponent` are where those are, or null) is exactly what the writer writes in `form` for the
// value it reads to. A plain decimal of at most UNIQUE_DIGITS significant digits, with no zero at
// the end of its fraction other than an integral value's ".0", inside the plain range, is judged by
// its digits alone: they are the shortest that read back to its value, laid out as the writer lays
// them out. Coordinates and measures are nearly all of that kind; anything else is written and
// compared, with the value `read()` gives.
template <class Read>
inline bool is_written_float_text(const char* text, const char* end, const char* dot, const char* exponent,
                                  FloatForm form, Read&& read) {
  if (exponent == nullptr && dot != nullptr) {
    const char* const integer = text + (*text == '-' ? 1 : 0);
    const char* const fraction = dot + 1;
    const auto integer_digits = static_cast<std::size_t>(dot - integer);
    const auto fraction_digits = static_cast<std::size_t>(end - fraction);
    if (end[-1] != '0') {
      if (*integer != '0') {
        if (integer_digits + fraction_digits <= UNIQUE_DIGITS) return true;
      } else {
        // Zeros before the first digit: it stands at m = -(zeros + 1).
        std::size_t zeros = 0;
        while (fraction[zeros] == '0') ++zeros;
        if (static_cast<int>(zeros) <= -plain_min(form) - 1 && fraction_digits - zeros <= UNIQUE_DIGITS) return true;
      }
    } else if (fraction_digits == 1 && *integer != '0' && integer_digits <= PLAIN_MAX + 1) {
      // An integral value's ".0" (zero itself is not written this way in every form).
      std::size_t significant = integer_digits;
      while (integer[significant - 1] == '0') --significant;
      if (significant <= UNIQUE_DIGITS) return true;
    }
  }
  const auto value = read();
  return value && writes_float_text(text, end, *value, form);
}

}  // namespace vl::json::written
