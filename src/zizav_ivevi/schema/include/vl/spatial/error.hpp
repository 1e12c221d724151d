#pragma once
// The one page-facing error of the spatial commands: a code and its fixed message. No other text,
// no database message and no detail ever reaches the page.
#include <cstdint>
#include <string_view>

namespace vl::spatial {

enum class SpatialRepositoryErrorCode : std::uint8_t {
  Locked = 0,
  Conflict = 1,
  Validation = 2,
  Integrity = 3,
  RecoveryFailed = 4,
};

struct SpatialRepositoryError {
  SpatialRepositoryErrorCode code;

  std::string_view code_name() const noexcept;  // "LOCKED", "CONFLICT", ...
  std::string_view message() const noexcept;    // the fixed text of the code
  friend bool operator==(const SpatialRepositoryError&, const SpatialRepositoryError&) = default;
};

inline constexpr SpatialRepositoryError LOCKED{SpatialRepositoryErrorCode::Locked};
inline constexpr SpatialRepositoryError CONFLICT{SpatialRepositoryErrorCode::Conflict};
inline constexpr SpatialRepositoryError VALIDATION{SpatialRepositoryErrorCode::Validation};
inline constexpr SpatialRepositoryError INTEGRITY{SpatialRepositoryErrorCode::Integrity};
inline constexpr SpatialRepositoryError RECOVERY_FAILED{SpatialRepositoryErrorCode::RecoveryFailed};

}  // namespace vl::spatial
