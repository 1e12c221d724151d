#pragma once
// The legacy migration's statements on the writer connection, the row readers behind them, and the
// checks that guard a stage advance and a rollback. Each runs on the connection its caller holds
// through LocalStore::lock_writer(), inside the caller's transaction when there is one; none takes
// a lock of its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sqlite.hpp"
#include "vl/json/value.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"

namespace vl::store {

// ---- Runs, backups, items ------------------------------------------------------------------------

// Columns 0 to 9 by position, the stage parsed (any other text fails the read as Mapping); it also
// reads any joined row whose first ten columns are a run's. `read_migration_run` takes those ten
// from a reader the caller goes on with (a joined row's further columns).
MigrationRun read_migration_run(RowReader& r);
SqlResult<MigrationRun> map_migration_run_row(const Row& row);
SqlResult<MigrationBackupRow> map_migration_backup_row(const Row& row);
SqlResult<MigrationItemRow> map_migration_item_row(const Row& row);

StoreResult<std::optional<MigrationRun>> select_migration_run(Connection& db, std::string_view owner_id,
                                                              std::string_view run_id);
// The same for a caller that needs the run: NotFound when the owner has none of this id.
StoreResult<MigrationRun> require_migration_run(Connection& db, std::string_view owner_id, std::string_view run_id);
StoreResult<std::optional<MigrationBackupRow>> select_migration_backup(Connection& db, std::string_view owner_id,
                                                                       std::string_view run_id);
StoreResult<std::optional<MigrationItemRow>> select_migration_item(Connection& db, std::string_view owner_id,
                                                                   std::string_view item_id);
// No order: of several items with the same key in one run, the first SQLite returns.
StoreResult<std::optional<MigrationItemRow>> select_migration_item_by_source(Connection& db, std::string_view owner_id,
                                                                             std::string_view run_id,
                                                                             std::string_view source_key);

// The number of items a run holds, whatever their status.
SqlResult<std::int64_t> count_migration_items(Connection& db, std::string_view run_id);

// The store's side of a backup insert, on a connection the caller holds (its own transaction).
StoreResult<void> insert_migration_backup(Connection& db, std::string_view owner_id, const MigrationBackupRow& row);

// ---- Stage-advance prerequisites -----------------------------------------------------------------

struct OrderedItemRow {
  std::string source_key;
  std::string source_checksum;
  std::string status;
  std::optional<std::string> destination_json;
  std::optional<std::string> warning_json;
};
SqlResult<OrderedItemRow> map_ordered_item_row(const Row& row);

struct ArtifactBindingRow {
  std::string revision_id;
  std::string kind;
  std::string engine_version;
  std::string engine_provenance_json;
};
SqlResult<std::optional<ArtifactBindingRow>> select_artifact_binding(Connection& db, std::string_view owner_id,
                                                                     std::string_view project_id,
                                                                     std::string_view artifact_id);
SqlResult<std::int64_t> count_project_artifacts(Connection& db, std::string_view owner_id, std::string_view project_id);
// 1 when the run has exactly its source count of items and none is PENDING, else 0.
SqlResult<std::int64_t> migration_items_settled(Connection& db, std::string_view owner_id, std::string_view run_id);

// An object with exactly these members, in any order.
bool json_object_has_exactly(const json::Value& value, std::initializer_list<std::string_view> names);
bool is_known_parsed_status(std::string_view text) noexcept;
std::optional<json::Document> parse_optional_json(const std::optional<std::string>& text);

// Whether the database holds everything `target` (REVISIONS_IMPORTED to LEGACY_HIDDEN) promises:
// the migration revision intact, its report bound to the run, its backup, its project and the
// inventory, and from ARTIFACTS_IMPORTED on every item and migrated artifact agreeing with the
// report; then the target's own statement. Every refusal is "migration_prerequisite_missing",
// a database failure before the target's statement included; a failure of that statement is
// passed on. The project id the stage advance carries has no effect here.
StoreResult<void> check_stage_prerequisites(Connection& db, std::string_view owner_id, std::string_view run_id,
                                            std::span<const ExpectedSource> expected_sources, MigrationStage target,
                                            const std::optional<std::string>& project_id = std::nullopt);

// ---- Rollback guard ------------------------------------------------------------------------------

// 1 when the project's keys are no longer the first ones (a current version 1 envelope missing or
// doubled, a later version, any rotation row), else 0.
SqlResult<std::int64_t> project_keys_changed(Connection& db, std::string_view project_id);

// A run without a project may always be rolled back; one with a project only at LEGACY_HIDDEN
// ("migration_rollback_project_not_terminal") and while the project holds nothing but the
// migration's own work ("migration_rollback_user_work_present"). A database failure among the five
// counts is passed on.
StoreResult<void> check_rollback_allowed(Connection& db, const MigrationRun& run, std::string_view recovery_reference);

}  // namespace vl::store

namespace vl::store {

// 64 characters of 0-9 and a-f.
bool is_lower_hex_digest(std::string_view text) noexcept;

// With a binding, an artifact must describe the import of one legacy source of the run
// (migration_artifact_metadata_holds with the binding's inventory checksum): Validation "migration
// artifact metadata is invalid" otherwise. Reads no table.
StoreResult<void> check_migration_artifact_metadata(const ArtifactRow& artifact,
                                                    const MigrationArtifactBinding& binding);

}  // namespace vl::store
