#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]): the package's own version and the
// versions that update manifests offer.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vl::fw {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
};

// The standard form only: numeric parts without leading zeros that fit in 64 bits, dot-separated
// identifiers of [0-9A-Za-z-], none empty, and no leading zero in a numeric pre-release identifier.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: major, minor and patch by number; a version with a pre-release ranks below the same
// version without one; pre-release identifiers compare left to right, numeric ones by number (of
// any length), others by ASCII bytes, a numeric one below a non-numeric one, and a longer list
// above its own prefix. Build metadata takes no part (1.0.0+a and 1.0.0+b are equal).
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) noexcept;

}  // namespace vl::fw
