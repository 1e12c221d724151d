/*
 * Maps each repository error code to a stable upper-case name and a fixed English message, both
 * returned as views of string literals. A code value outside the five listed ones falls through
 * either switch and reads as an integrity failure.
 */
#include "vl/spatial/error.hpp"

namespace vl::spatial {

std::string_view SpatialRepositoryError::code_name() const noexcept {
  switch (code) {
    case SpatialRepositoryErrorCode::Locked: return "LOCKED";
    case SpatialRepositoryErrorCode::Conflict: return "CONFLICT";
    case SpatialRepositoryErrorCode::Validation: return "VALIDATION";
    case SpatialRepositoryErrorCode::Integrity: return "INTEGRITY";
    case SpatialRepositoryErrorCode::RecoveryFailed: return "RECOVERY_FAILED";
  }
  // Reached only for a value outside the five listed codes, which is then named INTEGRITY.
  return "INTEGRITY";
}

std::string_view SpatialRepositoryError::message() const noexcept {
  switch (code) {
    case SpatialRepositoryErrorCode::Locked: return "spatial repository is locked";
    case SpatialRepositoryErrorCode::Conflict: return "spatial repository conflict";
    case SpatialRepositoryErrorCode::Validation: return "spatial repository request is invalid";
    case SpatialRepositoryErrorCode::Integrity: return "spatial repository integrity check failed";
    case SpatialRepositoryErrorCode::RecoveryFailed: return "spatial repository recovery failed";
  }
  return "spatial repository integrity check failed";
}

}  // namespace vl::spatial
