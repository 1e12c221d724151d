#pragma once
// The text of a float: its shortest round-trip digits, laid out in the compact or the canonical
// form (vl/json/writer.hpp describes both).
#include "vl/json/writer.hpp"

#include <cstddef>

namespace vl::json::detail {

// Room for a float's text: the longest (a sign, then "0." with five zeros and 17 digits, or 17
// digits and 21 zeros) is 41 bytes, and the word copies that lay it out may write up to 42.
inline constexpr std::size_t FLOAT_TEXT_MAX = 48;

// The float's text at o (room for FLOAT_TEXT_MAX bytes); null for a non-finite value.
char* format_float(char* o, double x, FloatForm form);

}  // namespace vl::json::detail
