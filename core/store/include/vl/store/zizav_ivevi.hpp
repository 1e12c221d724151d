#pragma once
// The spatial repository's statements on the local store: projects under the visibility rule,
// key envelopes, revisions and their append transaction, artifacts, the migration revision
// contract and key rotation completion.
//
// Functions that take a Connection run on the writer connection that the caller holds through
// LocalStore::lock_writer(), inside or outside a transaction of the caller. Functions that take
// the LocalStore take the writer lock themselves for their own duration. Every SQL text is fixed;
// values only ever travel as bound parameters.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl/store/append_record.hpp"
#include "vl/store/error.hpp"
#include "vl/store/sqlite.hpp"
#include "vl/store/store.hpp"

namespace vl::store {

template <class T>
using StoreResult = std::expected<T, StoreError>;

// ---- Records -----------------------------------------------------------------------------------

struct ProjectRow {
  std::string id;
  std::string owner_id;
  std::optional<std::string> organization_id;
  std::string title;
  std::string property_program;
  std::string locale;
  std::string display_unit;
  std::optional<std::string> active_revision_id;
  std::optional<std::string> active_revision_hash;
  std::int64_t active_revision_number = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct NewProject {
  std::string id;
  std::string owner_id;
  std::optional<std::string> organization_id;
  std::string title;
  std::string property_program;
  std::string locale;
  std::string display_unit;
  std::string created_at;
};

// Stored with is_current = 1 by insert_key_envelope; the reads select by that column.
struct KeyEnvelopeRow {
  std::string project_id;
  std::int64_t key_version = 0;
  std::string wrapping_algorithm;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::string created_at;
};

struct RevisionRow {
  std::string id;
  std::string project_id;
  std::int64_t revision_number = 0;
  std::optional<std::string> parent_revision_id;
  std::optional<std::string> parent_content_hash;
  std::int64_t schema_version = 0;
  std::string content_hash;
  std::string normalized_snapshot_json;
  std::vector<std::string> ordered_command_ids;  // decoded from ordered_command_ids_json
  std::string verification_state;
  std::string provenance_digest;
  std::string engine_provenance_json;
  std::string author_json;
  std::string reason;
  std::optional<std::string> migration_report_json;
  std::string created_at;
};

// A stored command as the idempotency lookup reads it.
struct CommandRow {
  std::string id;
  std::string project_id;
  std::string result_revision_id;
  std::int64_t ordinal = 0;
  std::string actor_json;
  std::optional<std::string> user_id;
  std::string device_id;
  std::string idempotency_key;
  std::optional<std::string> base_revision_hash;
  std::string type;
  std::int64_t schema_version = 0;
  std::string normalized_payload_json;
  std::string payload_hash;
};

struct ArtifactRow {
  std::string id;
  std::string project_id;
  std::string revision_id;
  std::string owner_id;
  std::string kind;
  std::string storage_manifest_json;
  std::int64_t key_version = 0;
  std::int64_t encryption_version = 0;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::string ciphertext_checksum;
  std::optional<std::string> media_asset_id;
  std::string engine_version;
  std::string engine_provenance_json;
  std::string created_at;
  std::string updated_at;

  bool operator==(const ArtifactRow&) const = default;
};

struct KeyRotationRow {
  std::string project_id;
  std::string owner_id;
  std::int64_t from_key_version = 0;
  std::int64_t target_key_version = 0;
  std::string phase;
  std::string started_at;
  std::string updated_at;
};

// Binds an append to an active migration run of the owner.
struct MigrationAppendContext {
  std::string run_id;
  std::string inventory_checksum;
};

struct AppendOutcome {
  RevisionRow revision;
  bool replayed = false;
  bool active_revision_moved = false;  // always the negation of `replayed`
};

struct ContractCommandRow {
  std::int64_t ordinal = 0;
  CommandAppendRecord command;
};

struct VerifiedMigrationRevision {
  std::string project_id;
  RevisionAppendRecord revision;
};

// ---- Row readers ---------------------------------------------------------------------------------

SqlResult<ProjectRow> map_project_row(const Row& row);
SqlResult<KeyEnvelopeRow> map_key_envelope_row(const Row& row);
SqlResult<RevisionRow> map_revision_row(const Row& row);
SqlResult<CommandRow> map_command_row(const Row& row);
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
StoreResult<std::optional<KeyEnvelopeRow>> load_key_envelope(LocalStore& store, std::string_view owner_id,
                                                             std::string_view project_id, std::int64_t key_version);
StoreResult<std::optional<KeyEnvelopeRow>> load_current_key_envelope(LocalStore& store, std::string_view owner_id,
                                                                     std::string_view project_id);

// ---- Revisions -----------------------------------------------------------------------------------

StoreResult<std::optional<RevisionRow>> select_revision(Connection& db, std::string_view project_id,
                                                        std::string_view revision_id);
StoreResult<std::int64_t> count_revision_by_hash(Connection& db, std::string_view project_id,
                                                 std::string_view revision_id, std::string_view content_hash);

// Same JSON value, compared by kind (1 and 1.0 differ) and ignoring member order; false when
// either text is not valid JSON.
bool json_text_equal(std::string_view a, std::string_view b);
// Both absent, both present and equal, or one absent and the other exactly "null".
bool optional_json_text_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);

StoreResult<AppendOutcome> append_revision(LocalStore& store, std::string_view owner_id, std::string_view project_id,
                                           RevisionAppendRecord record,
                                           const std::optional<MigrationAppendContext>& migration = std::nullopt);

// ---- Migration revision contract -----------------------------------------------------------------

StoreResult<void> check_migration_revision_contract(const RevisionAppendRecord& record, std::string_view project_id,
                                                    std::string_view inventory_checksum, std::string_view backup_id);
StoreResult<VerifiedMigrationRevision> verify_migration_revision(Connection& db, std::string_view owner_id,
                                                                 std::string_view run_id);
StoreResult<void> require_migration_revision(Connection& db, std::string_view owner_id, std::string_view run_id);

// ---- Artifacts -----------------------------------------------------------------------------------

StoreResult<std::optional<ArtifactRow>> select_visible_artifact(Connection& db, std::string_view owner_id,
                                                                std::string_view artifact_id);
StoreResult<std::optional<ArtifactRow>> get_artifact(LocalStore& store, std::string_view owner_id,
                                                     std::string_view artifact_id);
// Without the visibility rule and without looking at the project.
StoreResult<std::optional<ArtifactRow>> select_artifact(Connection& db, std::string_view owner_id,
                                                        std::string_view artifact_id);
// The one artifact insert, here without a migration binding: the artifact's revision must belong
// to the owner's visible project; a stored artifact of the same owner and id is answered again
// when all sixteen fields are equal and is a conflict otherwise.
StoreResult<ArtifactRow> insert_migration_artifact(LocalStore& store, ArtifactRow artifact);

// ---- Key rotations -------------------------------------------------------------------------------

StoreResult<std::vector<KeyRotationRow>> select_pending_key_rotations(Connection& db);
StoreResult<std::optional<KeyRotationRow>> select_key_rotation(Connection& db, std::string_view owner_id,
                                                               std::string_view project_id);
StoreResult<std::optional<std::int64_t>> select_current_key_version(Connection& db, std::string_view owner_id,
                                                                    std::string_view project_id);
StoreResult<std::vector<KeyRotationRow>> load_pending_key_rotations(LocalStore& store);
StoreResult<void> complete_key_rotation(LocalStore& store, std::string_view owner_id, std::string_view project_id,
                                        std::int64_t target_key_version);

}  // namespace vl::store
