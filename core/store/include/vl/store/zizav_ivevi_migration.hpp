#pragma once
// The legacy migration's records and operations on the local store: the catalogue of the older web
// version's storage and what a migration artifact must carry, runs and their backups, the items of
// a run, the hidden project's key envelope, project and artifacts as a run reaches them, the
// migration artifact insert, and the replay checks of the migrated project's creation.
//
// Every operation takes the store's writer lock for its own duration; the artifact insert runs in
// its own transaction. The checks that guard a stage advance and a rollback run inside the
// migration's own transactions, beside them in the store.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl/json/value.hpp"
#include "vl/store/error.hpp"
#include "vl/store/limits.hpp"
#include "vl/store/store.hpp"
#include "vl/store/zizav_ivevi.hpp"

namespace vl::store {

// ---- Records -----------------------------------------------------------------------------------

// The order of progress; each value is stored as its name.
enum class MigrationStage : std::uint8_t {
  Inventoried = 0,
  BackupComplete = 1,
  ProjectCreated = 2,
  RevisionsImported = 3,
  ArtifactsImported = 4,
  Verified = 5,
  LegacyHidden = 6,
};

// "INVENTORIED", ..., "LEGACY_HIDDEN".
std::string_view migration_stage_name(MigrationStage stage) noexcept;
// The stage of exactly one of the seven names (byte for byte: nothing trimmed or case-folded).
std::optional<MigrationStage> parse_migration_stage(std::string_view text) noexcept;

// One run, as the migration commands also answer with it.
struct MigrationRun {
  std::string id;
  std::string owner_id;
  std::optional<std::string> project_id;  // absent until the run has created its project
  std::string inventory_checksum;
  std::int64_t source_count = 0;
  MigrationStage stage = MigrationStage::Inventoried;
  std::string resolution;  // "ACTIVE" or "ROLLED_BACK", as stored
  std::optional<std::string> rollback_reference;
  std::string created_at;
  std::string updated_at;

  bool operator==(const MigrationRun&) const = default;
};

// A run's sealed pre-migration snapshot (at most one a run).
struct MigrationBackupRow {
  std::string id;
  std::string run_id;
  std::int64_t encryption_version = 0;
  std::string algorithm;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::string checksum;
  std::string verified_at;
  std::string created_at;

  bool operator==(const MigrationBackupRow&) const = default;
};

// One item of a run, its two JSON texts as stored.
struct MigrationItemRow {
  std::string id;  // migration_item_checksum(run_id, source_key, source_checksum)
  std::string run_id;
  std::string source_key;
  std::string source_checksum;
  std::string status;  // "PENDING", "IMPORTED", "RECOVERY_ONLY" or "SKIPPED_AMBIGUOUS", as stored
  std::optional<std::string> destination_json;
  std::optional<std::string> warning_json;
  std::string updated_at;

  bool operator==(const MigrationItemRow&) const = default;
};

// Ties an artifact insert to a run of the owner; the project is the artifact's own.
struct MigrationArtifactBinding {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
};

// One source of the legacy inventory kept in a run's backup, in the inventory's order.
struct ExpectedSource {
  std::string source_key;
  std::string source_checksum;
  std::string parsed_status;
  std::string role;
};

// ---- The legacy catalogue ----------------------------------------------------------------------

inline constexpr std::string_view ROLE_CANONICAL_GEOMETRY = "CANONICAL_GEOMETRY";
inline constexpr std::string_view ROLE_ALTERNATE_GEOMETRY = "ALTERNATE_GEOMETRY";
inline constexpr std::string_view ROLE_ATTACHMENT = "ATTACHMENT";
inline constexpr std::string_view ROLE_REFERENCED_ARTIFACT = "REFERENCED_ARTIFACT";

struct LegacySourceRow {
  std::string_view key;  // as the older version wrote it
  std::string_view role;
};

// The older web version's storage places in their one fixed order: the store sorts a run's items by
// it, checks a report's sources against it and binds migrated artifacts to its roles, and the
// migration reads the page's inventory row by row in it.
inline constexpr std::array<LegacySourceRow, LEGACY_SOURCE_COUNT> LEGACY_SOURCE_TABLE{{
    {"vl-vastu-floorplan", ROLE_CANONICAL_GEOMETRY},
    {"vl-vastu-plan", ROLE_ALTERNATE_GEOMETRY},
    {"vl-vastu-cad", ROLE_ALTERNATE_GEOMETRY},
    {"vl-vastu-graph", ROLE_ALTERNATE_GEOMETRY},
    {"vl-vastu-property", ROLE_ATTACHMENT},
    {"vl-vastu-dosha-placements", ROLE_ATTACHMENT},
    {"vl-vastu-ayadi-dims", ROLE_ATTACHMENT},
    {"vl-vastu-remedy-checklist", ROLE_ATTACHMENT},
    {"vl-vastu-plan-compare", ROLE_REFERENCED_ARTIFACT},
    {"vl-vastu-3d-capture", ROLE_REFERENCED_ARTIFACT},
    {"vl-vastu-world-jobs", ROLE_REFERENCED_ARTIFACT},
    {"indexeddb:veloran-vastu/captures", ROLE_REFERENCED_ARTIFACT},
}};

struct LegacySourceRole {
  std::size_t index = 0;  // the place in the fixed legacy order
  std::string_view role;
};

// The place and role of one of the twelve legacy source keys (exact bytes); none for any other.
std::optional<LegacySourceRole> legacy_source_role(std::string_view key) noexcept;

// ---- Migration artifacts -----------------------------------------------------------------------

// The engine version every migration artifact carries.
inline constexpr std::string_view MIGRATION_ENGINE_VERSION = "legacy-vastu-migration-v1";

// The artifact kind a migrated source of this role is stored as; none for the canonical geometry,
// which becomes the migration revision and never an artifact.
std::optional<std::string_view> migration_artifact_kind(std::string_view role) noexcept;

// Whether an artifact describes the import of one legacy source of an inventory: its provenance is
// exactly {migrationVersion: 1, inventoryChecksum, sourceKey, sourceChecksum} with this inventory
// checksum, a source whose role is stored as an artifact and a checksum of 64 lower-case hexadecimal
// characters, and its kind and engine version are those that source's role fixes.
bool migration_artifact_metadata_holds(std::string_view kind, std::string_view engine_version,
                                       const json::Value& provenance, std::string_view inventory_checksum);

// SHA-256, as 64 lower-case hexadecimal characters, of "vl-spatial-migration-item-v1", a zero byte,
// then each text as its byte length (8 bytes, big-endian) followed by its bytes.
std::string migration_item_checksum(std::string_view run_id, std::string_view source_key,
                                    std::string_view source_checksum);

// ---- Operations ----------------------------------------------------------------------------------

// What a begin asks for: a run of the owner for one legacy inventory.
struct NewMigrationRun {
  std::string id;
  std::string owner_id;
  std::string inventory_checksum;
  std::int64_t source_count = 0;
  std::string created_at;
};

// Creates the run at INVENTORIED, ACTIVE, without project or rollback reference, with updated_at
// equal to created_at, and answers it as stored. The owner's run for the same inventory checksum
// is a replay: answered as it stands now (whatever its stage and resolution) when it has the same
// id, source count and creation time, "migration_replay_mismatch" otherwise; nothing is written.
// A source count outside 1..1024 is Validation "migration source count is invalid", before the
// store is locked. An id another run holds fails the insert (Storage, from SQLite).
StoreResult<MigrationRun> begin_migration_run(LocalStore& store, const NewMigrationRun& run);

// Stores the run's sealed backup and moves the run from INVENTORIED to BACKUP_COMPLETE (updated_at
// the row's verified_at), in one transaction. The run must be the owner's (NotFound) and ACTIVE
// ("migration_resolution_conflict"). A backup already there is answered as done only when it equals
// the row in all nine columns and the run stands at BACKUP_COMPLETE, "migration_backup_conflict"
// otherwise; without one the run must stand at INVENTORIED ("migration_stage_conflict").
StoreResult<void> insert_migration_backup(LocalStore& store, std::string_view owner_id, const MigrationBackupRow& row);

// Inserts a new PENDING item without destination or warnings and answers it as stored. The id must
// be migration_item_checksum of its fields (Validation "migration item identifier is invalid"), the
// item new and bare (Validation "new migration items must start pending"), both before the store is
// locked. Then, in one transaction: the owner's run (NotFound), ACTIVE
// ("migration_resolution_conflict"); an item of the run with the same source key is answered when
// it equals the row in all eight columns, "migration_item_replay_mismatch" otherwise, as is an
// item with the same id found by it alone; the key must be one of the catalogue
// (Validation "migration item source is invalid"); every item already recorded must come before it
// in catalogue order ("migration_item_source_order_conflict"); and the run must hold fewer items
// than its source count ("migration_item_replay_mismatch").
StoreResult<MigrationItemRow> record_migration_item(LocalStore& store, std::string_view owner_id,
                                                    const MigrationItemRow& row);

// The item of a run of the owner, whatever the run's stage and resolution; another owner's is none.
StoreResult<std::optional<MigrationItemRow>> get_migration_item(LocalStore& store, std::string_view owner_id,
                                                                std::string_view item_id);

// The owner's run, whatever its stage and resolution; another owner's run is none.
StoreResult<std::optional<MigrationRun>> get_migration_run(LocalStore& store, std::string_view owner_id,
                                                           std::string_view run_id);
// The backup of the owner's run (the owner comes from the run).
StoreResult<std::optional<MigrationBackupRow>> get_migration_backup(LocalStore& store, std::string_view owner_id,
                                                                    std::string_view run_id);

// The hidden project's current key envelope while the owner's ACTIVE run with this checksum and
// project stands between PROJECT_CREATED and VERIFIED; none otherwise.
StoreResult<std::optional<KeyEnvelopeRow>> load_migration_key_envelope(LocalStore& store, std::string_view owner_id,
                                                                       std::string_view run_id,
                                                                       std::string_view inventory_checksum,
                                                                       std::string_view project_id);
// The owner's artifact while an ACTIVE run with this checksum, naming the artifact's own project,
// stands between REVISIONS_IMPORTED and VERIFIED; none otherwise. A caller that names a project
// too gets none for an artifact of any other project.
StoreResult<std::optional<ArtifactRow>> load_migration_artifact(
    LocalStore& store, std::string_view owner_id, std::string_view run_id, std::string_view inventory_checksum,
    std::string_view artifact_id, const std::optional<std::string>& project_id = std::nullopt);
// The project an ACTIVE run of the owner names, not deleted, at any stage; none otherwise.
StoreResult<std::optional<ProjectRow>> load_migration_project(LocalStore& store, std::string_view owner_id,
                                                              std::string_view run_id,
                                                              std::string_view inventory_checksum,
                                                              std::string_view project_id);

// The migration's artifact insert, bound to a run of the owner. The artifact must be the owner's
// (NotFound otherwise) and its metadata must describe the import of one legacy source of the run
// (Validation "migration artifact metadata is invalid"), both before the store is locked; the run
// must be ACTIVE between REVISIONS_IMPORTED and VERIFIED and its project must hold the artifact's
// revision (NotFound); an identifier the owner has stored already, hidden or not, is
// "artifact_id_conflict" (the put judges whether it is a replay), and a new one needs the run at
// REVISIONS_IMPORTED ("migration_artifact_stage_conflict"). The row is given back as inserted.
StoreResult<ArtifactRow> insert_migration_artifact(LocalStore& store, ArtifactRow artifact,
                                                   const MigrationArtifactBinding& binding);

// The migrated project as its creation leaves it (or as a replay finds it): the run, the project and
// its first key envelope, each read back from the database.
struct MigrationProjectCreation {
  MigrationRun run;
  ProjectRow project;
  KeyEnvelopeRow envelope;
};

// Creates the run's hidden project with its first key envelope and moves the run from
// BACKUP_COMPLETE to PROJECT_CREATED (project id and updated_at recorded), in one transaction.
// Before the store is locked: the project must be the owner's and the envelope its version 1
// (Validation "migration project key envelope does not match project"). Then the owner's run
// (NotFound) of this inventory checksum, ACTIVE ("migration_project_scope_conflict"); at
// BACKUP_COMPLETE without a project it needs its backup ("migration_project_prerequisite_missing")
// and a project id nobody holds ("project_id_conflict"); at BACKUP_COMPLETE with a project,
// "migration_project_prerequisite_missing". At PROJECT_CREATED up to VERIFIED with this very
// project it is a replay that writes nothing: at PROJECT_CREATED with the same updated_at only
// ("migration_project_replay_mismatch"), the stored project and envelope checked by the two replay
// checks below. Any other stage or project: "migration_project_stage_conflict".
StoreResult<MigrationProjectCreation> create_migration_project(LocalStore& store, std::string_view owner_id,
                                                               std::string_view run_id,
                                                               std::string_view inventory_checksum,
                                                               std::string_view updated_at, const NewProject& project,
                                                               const KeyEnvelopeRow& envelope);

// One stored command of the import revision, at its place in the revision.
struct MigrationCommandRow {
  std::int64_t ordinal = 0;
  CommandAppendRecord command;
};

// The import revision of a run as the store holds it, once the store's own contract has accepted it.
struct MigrationRevisionRows {
  std::string project_id;                     // the run's project
  RevisionRow revision;                       // the project's head, its only revision
  std::vector<MigrationCommandRow> commands;  // in ordinal order
};

// The owner's ACTIVE run's import revision: the project (not deleted) must hold exactly one
// revision, number 1, its head, whose commands and texts meet the store's migration revision
// contract against the run's inventory checksum and backup. Any refusal is
// "migration_revision_contract_invalid"; a database failure is passed on.
StoreResult<MigrationRevisionRows> verify_migration_revision(LocalStore& store, std::string_view owner_id,
                                                             std::string_view run_id);

// A repeated creation of the migrated project: the stored project must carry the creation's fields
// and not be deleted ("migration_project_replay_mismatch").
StoreResult<void> check_migration_project_replay(const ProjectRow& existing, const NewProject& input);
// ... and its stored key envelope must be the creation's first ("migration_project_key_replay_mismatch").
StoreResult<void> check_migration_key_envelope_replay(const KeyEnvelopeRow& envelope, const NewProject& input);

// ---- Moves of items and runs ---------------------------------------------------------------------

// An item with its ACTIVE run and the run's backup, read together.
struct MigrationItemContext {
  MigrationRun run;
  MigrationItemRow item;
  MigrationBackupRow backup;
};
// The owner's item in an ACTIVE run that has its backup, in one read; none otherwise.
StoreResult<std::optional<MigrationItemContext>> read_migration_item_context(LocalStore& store,
                                                                             std::string_view owner_id,
                                                                             std::string_view item_id);
// Every item of the owner's run, in catalogue order (then by id).
StoreResult<std::vector<MigrationItemRow>> list_migration_items(LocalStore& store, std::string_view owner_id,
                                                                std::string_view run_id);

// An item's disposition, its evidence already encoded as compact JSON.
struct MigrationItemTransition {
  std::string owner_id;
  std::string item_id;
  std::string expected_status;
  std::string next_status;
  std::string destination_json;
  std::optional<std::string> warning_json;  // absent is stored as "[]"
  std::string updated_at;
};

// Moves the item from PENDING to its final status once, by compare-and-set, in one transaction.
// Whatever the caller checked before: the move must be from PENDING to a final status
// ("migration_item_status_conflict") and its evidence well formed (Validation "migration item
// disposition evidence is missing"), both before the store is locked. Then the item and its run
// (NotFound), the run ACTIVE ("migration_resolution_conflict"), the recovery reference the run's
// backup (Validation "migration item recovery reference is invalid"), an imported destination
// present in the run's project ("migration_destination_missing"). An item already at the next
// status is answered when its evidence and time are the same ("migration_item_replay_mismatch");
// one at another final status is "migration_item_status_conflict".
StoreResult<MigrationItemRow> transition_migration_item(LocalStore& store, const MigrationItemTransition& move);

// One step of a run, as the page asks for it.
struct MigrationStageStep {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  MigrationStage expected = MigrationStage::ProjectCreated;
  MigrationStage next = MigrationStage::RevisionsImported;
  std::optional<std::string> project_id;  // checked for form by the caller; never changes the run
  std::string updated_at;
};

// Moves the run one stage forward (PROJECT_CREATED to LEGACY_HIDDEN, one step at a time) once the
// store's prerequisites of the target hold, by compare-and-set in one transaction; any other pair
// is "migration_stage_conflict" before the store is locked. The run must carry the step's
// inventory checksum ("migration_inventory_conflict"). A run already at `next` is a replay: ACTIVE
// ("migration_stage_conflict"), with the same updated_at ("migration_stage_replay_mismatch"), and
// its prerequisites still holding; nothing is written.
StoreResult<MigrationRun> advance_migration_stage(LocalStore& store, const MigrationStageStep& step,
                                                  std::span<const ExpectedSource> sources);

// What a rollback names: the backup the page restored from and the checksum of what it restored.
struct MigrationRollbackRequest {
  std::string owner_id;
  std::string run_id;
  std::string recovery_reference;
  std::string restored_inventory_checksum;
  std::string updated_at;
};

// Marks the run ROLLED_BACK with its recovery reference, once, in one transaction; nothing else is
// touched, and its project is hidden again by the visibility rule. A blank reference is Validation
// "recovery reference is invalid" before the store is locked. The run (NotFound) must carry the
// restored checksum ("migration_restore_verification_mismatch", replays too); a run already rolled
// back is answered when reference and time are the same ("migration_resolution_conflict"). A new
// rollback needs the reference to be a backup of the owner's run
// ("migration_recovery_reference_missing") and the rollback guard to allow it.
StoreResult<MigrationRun> rollback_migration_run(LocalStore& store, const MigrationRollbackRequest& request);

}  // namespace vl::store
