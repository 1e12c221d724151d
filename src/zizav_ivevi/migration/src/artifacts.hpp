#pragma once
// Migration artifacts: every present legacy source but the floor plan carried into the migrated
// project as an artifact sealed under its key, whose payload and provenance repeat the source it
// came from. The checks here bind a stored artifact back to its source wherever a later step
// relies on it.
#include "vl/migration/inventory.hpp"
#include "vl/migration/records.hpp"

#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/json/value.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace vl::migration {

using spatial::MigrationAccessInput;

// The metadata of one source's import: payload {migrationVersion 1, inventoryChecksum, sourceKey,
// sourceChecksum, parsedStatus, role, value} and provenance {migrationVersion 1,
// inventoryChecksum, sourceKey, sourceChecksum}, the kind, engine version and label those of the
// source's catalogue row. VALIDATION at the first that does not hold.
std::expected<void, SpatialRepositoryError> validate_migration_artifact_metadata(
    std::string_view inventory_checksum, const spatial::ArtifactPutInput& input);

// The present source the payload names by key, checksum, parsed status and role; none otherwise.
const PresentSource* find_present_source(const VerifiedInventory& inventory, const json::Value& payload);

// The decrypted content of a stored migration artifact: through the owner's visible project once
// the project is visible, else through the run's access to the hidden project.
std::expected<json::Document, SpatialRepositoryError> read_migration_artifact_content(
    const spatial::UnlockedRepository& repository, const MigrationAccessInput& access, const store::ArtifactRow& row,
    bool project_visible);

// Whether the stored artifact, with its decrypted content, is exactly the import of `source` for
// this run and project; INTEGRITY otherwise. A source without payload never binds.
std::expected<void, SpatialRepositoryError> check_migration_artifact_binding(const MigrationAccessInput& access,
                                                                             const store::ArtifactRow& row,
                                                                             const json::Value& content,
                                                                             const PresentSource& source);

// True when some present source has no item of the same key and checksum.
bool source_without_item(std::span<const PresentSource> sources, std::span<const store::MigrationItemRow> items);

}  // namespace vl::migration
