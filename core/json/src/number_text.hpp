#pragma once
// The text of a float: its shortest round-trip digits, laid out in the compact or the canonical
// form (vl/json/writer.hpp describes both).
#include "vl/json/writer.hpp"
#include "words.hpp"
#include "written_form.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vl::json::detail {

// Room for a float's text: the longest (a sign, then "0." with five zeros and 17 digits, or 17
// digits and 21 zeros) is 41 bytes, and the word copies that lay it out may write up to 42.
inline constexpr std::size_t FLOAT_TEXT_MAX = 48;

inline constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The eight decimal digits of v < 10^8 in eight 16-bit lanes, the first digit lowest: v / 10^4
// and v % 10^4 each spread over four lanes, divided there by 10^3, 10^2, 10 and 1 (a multiply by
// a reciprocal and a shift, exact for every value below 10^4), and each lane less ten times the
// one before it leaves one digit.
inline __m128i eight_digit_lanes(std::uint32_t v) noexcept {
  const __m128i x = _mm_cvtsi32_si128(static_cast<int>(v));
  const __m128i high = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32(static_cast<int>(0xD1B7'1759u))), 45);
  const __m128i low = _mm_sub_epi32(x, _mm_mul_epu32(high, _mm_set1_epi32(10'000)));
  const __m128i both = _mm_slli_epi64(_mm_unpacklo_epi16(high, low), 2);
  const __m128i spread = _mm_unpacklo_epi32(_mm_unpacklo_epi16(both, both), _mm_unpacklo_epi16(both, both));
  const __m128i reciprocals = _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
  const __m128i shifts = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768);
  const __m128i prefixes = _mm_mulhi_epu16(_mm_mulhi_epu16(spread, reciprocals), shifts);
  return _mm_sub_epi16(prefixes, _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_set1_epi16(10)), 16));
}

inline constexpr std::uint64_t ZEROS = ONES * '0';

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
inline bool short_decimal(double x, ShortDecimal& s) noexcept {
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

// The fifteen digits of a short decimal's n: the text's first sixteen bytes in two words (the
// sixteenth a '0'), and how many digits are left once the trailing zeros are dropped.
struct FifteenDigits {
  std::uint64_t first;
  std::uint64_t second;
  int count;
};

inline FifteenDigits fifteen_digits(std::uint64_t n) noexcept {
  const auto high = static_cast<std::uint32_t>(n / 100'000'000);  // seven digits and a leading zero
  const auto low = static_cast<std::uint32_t>(n % 100'000'000);
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i text = _mm_add_epi8(_mm_packus_epi16(eight_digit_lanes(high), eight_digit_lanes(low)), zero_digit);
  // Past the leading zero, with a '0' as the sixteenth byte.
  const __m128i digits = _mm_or_si128(_mm_srli_si128(text, 1), _mm_slli_si128(_mm_cvtsi32_si128('0'), 15));
  const auto zero_bytes = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, zero_digit)));
  // The first digit is not a zero, so the run of zeros at the top ends within the text.
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits))),
          16 - std::countl_one(zero_bytes)};
}

// Plain notation of a short decimal whose first digit's power of ten m is PLAIN_MIN..14, the same in both
// forms. The digits sit in two words, so the point goes in by storing the digits after it again
// one place further on, and the zeros a short decimal needs are the '0' digits already in them.
static_assert(written::PLAIN_MIN >= -6, "\"0.\" and the zeros before the digits are one word");
inline char* plain_short(char* o, const FifteenDigits& f, int m) noexcept {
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

// Every other float's text: zero, non-finite values (null), and numbers that need 16 or 17
// digits or exponent notation.
char* format_other_float(char* o, double x, FloatForm form);

// The float's text at o (room for FLOAT_TEXT_MAX bytes); null for a non-finite value. The
// common case, a short decimal in plain notation, is laid out inline in the writer's walk.
inline char* format_float(char* o, double x, FloatForm form) {
  ShortDecimal s;
  // Its first digit stands at 10^(14 - scale), never above 10^14.
  if (short_decimal(x, s) && 14 - s.scale >= written::PLAIN_MIN) {
    *o = '-';
    o += std::signbit(x) ? 1 : 0;  // a value's sign is as likely either way: no branch
    return plain_short(o, fifteen_digits(s.n), 14 - s.scale);
  }
  return format_other_float(o, x, form);
}

}  // namespace vl::json::detail
