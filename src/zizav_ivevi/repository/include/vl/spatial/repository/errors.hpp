#pragma once
// The page-facing side of the repository's errors: the error object every spatial command rejects
// with, the status answer, and the mapping that turns a store failure into a page code by its kind
// alone (the store's message and details never leave this point).
#include "vl/spatial/error.hpp"
#include "vl/store/error.hpp"

#include <string>

namespace vl::spatial {

// {"code":"<CODE>","message":"<fixed text>"}, exactly these two members in this order.
std::string write_repository_error(const SpatialRepositoryError& error);

// {"state":"UNLOCKED"} or {"state":"LOCKED"}.
std::string write_repository_state(bool unlocked);

// Validation and NotFound -> VALIDATION, Conflict -> CONFLICT, everything else -> INTEGRITY.
SpatialRepositoryError map_store_error_kind(store::StoreErrorKind kind) noexcept;
SpatialRepositoryError map_store_error(const store::StoreError& error) noexcept;

}  // namespace vl::spatial
