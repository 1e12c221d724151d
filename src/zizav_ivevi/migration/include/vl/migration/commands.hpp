#pragma once
// The migration's page commands, with the typed signatures their rows bind. Every body follows the
// repository's frame (vl/spatial/repository/frame.hpp): the row refuses any window but the main
// one with LOCKED before the body runs (the caller's window is a parameter for that rule alone);
// the body checks its own inputs (VALIDATION, so an invalid request to a locked repository is
// VALIDATION), then holds the repository slot for reading until its store work is done (LOCKED
// while the repository is locked), making its store calls one after another, never nested. A
// store error reaches the page only as the code of its kind; an optional answer is null.
#include "vl/migration/contract.hpp"
#include "vl/migration/records.hpp"
#include "vl/migration/recovery.hpp"

#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/fw/command.hpp"
#include "vl/fw/runtime.hpp"

#include <string>

namespace vl::migration {

using spatial::CommandAnswer;

// Creates the owner's run for one legacy inventory, or answers the same begin again.
CommandAnswer spatial_migration_begin(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                      const MigrationBeginInput& input);
// The owner's run, or null (also for another owner's run).
CommandAnswer spatial_migration_get(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                    const std::string& owner_id, const std::string& run_id);

// Checks the inventory, seals it as the run's backup and moves the run to BACKUP_COMPLETE; the
// same request again answers the run. The input is consumed: its snapshot is not copied.
CommandAnswer spatial_migration_backup_store(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                             MigrationBackupStoreInput input);
// The run's backup opened, re-verified and given back.
CommandAnswer spatial_migration_backup_read(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                            const std::string& owner_id, const std::string& run_id);

// Creates the run's migrated project, hidden from the ordinary project commands, with a key of its
// own, and moves the run to PROJECT_CREATED; the same request again answers the run as it stands
// and the project. Answers {"run", "project"}.
CommandAnswer spatial_migration_project_create(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                               const MigrationProjectCreateInput& input);
// Appends the run's import revision to its hidden project, once the revision meets the import
// contract against the sealed backup; the same append again is answered as a replay. The input is
// consumed.
CommandAnswer spatial_migration_revision_append(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                                const MigrationAccessInput& access, SpatialRevisionAppendInput input);

// The run's backup sealed under a passphrase, as a self-contained envelope. Writes nothing.
CommandAnswer spatial_migration_recovery_export(fw::Runtime& runtime, fw::CallerWindow,
                                                spatial::SpatialRepositoryState& state, const std::string& owner_id,
                                                const std::string& run_id, crypto::SecretBytes passphrase);
// An envelope opened and its inventory checked and given back. Needs neither the database nor the
// repository's lock; writes nothing.
CommandAnswer spatial_migration_recovery_import(
    fw::Runtime& runtime, fw::CallerWindow, spatial::SpatialRepositoryState& state, crypto::SecretBytes passphrase,
    MigrationRecoveryEnvelope envelope, const std::string& expected_owner_id, const std::string& expected_run_id,
    const std::string& expected_backup_id, const std::string& expected_inventory_checksum);

// Records one present source of the run's backed-up inventory as a PENDING item, in catalogue
// order, or answers the same record again.
CommandAnswer spatial_migration_item_record(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                            const MigrationItemInput& input);
// An item of a run of the owner, or null (also for an item of another run).
CommandAnswer spatial_migration_item_get(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                         const std::string& owner_id, const std::string& run_id,
                                         const std::string& item_id);

// Gives a PENDING item its disposition, once, when its evidence is exactly what the migration
// decided for the source; the same move again answers the stored item.
CommandAnswer spatial_migration_item_transition(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                                const MigrationItemTransitionInput& input);
// Moves the run one stage forward once everything the stage claims is re-verified against the
// backup; the same step again (same time) answers the run.
CommandAnswer spatial_migration_stage_advance(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                              const MigrationStageAdvanceInput& input);
// Marks the run rolled back after the page restored the legacy data from its backup; nothing is
// deleted, and the migrated project is hidden again.
CommandAnswer spatial_migration_rollback(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                         const MigrationRollbackInput& input);
// Stores one legacy source as a sealed artifact of the run's migrated project, or answers the same
// put again. An artifact id is final: nothing deletes a stored artifact, and one that no source of
// the report names blocks the run's later stages for good, so the page derives the id from the
// source it carries. The input is consumed: its payload of up to 16 MiB is not copied.
CommandAnswer spatial_migration_artifact_put(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                             const spatial::MigrationAccessInput& access,
                                             spatial::ArtifactPutInput input);

}  // namespace vl::migration
