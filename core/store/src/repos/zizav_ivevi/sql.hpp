/*
 * Builds every statement text at compile time by joining string literals with the column-list and
 * filter macros, so each SqlText is one constant string. The column order of each SELECT is the
 * order in which the matching row reader in rows.cpp consumes columns, and each INSERT lists the
 * same columns in that order, so a column added to one must go in at the same position in the
 * other. Parameters are positional and may repeat within one text, so callers bind by number.
 */
#pragma once
// The fixed SQL texts of the spatial repository. Owner-facing reads carry the visibility rule: a
// project is visible when it is not deleted and no migration run of its owner that names it
// stands anywhere but LEGACY_HIDDEN with resolution ACTIVE. Each is a SqlText, so a connection
// prepares it once and reuses it.

#include "sqlite.hpp"

// Requires the projects table under the alias project. Traced: a live project with no runs is
// visible, and so is one whose only run is at LEGACY_HIDDEN with resolution ACTIVE. A run at any
// other stage, or at LEGACY_HIDDEN with another resolution, hides it, and a set deleted_at hides
// it regardless.
#define VL_VISIBILITY_FILTER                                                                          \
  "project.deleted_at IS NULL AND NOT EXISTS(SELECT 1 FROM spatial_migration_runs AS visibility_run " \
  "WHERE visibility_run.owner_id = project.owner_id AND visibility_run.project_id = project.id AND "  \
  "(visibility_run.stage <> 'LEGACY_HIDDEN' OR visibility_run.resolution <> 'ACTIVE'))"

// The names are unqualified, so this list only fits statements where no joined table shares these
// column names; the order is the one map_project_row reads.
#define VL_PROJECT_COLUMNS                                                                             \
  "id, owner_id, organization_id, title, property_program, locale, display_unit, active_revision_id, " \
  "active_revision_hash, active_revision_number, created_at, updated_at, deleted_at"

// Qualified with the alias envelope, which each statement using it must give the key envelope
// table.
#define VL_ENVELOPE_COLUMNS                                                                                       \
  "envelope.project_id, envelope.key_version, envelope.wrapping_algorithm, envelope.nonce, envelope.ciphertext, " \
  "envelope.created_at"

// Ends in WHERE, so each user appends its own condition directly; the owner comes from the joined
// project row, not from the rotation table.
#define VL_ROTATION_SELECT                                                                                   \
  "SELECT rotation.project_id, project.owner_id, rotation.from_key_version, rotation.target_key_version, "   \
  "rotation.phase, rotation.started_at, rotation.updated_at FROM spatial_project_key_rotations AS rotation " \
  "JOIN zizav_ivevi_projects AS project ON project.id = rotation.project_id WHERE "

namespace vl::store::sql {

inline constexpr SqlText SELECT_VISIBLE_PROJECT{"SELECT " VL_PROJECT_COLUMNS
                                                " FROM zizav_ivevi_projects AS project WHERE project.owner_id = ?1 AND "
                                                "project.id = ?2 AND " VL_VISIBILITY_FILTER};
// Only the deletion check and no migration-run check, so a project that a run hides is still found
// here.
inline constexpr SqlText SELECT_PROJECT{
    "SELECT " VL_PROJECT_COLUMNS " FROM zizav_ivevi_projects WHERE owner_id = ?1 AND id = ?2 AND deleted_at IS NULL"};
// Most recently updated first, with equal timestamps falling back to id so that the order is
// stable between calls.
inline constexpr SqlText SELECT_VISIBLE_PROJECTS{
    "SELECT " VL_PROJECT_COLUMNS
    " FROM zizav_ivevi_projects AS project WHERE project.owner_id = ?1 AND " VL_VISIBILITY_FILTER
    " ORDER BY updated_at DESC, id ASC"};
// Looks at every row with this id, of any owner and deleted or not, so an id once used reads as
// taken.
inline constexpr SqlText PROJECT_ID_EXISTS{"SELECT EXISTS(SELECT 1 FROM zizav_ivevi_projects WHERE id = ?1)"};
// ?8 fills both created_at and updated_at, so a new project starts with them equal; the active
// revision columns are not listed.
inline constexpr SqlText INSERT_PROJECT{
    "INSERT INTO zizav_ivevi_projects (id, owner_id, organization_id, title, property_program, locale, display_unit, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)"};
inline constexpr SqlText INSERT_KEY_ENVELOPE{
    "INSERT INTO spatial_project_key_envelopes (project_id, key_version, wrapping_algorithm, nonce, ciphertext, "
    "is_current, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"};
// Unlike the owner-facing envelope reads, this has no visibility filter, only the deletion check,
// so it still finds the envelope of a project that a run hides.
inline constexpr SqlText SELECT_CURRENT_KEY_ENVELOPE_FOR_MIGRATION{
    "SELECT " VL_ENVELOPE_COLUMNS
    " FROM spatial_project_key_envelopes AS envelope JOIN zizav_ivevi_projects AS "
    "project ON project.id = envelope.project_id WHERE project.owner_id = ?1 AND project.id = ?2 AND "
    "project.deleted_at IS NULL AND envelope.is_current = 1"};
inline constexpr SqlText LOAD_KEY_ENVELOPE{
    "SELECT " VL_ENVELOPE_COLUMNS
    " FROM spatial_project_key_envelopes AS envelope JOIN zizav_ivevi_projects AS "
    "project ON project.id = envelope.project_id WHERE project.owner_id = ?1 AND project.id = ?2 "
    "AND " VL_VISIBILITY_FILTER " AND envelope.key_version = ?3"};
inline constexpr SqlText LOAD_CURRENT_KEY_ENVELOPE{
    "SELECT " VL_ENVELOPE_COLUMNS
    " FROM spatial_project_key_envelopes AS envelope JOIN zizav_ivevi_projects AS "
    "project ON project.id = envelope.project_id WHERE project.owner_id = ?1 AND project.id = ?2 "
    "AND " VL_VISIBILITY_FILTER " AND envelope.is_current = 1"};

// Index 8 is ordered_command_ids_json, the column map_revision_row_sharing reads first. The query
// is scoped by project only, with no owner or visibility check.
inline constexpr SqlText SELECT_REVISION{
    "SELECT id, project_id, revision_number, parent_revision_id, parent_content_hash, schema_version, content_hash, "
    "normalized_snapshot_json, ordered_command_ids_json, verification_state, provenance_digest, "
    "engine_provenance_json, author_json, reason, migration_report_json, created_at FROM spatial_revisions WHERE "
    "project_id = ?1 AND id = ?2"};
// Nonzero only when the revision exists in this project with exactly this content hash.
inline constexpr SqlText COUNT_REVISION_BY_HASH{
    "SELECT COUNT(*) FROM spatial_revisions WHERE project_id = ?1 AND id = ?2 AND content_hash = ?3"};
// The stage list leaves out LEGACY_HIDDEN, which the count below finds separately; the join also
// requires a backup row for the run.
inline constexpr SqlText SELECT_APPEND_RUN{
    "SELECT run.stage, backup.id FROM spatial_migration_runs AS run JOIN spatial_migration_backups AS backup ON "
    "backup.run_id = run.id WHERE run.owner_id = ?1 AND run.id = ?2 AND run.inventory_checksum = ?3 AND "
    "run.project_id = ?4 AND run.resolution = 'ACTIVE' AND run.stage IN ('PROJECT_CREATED', 'REVISIONS_IMPORTED', "
    "'ARTIFACTS_IMPORTED', 'VERIFIED')"};
// The same run, found only at its final stage: the migration's revision append is then too late.
inline constexpr SqlText COUNT_HIDDEN_APPEND_RUN{
    "SELECT COUNT(*) FROM spatial_migration_runs AS run JOIN spatial_migration_backups AS backup ON backup.run_id = "
    "run.id WHERE run.owner_id = ?1 AND run.id = ?2 AND run.inventory_checksum = ?3 AND run.project_id = ?4 AND "
    "run.resolution = 'ACTIVE' AND run.stage = 'LEGACY_HIDDEN'"};
// Column order is map_command_row_viewing's, with the payload twelfth and its hash last.
inline constexpr SqlText SELECT_COMMAND_BY_IDEMPOTENCY{
    "SELECT id, project_id, result_revision_id, ordinal, actor_json, user_id, device_id, idempotency_key, "
    "base_revision_hash, type, schema_version, normalized_payload_json, payload_hash FROM spatial_commands WHERE "
    "project_id = ?1 AND device_id = ?2 AND idempotency_key = ?3"};
inline constexpr SqlText INSERT_REVISION{
    "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, parent_content_hash, "
    "schema_version, content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state, "
    "provenance_digest, engine_provenance_json, author_json, reason, migration_report_json, created_at) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"};
inline constexpr SqlText INSERT_COMMAND{
    "INSERT INTO spatial_commands (id, project_id, result_revision_id, ordinal, actor_json, user_id, device_id, "
    "idempotency_key, base_revision_hash, type, schema_version, normalized_payload_json, payload_hash, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"};
// Moves the head only from the head the caller read: ?7 to ?9 are the expected id, hash and
// number. The IS NULL pairs are needed because = with NULL is never true. If another writer moved
// the head first, no row matches and nothing changes.
inline constexpr SqlText MOVE_HEAD{
    "UPDATE zizav_ivevi_projects SET active_revision_id = ?1, active_revision_hash = ?2, active_revision_number = ?3, "
    "updated_at = ?4 WHERE id = ?5 AND owner_id = ?6 AND deleted_at IS NULL AND ((active_revision_id IS NULL AND ?7 "
    "IS NULL) OR active_revision_id = ?7) AND ((active_revision_hash IS NULL AND ?8 IS NULL) OR active_revision_hash "
    "= ?8) AND active_revision_number = ?9"};

// The last column counts every revision of the project. The run must be ACTIVE and the project
// live and owned by the run's owner, but no stage is required.
inline constexpr SqlText SELECT_VERIFICATION_HEAD{
    "SELECT run.project_id, run.inventory_checksum, backup.id, project.active_revision_id, "
    "project.active_revision_hash, project.active_revision_number, (SELECT COUNT(*) FROM spatial_revisions "
    "revision_count WHERE revision_count.project_id = project.id) FROM spatial_migration_runs AS run JOIN "
    "spatial_migration_backups AS backup ON backup.run_id = run.id JOIN zizav_ivevi_projects AS project ON "
    "project.id = run.project_id WHERE run.owner_id = ?1 AND run.id = ?2 AND run.resolution = 'ACTIVE' AND "
    "project.owner_id = run.owner_id AND project.deleted_at IS NULL"};
// ordinal comes last because map_contract_command_row reads it after the command fields.
inline constexpr SqlText SELECT_CONTRACT_COMMANDS{
    "SELECT id, actor_json, user_id, device_id, idempotency_key, base_revision_hash, type, schema_version, "
    "normalized_payload_json, payload_hash, ordinal FROM spatial_commands WHERE project_id = ?1 AND "
    "result_revision_id = ?2 ORDER BY ordinal ASC"};

inline constexpr SqlText SELECT_VISIBLE_ARTIFACT{
    "SELECT artifact.id, artifact.project_id, artifact.revision_id, artifact.owner_id, artifact.kind, "
    "artifact.storage_manifest_json, artifact.key_version, artifact.encryption_version, artifact.nonce, "
    "artifact.ciphertext, artifact.ciphertext_checksum, artifact.media_asset_id, artifact.engine_version, "
    "artifact.engine_provenance_json, artifact.created_at, artifact.updated_at FROM spatial_artifacts AS artifact "
    "JOIN zizav_ivevi_projects AS project ON project.id = artifact.project_id WHERE artifact.owner_id = ?1 AND "
    "artifact.id = ?2 AND " VL_VISIBILITY_FILTER};
inline constexpr SqlText SELECT_ARTIFACT{
    "SELECT id, project_id, revision_id, owner_id, kind, storage_manifest_json, key_version, encryption_version, "
    "nonce, ciphertext, ciphertext_checksum, media_asset_id, engine_version, engine_provenance_json, created_at, "
    "updated_at FROM spatial_artifacts WHERE owner_id = ?1 AND id = ?2"};
// Nonzero when the revision belongs to the owner's project and that project passes the visibility
// rule.
inline constexpr SqlText COUNT_VISIBLE_ARTIFACT_REVISION{
    "SELECT COUNT(*) FROM spatial_revisions AS revision JOIN zizav_ivevi_projects AS project ON project.id = "
    "revision.project_id WHERE project.owner_id = ?1 AND project.id = ?2 AND revision.id = ?3 "
    "AND " VL_VISIBILITY_FILTER};
inline constexpr SqlText INSERT_ARTIFACT{
    "INSERT INTO spatial_artifacts (id, project_id, revision_id, owner_id, kind, storage_manifest_json, key_version, "
    "encryption_version, nonce, ciphertext, ciphertext_checksum, media_asset_id, engine_version, "
    "engine_provenance_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16)"};

// Covers every owner; any phase but COMPLETE counts as pending, with the oldest start first and
// ties broken by project id.
inline constexpr SqlText SELECT_PENDING_KEY_ROTATIONS{
    VL_ROTATION_SELECT VL_VISIBILITY_FILTER
    " AND rotation.phase != 'COMPLETE' ORDER BY rotation.started_at ASC, rotation.project_id ASC"};
inline constexpr SqlText SELECT_KEY_ROTATION{VL_ROTATION_SELECT
                                             "project.owner_id = ?1 AND project.id = ?2 AND " VL_VISIBILITY_FILTER};
inline constexpr SqlText SELECT_CURRENT_KEY_VERSION{
    "SELECT envelope.key_version FROM spatial_project_key_envelopes AS envelope JOIN zizav_ivevi_projects AS project "
    "ON project.id = envelope.project_id WHERE project.owner_id = ?1 AND project.id = ?2 AND " VL_VISIBILITY_FILTER
    " AND envelope.is_current = 1"};
// Only clears the version the caller names as current, so a second retire of the same version
// changes nothing.
inline constexpr SqlText RETIRE_CURRENT_ENVELOPE{
    "UPDATE spatial_project_key_envelopes SET is_current = 0 WHERE project_id = ?1 AND key_version = ?2 AND "
    "is_current = 1"};
inline constexpr SqlText MAKE_ENVELOPE_CURRENT{
    "UPDATE spatial_project_key_envelopes SET is_current = 1 WHERE project_id = ?1 AND key_version = ?2"};
// Only a PREPARED rotation to this target completes. Its updated_at becomes the created_at of the
// target envelope, found by reusing ?1 and ?2 in the subquery.
inline constexpr SqlText COMPLETE_ROTATION{
    "UPDATE spatial_project_key_rotations SET phase = 'COMPLETE', updated_at = (SELECT created_at FROM "
    "spatial_project_key_envelopes WHERE project_id = ?1 AND key_version = ?2) WHERE project_id = ?1 AND "
    "target_key_version = ?2 AND phase = 'PREPARED'"};

}  // namespace vl::store::sql
