#pragma once
// Character-level rules that the spatial validators share. Texts are UTF-8 as the JSON reader
// delivers them; a stray invalid byte counts as one character that is neither white space nor a
// control character.
#include <cstddef>
#include <string_view>

namespace vl::spatial {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c) noexcept;

// The text without Unicode White_Space at either end (a view into the argument).
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// True when trimming leaves nothing.
bool is_blank(std::string_view text) noexcept;

// Number of Unicode scalar values.
std::size_t count_scalar_values(std::string_view text) noexcept;

// True at the first character in U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text) noexcept;

// A locale tag: 2 to 35 ASCII bytes; subtags split at "-", none empty; the first 2 or 3 letters,
// every later one 2 to 8 letters or digits.
bool is_locale_tag(std::string_view text) noexcept;

// The text-field rule: not empty, unchanged by trimming, at most 256 bytes, no control character.
bool is_valid_text_field(std::string_view text) noexcept;

}  // namespace vl::spatial
