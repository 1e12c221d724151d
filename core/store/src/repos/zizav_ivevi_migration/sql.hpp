/*
 * Holds the statements the migration store runs against runs, backups, items and a run's project,
 * with two macros that splice shared text into them and are undefined at the end. The run, backup
 * and single-item lookups filter by owner, joining the run where needed, so another owner's rows
 * read as absent. Every UPDATE is compare-and-set: its WHERE repeats the stage, status or
 * resolution the row must still have, so a lost race shows as 0 changed rows. The checks return
 * one aggregate row, a count or a 0/1 truth value, that callers compare with fixed values, as
 * check_rollback_allowed does with its five reads.
 */
#pragma once
// The fixed SQL texts of the legacy migration's reads and checks. Each is a SqlText, so a
// connection prepares it once and reuses it; values only ever travel as bound parameters.
#include "sqlite.hpp"

// Item columns in the order map_migration_item_row reads them; SELECT_ITEM, SELECT_ITEM_BY_SOURCE,
// SELECT_ITEM_CONTEXT and SELECT_RUN_ITEMS share it, so a column change must match that reader.
#define VL_ITEM_COLUMNS                                                                               \
  "item.id, item.run_id, item.source_key, item.source_checksum, item.status, item.destination_json, " \
  "item.warning_json, item.updated_at"

// Ends inside an open "stage IN (" that each user closes with its own stages; binds ?1 owner, ?2
// run id, ?3 inventory checksum, ?4 project id and counts only ACTIVE runs matching all four.
#define VL_ACCESS_CHECK                                                                                      \
  "SELECT COUNT(*) FROM spatial_migration_runs WHERE owner_id = ?1 AND id = ?2 AND inventory_checksum = ?3 " \
  "AND project_id = ?4 AND resolution = 'ACTIVE' AND stage IN ("

namespace vl::store::migration_sql {

inline constexpr SqlText SELECT_RUN{
    "SELECT id, owner_id, project_id, inventory_checksum, source_count, stage, resolution, rollback_reference, "
    "created_at, updated_at FROM spatial_migration_runs WHERE owner_id = ?1 AND id = ?2"};
// begin_migration_run looks a run up by this before inserting, so a second begin of the same
// inventory finds the first run.
inline constexpr SqlText SELECT_RUN_BY_CHECKSUM{
    "SELECT id, owner_id, project_id, inventory_checksum, source_count, stage, resolution, rollback_reference, "
    "created_at, updated_at FROM spatial_migration_runs WHERE owner_id = ?1 AND inventory_checksum = ?2"};
// Stage and resolution are fixed literals and ?5 fills both timestamps; project_id and
// rollback_reference are not set here.
inline constexpr SqlText INSERT_RUN{
    "INSERT INTO spatial_migration_runs (id, owner_id, inventory_checksum, source_count, stage, resolution, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'INVENTORIED', 'ACTIVE', ?5, ?5)"};
inline constexpr SqlText SELECT_BACKUP{
    "SELECT backup.id, backup.run_id, backup.encryption_version, backup.algorithm, backup.nonce, backup.ciphertext, "
    "backup.checksum, backup.verified_at, backup.created_at FROM spatial_migration_backups AS backup JOIN "
    "spatial_migration_runs AS run ON run.id = backup.run_id WHERE run.owner_id = ?1 AND run.id = ?2"};

inline constexpr SqlText SELECT_ITEM{
    "SELECT " VL_ITEM_COLUMNS
    " FROM spatial_migration_items AS item JOIN spatial_migration_runs AS run ON run.id = "
    "item.run_id WHERE run.owner_id = ?1 AND item.id = ?2"};
inline constexpr SqlText SELECT_ITEM_BY_SOURCE{
    "SELECT " VL_ITEM_COLUMNS
    " FROM spatial_migration_items AS item JOIN spatial_migration_runs AS run ON run.id = "
    "item.run_id WHERE run.owner_id = ?1 AND run.id = ?2 AND item.source_key = ?3"};

inline constexpr SqlText INSERT_BACKUP{
    "INSERT INTO spatial_migration_backups (id, run_id, encryption_version, algorithm, nonce, ciphertext, checksum, "
    "verified_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"};
// Changes a row only from INVENTORIED and ACTIVE; insert_migration_backup treats any count but 1
// as a stage conflict, and passes verified_at as ?1 so it becomes the run's updated_at.
inline constexpr SqlText BACKUP_COMPLETE_STAGE{
    "UPDATE spatial_migration_runs SET stage = 'BACKUP_COMPLETE', updated_at = ?1 WHERE id = ?2 AND owner_id = ?3 "
    "AND stage = 'INVENTORIED' AND resolution = 'ACTIVE'"};

// The one step of a run to its project: only from BACKUP_COMPLETE, ACTIVE, of this inventory, with
// no project yet.
inline constexpr SqlText PROJECT_CREATED_STAGE{
    "UPDATE spatial_migration_runs SET stage = 'PROJECT_CREATED', project_id = ?1, updated_at = ?2 WHERE id = ?3 "
    "AND owner_id = ?4 AND stage = 'BACKUP_COMPLETE' AND resolution = 'ACTIVE' AND inventory_checksum = ?5 AND "
    "project_id IS NULL"};

// Every key of the run in no particular order; record_migration_item checks each one's catalogue
// position against the new item's.
inline constexpr SqlText SELECT_ITEM_SOURCE_KEYS{"SELECT source_key FROM spatial_migration_items WHERE run_id = ?1"};
inline constexpr SqlText COUNT_ITEMS{"SELECT COUNT(*) FROM spatial_migration_items WHERE run_id = ?1"};
inline constexpr SqlText INSERT_ITEM{
    "INSERT INTO spatial_migration_items (id, run_id, source_key, source_checksum, status, destination_json, "
    "warning_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"};

// Project access is open from PROJECT_CREATED through VERIFIED; LEGACY_HIDDEN and the earlier
// stages count 0, and artifact access below starts one stage later.
inline constexpr SqlText ACCESS_CHECK_PROJECT{
    VL_ACCESS_CHECK "'PROJECT_CREATED', 'REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', 'VERIFIED')"};
inline constexpr SqlText ACCESS_CHECK_ARTIFACT{VL_ACCESS_CHECK
                                               "'REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', 'VERIFIED')"};
// Reaches the project only through an ACTIVE run matching owner, id, inventory and project id,
// with the same owner and no deleted_at; any mismatch gives no row.
inline constexpr SqlText LOAD_PROJECT{
    "SELECT project.id, project.owner_id, project.organization_id, project.title, project.property_program, "
    "project.locale, project.display_unit, project.active_revision_id, project.active_revision_hash, "
    "project.active_revision_number, project.created_at, project.updated_at, project.deleted_at FROM "
    "spatial_migration_runs AS run JOIN zizav_ivevi_projects AS project ON project.id = run.project_id WHERE "
    "run.owner_id = ?1 AND run.id = ?2 AND run.inventory_checksum = ?3 AND run.project_id = ?4 AND run.resolution = "
    "'ACTIVE' AND project.owner_id = run.owner_id AND project.deleted_at IS NULL"};
// Returns the stage only when ?5 is a revision of the run's live project and the run is between
// REVISIONS_IMPORTED and VERIFIED.
inline constexpr SqlText SELECT_BOUND_TARGET_STAGE{
    "SELECT run.stage FROM spatial_migration_runs AS run JOIN zizav_ivevi_projects AS project ON project.id = "
    "run.project_id JOIN spatial_revisions AS revision ON revision.project_id = project.id WHERE run.owner_id = ?1 AND "
    "run.id = ?2 AND run.inventory_checksum = ?3 AND run.project_id = ?4 AND revision.id = ?5 AND run.resolution = "
    "'ACTIVE' AND run.stage IN ('REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', 'VERIFIED') AND project.deleted_at IS "
    "NULL"};

// Binds the run to its backup, project and the project's active revision; no active revision, or
// another owner, gives no row.
inline constexpr SqlText SELECT_REPORT_BINDING{
    "SELECT run.project_id, run.inventory_checksum, run.source_count, backup.id, project.active_revision_id, "
    "revision.migration_report_json FROM spatial_migration_runs AS run JOIN spatial_migration_backups AS backup ON "
    "backup.run_id = run.id JOIN zizav_ivevi_projects AS project ON project.id = run.project_id JOIN "
    "spatial_revisions AS revision ON revision.id = project.active_revision_id WHERE run.owner_id = ?1 AND run.id = "
    "?2 AND run.resolution = 'ACTIVE' AND project.owner_id = run.owner_id AND revision.project_id = project.id"};
// Items in a fixed catalogue rank, unlisted keys ranked 12 after all others and ties broken by
// item id so the order is stable; SELECT_RUN_ITEMS repeats this CASE and the two must stay alike.
inline constexpr SqlText SELECT_ORDERED_ITEMS{
    "SELECT item.source_key, item.source_checksum, item.status, item.destination_json, item.warning_json FROM "
    "spatial_migration_items AS item WHERE item.run_id = ?1 ORDER BY CASE item.source_key WHEN 'vl-vastu-floorplan' "
    "THEN 0 WHEN 'vl-vastu-plan' THEN 1 WHEN 'vl-vastu-cad' THEN 2 WHEN 'vl-vastu-graph' THEN 3 WHEN "
    "'vl-vastu-property' THEN 4 WHEN 'vl-vastu-dosha-placements' THEN 5 WHEN 'vl-vastu-ayadi-dims' THEN 6 WHEN "
    "'vl-vastu-remedy-checklist' THEN 7 WHEN 'vl-vastu-plan-compare' THEN 8 WHEN 'vl-vastu-3d-capture' THEN 9 WHEN "
    "'vl-vastu-world-jobs' THEN 10 WHEN 'indexeddb:veloran-vastu/captures' THEN 11 ELSE 12 END ASC, item.id ASC"};
inline constexpr SqlText SELECT_ARTIFACT_BINDING{
    "SELECT revision_id, kind, engine_version, engine_provenance_json FROM spatial_artifacts WHERE owner_id = ?1 AND "
    "project_id = ?2 AND id = ?3"};
inline constexpr SqlText COUNT_PROJECT_ARTIFACTS{
    "SELECT COUNT(*) FROM spatial_artifacts WHERE owner_id = ?1 AND project_id = ?2"};
// The run needs a live project; with the LEFT JOIN a run with no items still gives one row,
// COUNT(item.id) 0 and PENDING sum 0, so it reads 1 only if source_count is 0. Three items for
// source_count 3, one of them PENDING, give 0.
inline constexpr SqlText ITEMS_SETTLED{
    "SELECT COUNT(item.id) = MAX(run.source_count) AND SUM(CASE WHEN item.status = 'PENDING' THEN 1 ELSE 0 END) = 0 "
    "FROM spatial_migration_runs AS run JOIN zizav_ivevi_projects AS project ON project.id = run.project_id LEFT JOIN "
    "spatial_migration_items AS item ON item.run_id = run.id WHERE run.owner_id = ?1 AND run.id = ?2 AND "
    "project.deleted_at IS NULL"};
// Counts only when the project has an active revision and the run a backup, so 0 means one of
// them, or the run itself, is missing.
inline constexpr SqlText REVISIONS_IMPORTED_TARGET{
    "SELECT COUNT(*) FROM spatial_migration_runs AS run JOIN zizav_ivevi_projects AS project ON project.id = "
    "run.project_id JOIN spatial_migration_backups AS backup ON backup.run_id = run.id WHERE run.owner_id = ?1 AND "
    "run.id = ?2 AND project.active_revision_number > 0"};
// Each SUM counts offending items and must be 0. An IMPORTED, RECOVERY_ONLY or SKIPPED_AMBIGUOUS
// item needs valid JSON whose text recoveryReference names a backup of this run; IMPORTED has
// exactly two members, the other a text revisionId or artifactId naming a revision or owned
// artifact of the project, so {"recoveryReference":"b","revisionId":"r"} passes if b and r exist;
// the other two statuses hold recoveryReference alone. The project needs an active revision and
// the run a backup.
inline constexpr SqlText SETTLED_AND_BOUND_TARGET{
    "SELECT COUNT(item.id) = MAX(run.source_count) AND SUM(CASE WHEN item.status = 'PENDING' THEN 1 ELSE 0 END) = 0 "
    "AND SUM(CASE WHEN item.status IN ('IMPORTED', 'RECOVERY_ONLY', 'SKIPPED_AMBIGUOUS') AND NOT "
    "(json_valid(item.destination_json) AND json_type(item.destination_json, '$.recoveryReference') = 'text' AND "
    "((item.status = 'IMPORTED' AND (SELECT COUNT(*) FROM json_each(item.destination_json)) = 2 AND "
    "((json_type(item.destination_json, '$.revisionId') = 'text' AND json_type(item.destination_json, "
    "'$.artifactId') IS NULL) OR (json_type(item.destination_json, '$.artifactId') = 'text' AND "
    "json_type(item.destination_json, '$.revisionId') IS NULL))) OR (item.status IN ('RECOVERY_ONLY', "
    "'SKIPPED_AMBIGUOUS') AND (SELECT COUNT(*) FROM json_each(item.destination_json)) = 1))) THEN 1 ELSE 0 END) = 0 "
    "AND SUM(CASE WHEN item.status IN ('IMPORTED', 'RECOVERY_ONLY', 'SKIPPED_AMBIGUOUS') AND NOT "
    "(json_type(item.destination_json, '$.recoveryReference') = 'text' AND EXISTS(SELECT 1 FROM "
    "spatial_migration_backups recovery_backup WHERE recovery_backup.run_id = run.id AND recovery_backup.id = "
    "json_extract(item.destination_json, '$.recoveryReference'))) THEN 1 ELSE 0 END) = 0 AND SUM(CASE WHEN "
    "item.status = 'IMPORTED' AND NOT ((json_type(item.destination_json, '$.revisionId') = 'text' AND EXISTS(SELECT "
    "1 FROM spatial_revisions revision WHERE revision.project_id = run.project_id AND revision.id = "
    "json_extract(item.destination_json, '$.revisionId'))) OR (json_type(item.destination_json, '$.artifactId') = "
    "'text' AND EXISTS(SELECT 1 FROM spatial_artifacts artifact WHERE artifact.owner_id = run.owner_id AND "
    "artifact.project_id = run.project_id AND artifact.id = json_extract(item.destination_json, '$.artifactId')))) "
    "THEN 1 ELSE 0 END) = 0 AND project.active_revision_number > 0 AND EXISTS(SELECT 1 FROM "
    "spatial_migration_backups backup WHERE backup.run_id = run.id) FROM spatial_migration_runs AS run JOIN "
    "zizav_ivevi_projects AS project ON project.id = run.project_id LEFT JOIN spatial_migration_items AS item ON "
    "item.run_id = run.id WHERE run.owner_id = ?1 AND run.id = ?2 AND project.deleted_at IS NULL"};

// Counts the live project's active revision only if it is revision 1 with the recorded hash,
// authored as migration, its report naming version 1, inventory ?3, backup ?4 and project ?2, and
// an IMPORTED item of run ?5 points at it. check_rollback_allowed binds the recovery reference as
// ?4 and needs exactly 1.
inline constexpr SqlText ROLLBACK_MIGRATION_REVISION_COUNT{
    "SELECT COUNT(*) FROM zizav_ivevi_projects AS project JOIN spatial_revisions AS revision ON revision.project_id = "
    "project.id WHERE project.owner_id = ?1 AND project.id = ?2 AND project.deleted_at IS NULL AND "
    "project.active_revision_number = 1 AND project.active_revision_id = revision.id AND project.active_revision_hash "
    "= revision.content_hash AND revision.revision_number = 1 AND json_valid(revision.migration_report_json) AND "
    "json_extract(revision.migration_report_json, '$.migrationVersion') = 1 AND "
    "json_extract(revision.migration_report_json, '$.inventoryChecksum') = ?3 AND "
    "json_extract(revision.migration_report_json, '$.backupId') = ?4 AND json_extract(revision.migration_report_json, "
    "'$.projectId') = ?2 AND json_extract(revision.author_json, '$.kind') = 'migration' AND EXISTS(SELECT 1 FROM "
    "spatial_migration_items AS item WHERE item.run_id = ?5 AND item.status = 'IMPORTED' AND "
    "json_extract(item.destination_json, '$.revisionId') = revision.id)"};
// The guard needs exactly 1, so any revision beside the migration's blocks rollback.
inline constexpr SqlText ROLLBACK_REVISION_COUNT{"SELECT COUNT(*) FROM spatial_revisions WHERE project_id = ?1"};
// Counts the project's artifacts that no IMPORTED, RECOVERY_ONLY or SKIPPED_AMBIGUOUS item of run
// ?2 names as artifactId; the guard needs 0.
inline constexpr SqlText ROLLBACK_FOREIGN_ARTIFACT_COUNT{
    "SELECT COUNT(*) FROM spatial_artifacts AS artifact WHERE artifact.project_id = ?1 AND NOT EXISTS(SELECT 1 FROM "
    "spatial_migration_items AS item WHERE item.run_id = ?2 AND item.status IN ('IMPORTED', 'RECOVERY_ONLY', "
    "'SKIPPED_AMBIGUOUS') AND json_extract(item.destination_json, '$.artifactId') = artifact.id)"};
inline constexpr SqlText ROLLBACK_ANALYSIS_COUNT{"SELECT COUNT(*) FROM spatial_analyses WHERE project_id = ?1"};
// Each arm is a truth value, so the result is 0 or 1: one current version 1 envelope, no later
// version and no rotation give 0, which the guard requires.
inline constexpr SqlText PROJECT_KEYS_CHANGED{
    "SELECT ((SELECT COUNT(*) FROM spatial_project_key_envelopes WHERE project_id = ?1 AND is_current = 1 AND "
    "key_version = 1) <> 1 OR EXISTS(SELECT 1 FROM spatial_project_key_envelopes WHERE project_id = ?1 AND "
    "key_version > 1) OR EXISTS(SELECT 1 FROM spatial_project_key_rotations WHERE project_id = ?1))"};

// The moves of a run and its items once the run has its backup: an item's disposition, a stage
// step and the rollback, each a compare-and-set on the value the caller saw.
inline constexpr SqlText SELECT_ITEM_CONTEXT{
    "SELECT run.id, run.owner_id, run.project_id, run.inventory_checksum, run.source_count, run.stage, "
    "run.resolution, run.rollback_reference, run.created_at, run.updated_at, " VL_ITEM_COLUMNS
    ", backup.id, "
    "backup.run_id, backup.encryption_version, backup.algorithm, backup.nonce, backup.ciphertext, backup.checksum, "
    "backup.verified_at, backup.created_at FROM spatial_migration_items AS item JOIN spatial_migration_runs AS run ON "
    "run.id = item.run_id JOIN spatial_migration_backups AS backup ON backup.run_id = run.id WHERE run.owner_id = ?1 "
    "AND item.id = ?2 AND run.resolution = 'ACTIVE'"};
inline constexpr SqlText SELECT_RUN_ITEMS{
    "SELECT " VL_ITEM_COLUMNS
    " FROM spatial_migration_items AS item JOIN spatial_migration_runs AS run ON run.id = "
    "item.run_id WHERE run.owner_id = ?1 AND run.id = ?2 ORDER BY CASE item.source_key WHEN 'vl-vastu-floorplan' "
    "THEN 0 WHEN 'vl-vastu-plan' THEN 1 WHEN 'vl-vastu-cad' THEN 2 WHEN 'vl-vastu-graph' THEN 3 WHEN "
    "'vl-vastu-property' THEN 4 WHEN 'vl-vastu-dosha-placements' THEN 5 WHEN 'vl-vastu-ayadi-dims' THEN 6 WHEN "
    "'vl-vastu-remedy-checklist' THEN 7 WHEN 'vl-vastu-plan-compare' THEN 8 WHEN 'vl-vastu-3d-capture' THEN 9 WHEN "
    "'vl-vastu-world-jobs' THEN 10 WHEN 'indexeddb:veloran-vastu/captures' THEN 11 ELSE 12 END ASC, item.id ASC"};
inline constexpr SqlText DESTINATION_BACKUP_EXISTS{
    "SELECT EXISTS(SELECT 1 FROM spatial_migration_backups AS backup WHERE backup.run_id = ?1 AND backup.id = ?2)"};
inline constexpr SqlText DESTINATION_REVISION_EXISTS{
    "SELECT EXISTS(SELECT 1 FROM spatial_revisions AS revision WHERE revision.project_id = ?1 AND revision.id = ?2)"};
inline constexpr SqlText DESTINATION_ARTIFACT_EXISTS{
    "SELECT EXISTS(SELECT 1 FROM spatial_artifacts AS artifact WHERE artifact.owner_id = ?1 AND artifact.project_id "
    "= ?2 AND artifact.id = ?3)"};
// Moves an item only while its status is still ?6; 0 rows changed means another write moved it
// first.
inline constexpr SqlText TRANSITION_ITEM{
    "UPDATE spatial_migration_items SET status = ?1, destination_json = ?2, warning_json = ?3, updated_at = ?4 WHERE "
    "id = ?5 AND status = ?6"};
// COALESCE keeps a project id already set, so ?2 only fills an empty one; the step applies only
// from stage ?6 on an ACTIVE run of inventory ?7.
inline constexpr SqlText ADVANCE_STAGE{
    "UPDATE spatial_migration_runs SET stage = ?1, project_id = COALESCE(project_id, ?2), updated_at = ?3 WHERE id = "
    "?4 AND owner_id = ?5 AND stage = ?6 AND resolution = 'ACTIVE' AND inventory_checksum = ?7"};
// As DESTINATION_BACKUP_EXISTS, but the backup's run must also belong to owner ?3.
inline constexpr SqlText OWNED_BACKUP_EXISTS{
    "SELECT EXISTS(SELECT 1 FROM spatial_migration_backups AS backup JOIN spatial_migration_runs AS owned_run ON "
    "owned_run.id = backup.run_id WHERE backup.run_id = ?1 AND backup.id = ?2 AND owned_run.owner_id = ?3)"};
// Leaves the stage as it was; a run already rolled back changes 0 rows, so a repeat never
// overwrites rollback_reference.
inline constexpr SqlText ROLLBACK_RUN{
    "UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK', rollback_reference = ?1, updated_at = ?2 WHERE id "
    "= ?3 AND owner_id = ?4 AND resolution = 'ACTIVE'"};

}  // namespace vl::store::migration_sql

#undef VL_ITEM_COLUMNS
#undef VL_ACCESS_CHECK
