#include "vl/spatial/repository/errors.hpp"

namespace vl::spatial {

std::string write_repository_error(const SpatialRepositoryError& error) {
  // Both texts are fixed ASCII without characters that JSON escapes, so they are copied verbatim.
  std::string out;
  out.reserve(64);
  out += "{\"code\":\"";
  out += error.code_name();
  out += "\",\"message\":\"";
  out += error.message();
  out += "\"}";
  return out;
}

std::string write_repository_state(bool unlocked) {
  return unlocked ? std::string("{\"state\":\"UNLOCKED\"}") : std::string("{\"state\":\"LOCKED\"}");
}

SpatialRepositoryError map_store_error_kind(store::StoreErrorKind kind) noexcept {
  switch (kind) {
    case store::StoreErrorKind::Validation:
    case store::StoreErrorKind::NotFound:
      return VALIDATION;
    case store::StoreErrorKind::Conflict:
      return CONFLICT;
    case store::StoreErrorKind::Integrity:
    case store::StoreErrorKind::Storage:
      return INTEGRITY;
  }
  return INTEGRITY;
}

SpatialRepositoryError map_store_error(const store::StoreError& error) noexcept {
  return map_store_error_kind(error.kind);
}

}  // namespace vl::spatial
