/*
 * Turns repository errors and the lock state into the JSON text of command answers, and folds
 * store error kinds onto the repository's codes, which map_store_error reaches through the error's
 * kind.
 */
#include "vl/spatial/repository/errors.hpp"

#include "vl/json/writer.hpp"

namespace vl::spatial {

std::string write_repository_error(const SpatialRepositoryError& error) {
  std::string out;
  out.reserve(64);
  // Both texts are fixed ASCII: the writer never refuses them.
  (void)json::ObjectWriter(out).text("code", error.code_name()).text("message", error.message()).finish();
  return out;
}

std::string write_repository_state(bool unlocked) {
  return unlocked ? std::string("{\"state\":\"UNLOCKED\"}") : std::string("{\"state\":\"LOCKED\"}");
}

SpatialRepositoryError map_store_error_kind(store::StoreErrorKind kind) noexcept {
  switch (kind) {
    // A missing record counts as a validation failure, and storage failures count as integrity
    // ones.
    case store::StoreErrorKind::Validation:
    case store::StoreErrorKind::NotFound: return VALIDATION;
    case store::StoreErrorKind::Conflict: return CONFLICT;
    case store::StoreErrorKind::Integrity:
    case store::StoreErrorKind::Storage: return INTEGRITY;
  }
  // A kind value outside the named cases also answers INTEGRITY.
  return INTEGRITY;
}

SpatialRepositoryError map_store_error(const store::StoreError& error) noexcept {
  return map_store_error_kind(error.kind);
}

}  // namespace vl::spatial
