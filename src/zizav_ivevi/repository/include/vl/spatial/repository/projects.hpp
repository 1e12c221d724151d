#pragma once
// Projects: the page-facing project record, the creation rules and the idempotent creation with
// the project's own sealed key, and the owner-scoped reads.
#include "vl/spatial/error.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/store/zizav_ivevi.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vl::spatial {

std::expected<void, SpatialRepositoryError> validate_project_create_input(const SpatialProjectCreateInput& input);
// Every creation field byte for byte; the head, `updatedAt` and `deletedAt` play no part.
bool project_matches_create_input(const store::ProjectRow& project, const SpatialProjectCreateInput& input);
// Appends the compact object in declaration order, absent values as null. False (nothing
// appended) only for a stored text that is not UTF-8, which the store's readers never deliver.
[[nodiscard]] bool write_spatial_project(const store::ProjectRow& project, std::string& out);

// The existing visible project when this creation was already done (its key envelope proven to
// open), nothing when the owner has no such project, CONFLICT when it differs.
std::expected<std::optional<store::ProjectRow>, SpatialRepositoryError> replay_project_create(
    const UnlockedRepository& repository, const SpatialProjectCreateInput& input);

}  // namespace vl::spatial
