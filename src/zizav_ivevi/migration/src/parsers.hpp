#pragma once
// Pieces the payload parsers share inside the module.
#include "vl/migration/payload.hpp"

#include "vl/json/value.hpp"

#include <cmath>
#include <optional>
#include <string_view>

namespace vl::migration::detail {

inline constexpr SpatialRepositoryError INVALID = spatial::VALIDATION;

inline Check fail() { return std::unexpected(INVALID); }
inline Check require(bool condition) { return condition ? Check{} : fail(); }

// Any JSON number that is finite (every number the reader gives is; a built value may not be).
inline bool is_finite_number(const json::Value& v) { return v.is_number() && std::isfinite(v.number()); }
// Finite and greater than zero: the smallest subnormal passes, zero does not.
inline bool is_positive_number(const json::Value& v) { return is_finite_number(v) && v.number() > 0; }
inline bool is_non_empty_string(const json::Value& v) { return v.is_string() && !v.as_string().empty(); }

template <std::size_t N>
bool is_one_of(const json::Value& v, const std::array<std::string_view, N>& set) {
  if (!v.is_string()) return false;
  for (std::string_view s : set) {
    if (v.as_string() == s) return true;
  }
  return false;
}

// The legacy floor plan's own parser (the payload of "vl-vastu-floorplan").
std::optional<json::Document> parse_floor_plan(std::string_view text);

}  // namespace vl::migration::detail
