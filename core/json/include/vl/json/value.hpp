#pragma once
// The JSON value type shared by every module, and the operations on it that nlohmann's own
// members get wrong for us: kind-aware equality and checked integer access.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace vl::json {

// Objects are a std::map, so members always come in ascending byte order of their keys.
using Value = nlohmann::json;

// Numbers keep the kind their text gave them: a non-negative integer that fits is Unsigned, a
// negative one that fits is Negative, everything else (fraction, exponent, too large, -0) is Float.
// A value built in memory as a signed integer counts by its sign.
enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Array, Object, Other };

Kind kind_of(const Value& value) noexcept;

// True when the two values differ. Numbers are equal only within one kind and by value (1 and 1.0
// differ; 0.0 and -0.0 are equal, NaN differs from itself); strings compare by bytes; arrays in
// order; objects member by member. Two absent values are equal; absent and present differ.
bool json_values_differ(const Value& a, const Value& b) noexcept;
bool json_values_differ(const std::optional<Value>& a, const std::optional<Value>& b) noexcept;

// Checked integer access: a Float never converts (2.0 is not an integer here), and a value outside
// the target range gives nothing instead of wrapping.
std::optional<std::uint64_t> get_u64(const Value& value) noexcept;
std::optional<std::int64_t> get_i64(const Value& value) noexcept;

}  // namespace vl::json
