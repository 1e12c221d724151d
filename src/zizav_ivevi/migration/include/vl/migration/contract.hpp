#pragma once
// The import contract: the one revision a run gives its migrated project, accepted only when it is
// exactly what the migration's own rules derive from the sealed backup. Revision 1 of the project,
// authored by the migration, one snapshot.initialize command, an engine provenance naming the
// adapter, metadata equal to the project, a document the adapter recognises as the conversion of the
// backed-up floor plan, and a report that gives every present source its disposition, destination
// and warnings. The checks are pure: the callers load the run's project, backup and inventory and
// pass them in. Every refusal is VALIDATION; a stored text that does not read back is INTEGRITY.
#include "vl/migration/inventory.hpp"
#include "vl/migration/limits.hpp"
#include "vl/migration/payload.hpp"

#include "vl/spatial/records.hpp"

#include "vl/json/value.hpp"
#include "vl/store/zizav_ivevi.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::migration {

using spatial::MigrationAccessInput;
using spatial::SpatialRevisionAppendInput;

// The fixed texts and numbers of the import revision.
inline constexpr std::string_view MIGRATION_AUTHOR_KIND = "migration";
inline constexpr std::string_view IMPORT_REASON = "Loss-safe import of legacy Vastu floorplan";
inline constexpr std::string_view IMPORT_VERIFICATION_STATE = "DRAFT";
inline constexpr std::uint64_t MIGRATION_VERSION = 1;

// Dispositions of a source in the report, and the warning of a source kept only in the backup.
inline constexpr std::string_view DISPOSITION_IMPORTED = "IMPORTED";
inline constexpr std::string_view DISPOSITION_RECOVERY_ONLY = "RECOVERY_ONLY";
inline constexpr std::string_view DISPOSITION_SKIPPED_AMBIGUOUS = "SKIPPED_AMBIGUOUS";
inline constexpr std::string_view RAW_BYTES_RETAINED_IN_ENCRYPTED_BACKUP = "RAW_BYTES_RETAINED_IN_ENCRYPTED_BACKUP";

// The codes under which the migration declines to import an attachment.
inline constexpr std::string_view PLACEMENTS_NOT_VALID_FOR_FLOORPLAN_PROPERTY =
    "PLACEMENTS_NOT_VALID_FOR_FLOORPLAN_PROPERTY";
inline constexpr std::string_view CHECKLIST_REQUIRES_ANALYSIS_BINDING = "CHECKLIST_REQUIRES_ANALYSIS_BINDING";
inline constexpr std::string_view PROPERTY_CONFLICTS_WITH_FLOORPLAN = "PROPERTY_CONFLICTS_WITH_FLOORPLAN";
inline constexpr std::string_view AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN = "AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN";
inline constexpr std::string_view ATTACHMENT_NOT_BOUND_TO_CANONICAL_REVISION =
    "ATTACHMENT_NOT_BOUND_TO_CANONICAL_REVISION";

// The entry check of a request bound to a run's project: the run's ids, then the owner and the
// project by their identifier rules.
Check validate_migration_access(const MigrationAccessInput& access);

// The snapshot's metadata against the project (and the revision's project against both).
Check check_migration_snapshot_metadata(const MigrationAccessInput& access, const SpatialRevisionAppendInput& input,
                                        const store::ProjectRow& project);

// The revision, its one command and its engine provenance against the fixed values and the
// inventory's floor plan; last, the document by the adapter's rules.
Check check_legacy_import_revision(const SpatialRevisionAppendInput& input, std::string_view backup_id,
                                   const VerifiedInventory& inventory);

// The report: one element per present source, in order, each with the disposition, warnings and
// destination the migration derives; exactly one destination names the import revision.
Check check_migration_report_sources(const std::optional<json::Document>& report, const MigrationAccessInput& access,
                                     std::string_view backup_id, std::string_view revision_id,
                                     const VerifiedInventory& inventory);

// The code under which the migration declines to import an attachment (role ATTACHMENT, with a
// payload), or nothing. `floor_plan` is the inventory's.
std::optional<std::string_view> migration_warnings(const PresentSource& source,
                                                   const std::optional<json::Document>& floor_plan);

// The stored import revision back as an append input: its JSON texts read again (INTEGRITY for one
// that does not), its commands in row order, each given the run's project.
std::expected<SpatialRevisionAppendInput, SpatialRepositoryError> stored_revision_with_commands(
    std::string_view project_id, const store::RevisionRow& revision, std::span<const store::MigrationCommandRow> rows);
std::expected<std::vector<spatial::SpatialCommand>, SpatialRepositoryError> stored_commands_to_spatial(
    std::span<const store::MigrationCommandRow> rows, std::string_view project_id);

// The whole contract again over the stored import revision: rebuilt, the general append checks,
// then the three checks above; the first failure is the answer.
Check check_stored_import_revision(const MigrationAccessInput& access, const store::ProjectRow& project,
                                   std::string_view backup_id, const VerifiedInventory& inventory,
                                   const store::MigrationRevisionRows& stored);

}  // namespace vl::migration
