#pragma once
// The spatial repository's statements on the writer connection, and the row readers behind them.
// Each runs on the connection the caller holds through LocalStore::lock_writer(), inside or
// outside a transaction of the caller; the store's operations, and the migration's statements
// beside them, are built from these.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite.hpp"
#include "vl/store/append_record.hpp"
#include "vl/store/error.hpp"
#include "vl/store/zizav_ivevi.hpp"

namespace vl::store {

struct ContractCommandRow {
  std::int64_t ordinal = 0;
  CommandAppendRecord command;
};

struct VerifiedMigrationRevision {
  std::string project_id;
  RevisionAppendRecord revision;
  // The head as stored and its commands in ordinal order, from which the migration rebuilds its
  // import revision.
  RevisionRow head;
  std::vector<ContractCommandRow> commands;
};

// ---- Row readers ---------------------------------------------------------------------------------

SqlResult<ProjectRow> map_project_row(const Row& row);
SqlResult<KeyEnvelopeRow> map_key_envelope_row(const Row& row);
SqlResult<RevisionRow> map_revision_row(const Row& row);
// The same without copying a snapshot the caller holds already (the appended record's own text):
// when the stored snapshot is byte for byte `known_snapshot`, the row's snapshot is left empty and
// `*known` is true; any other is copied into the row and `*known` is false. No `known`: as above.
SqlResult<RevisionRow> map_revision_row_sharing(const Row& row, std::string_view known_snapshot, bool* known);
SqlResult<CommandRow> map_command_row(const Row& row);
// Takes a command's payload as it stands in the row (valid only during the call), with the
// command's ordinal, instead of the copy map_command_row makes: a payload that is only compared
// need not be copied out.
using CommandPayloadReader =
    std::function<void(std::int64_t ordinal, std::string_view payload, CommandAppendRecord& command)>;
SqlResult<CommandRow> map_command_row_viewing(const Row& row, const CommandPayloadReader& payload);
SqlResult<ArtifactRow> map_artifact_row(const Row& row);
SqlResult<KeyRotationRow> map_key_rotation_row(const Row& row);
SqlResult<ContractCommandRow> map_contract_command_row(const Row& row);

// Strict decoding of a stored command id list: a JSON array of strings and nothing else.
std::optional<std::vector<std::string>> decode_command_ids(std::string_view text);

// ---- Projects and key envelopes ------------------------------------------------------------------

StoreResult<std::optional<ProjectRow>> select_visible_project(Connection& db, std::string_view owner_id,
                                                              std::string_view project_id);
StoreResult<std::optional<ProjectRow>> select_project(Connection& db, std::string_view owner_id,
                                                      std::string_view project_id);
StoreResult<std::vector<ProjectRow>> select_visible_projects(Connection& db, std::string_view owner_id);
StoreResult<void> insert_project(Connection& db, const NewProject& project);
StoreResult<void> insert_key_envelope(Connection& db, const KeyEnvelopeRow& envelope);
StoreResult<std::optional<KeyEnvelopeRow>> select_current_key_envelope_for_migration(Connection& db,
                                                                                     std::string_view owner_id,
                                                                                     std::string_view project_id);

// ---- Revisions -----------------------------------------------------------------------------------

StoreResult<std::optional<RevisionRow>> select_revision(Connection& db, std::string_view project_id,
                                                        std::string_view revision_id);
StoreResult<std::int64_t> count_revision_by_hash(Connection& db, std::string_view project_id,
                                                 std::string_view revision_id, std::string_view content_hash);

// Same JSON value, compared by kind (1 and 1.0 differ) and ignoring member order, each text read
// as deep as stored texts go (STORED_JSON_MAX_DEPTH); false when either text is not valid JSON.
bool json_text_equal(std::string_view a, std::string_view b);
// Both absent, both present and equal, or one absent and the other exactly "null".
bool optional_json_text_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);

// ---- Migration revision contract -----------------------------------------------------------------

StoreResult<void> check_migration_revision_contract(const RevisionAppendRecord& record, std::string_view project_id,
                                                    std::string_view inventory_checksum, std::string_view backup_id);
StoreResult<VerifiedMigrationRevision> verify_migration_revision(Connection& db, std::string_view owner_id,
                                                                 std::string_view run_id);
StoreResult<void> require_migration_revision(Connection& db, std::string_view owner_id, std::string_view run_id);

// ---- Artifacts -----------------------------------------------------------------------------------

StoreResult<std::optional<ArtifactRow>> select_visible_artifact(Connection& db, std::string_view owner_id,
                                                                std::string_view artifact_id);
// Without the visibility rule and without looking at the project.
StoreResult<std::optional<ArtifactRow>> select_artifact(Connection& db, std::string_view owner_id,
                                                        std::string_view artifact_id);
// The row as it is, in the caller's transaction; the caller has found its revision and its
// identifier free.
StoreResult<void> insert_artifact_row(Connection& db, const ArtifactRow& artifact);

// ---- Key rotations -------------------------------------------------------------------------------

StoreResult<std::vector<KeyRotationRow>> select_pending_key_rotations(Connection& db);
StoreResult<std::optional<KeyRotationRow>> select_key_rotation(Connection& db, std::string_view owner_id,
                                                               std::string_view project_id);
StoreResult<std::optional<std::int64_t>> select_current_key_version(Connection& db, std::string_view owner_id,
                                                                    std::string_view project_id);

}  // namespace vl::store
