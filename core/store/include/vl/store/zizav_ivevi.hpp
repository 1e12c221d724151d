#pragma once
// The spatial repository's records and operations on the local store: projects under the
// visibility rule, key envelopes, revisions and their append transaction, artifacts and key
// rotation completion.
//
// Every operation takes the store's writer lock for its own duration, and one that writes runs in
// its own transaction (every write goes through that lock, so reads under it see one state). Every SQL text is fixed;
// values only ever travel as bound parameters.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl/store/append_record.hpp"
#include "vl/store/error.hpp"
#include "vl/store/store.hpp"

namespace vl::store {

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

// A stored command as the idempotency lookup reads it: where it landed, and the command as it was
// appended.
struct CommandRow {
  std::string project_id;
  std::string result_revision_id;
  std::int64_t ordinal = 0;
  CommandAppendRecord command;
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

// ---- Projects and key envelopes ------------------------------------------------------------------

// A new project with its first key envelope (version 1, of this project), read back, in one
// transaction. "project_id_conflict" when the id is taken by anyone.
StoreResult<ProjectRow> create_project(LocalStore& store, const NewProject& project, const KeyEnvelopeRow& envelope);
// The owner's project when it is visible (not deleted, not hidden by a migration run).
StoreResult<std::optional<ProjectRow>> get_project(LocalStore& store, std::string_view owner_id,
                                                   std::string_view project_id);
// The owner's visible projects, most recently updated first, then by id.
StoreResult<std::vector<ProjectRow>> list_projects(LocalStore& store, std::string_view owner_id);
StoreResult<std::optional<KeyEnvelopeRow>> load_key_envelope(LocalStore& store, std::string_view owner_id,
                                                             std::string_view project_id, std::int64_t key_version);
StoreResult<std::optional<KeyEnvelopeRow>> load_current_key_envelope(LocalStore& store, std::string_view owner_id,
                                                                     std::string_view project_id);

// ---- Revisions -----------------------------------------------------------------------------------

// A revision of a project visible to the owner; nothing when the project or the revision is not
// there.
StoreResult<std::optional<RevisionRow>> get_revision(LocalStore& store, std::string_view owner_id,
                                                     std::string_view project_id, std::string_view revision_id);

StoreResult<AppendOutcome> append_revision(LocalStore& store, std::string_view owner_id, std::string_view project_id,
                                           RevisionAppendRecord record,
                                           const std::optional<MigrationAppendContext>& migration = std::nullopt);

// ---- Artifacts -----------------------------------------------------------------------------------

StoreResult<std::optional<ArtifactRow>> get_artifact(LocalStore& store, std::string_view owner_id,
                                                     std::string_view artifact_id);
// The artifact put's insert: the artifact's revision must belong to the owner's visible project
// (NotFound otherwise), and an identifier the owner sees stored already is "artifact_id_conflict"
// (the put judges whether it is a replay). The row is given back as inserted.
StoreResult<ArtifactRow> insert_artifact(LocalStore& store, ArtifactRow artifact);

// ---- Key rotations -------------------------------------------------------------------------------

StoreResult<std::vector<KeyRotationRow>> load_pending_key_rotations(LocalStore& store);
StoreResult<void> complete_key_rotation(LocalStore& store, std::string_view owner_id, std::string_view project_id,
                                        std::int64_t target_key_version);

}  // namespace vl::store
