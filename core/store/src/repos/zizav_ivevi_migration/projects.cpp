// The migrated project: its creation with the run's step to PROJECT_CREATED, and the read of the
// import revision the run's project holds.
#include "sql.hpp"
#include "statements.hpp"
#include "repos/zizav_ivevi/statements.hpp"
#include "vl/store/limits.hpp"

namespace vl::store {

namespace {

Param text(std::string_view value) { return value; }

constexpr std::string_view ACTIVE = "ACTIVE";

// Past BACKUP_COMPLETE and short of LEGACY_HIDDEN: the stages at which a creation is replayed.
bool replays_creation(MigrationStage stage) {
  return stage == MigrationStage::ProjectCreated || stage == MigrationStage::RevisionsImported ||
         stage == MigrationStage::ArtifactsImported || stage == MigrationStage::Verified;
}

// The three rows a creation answers with, read back inside its transaction.
StoreResult<MigrationProjectCreation> read_back(Connection& db, std::string_view owner_id, std::string_view run_id,
                                                std::string_view project_id) {
  auto run = require_migration_run(db, owner_id, run_id);
  if (!run) return std::unexpected(run.error());
  auto project = select_project(db, owner_id, project_id);
  if (!project) return std::unexpected(project.error());
  if (!*project) return std::unexpected(not_found_error());
  auto envelope = select_current_key_envelope_for_migration(db, owner_id, project_id);
  if (!envelope) return std::unexpected(envelope.error());
  if (!*envelope) return std::unexpected(not_found_error());
  return MigrationProjectCreation{std::move(*run), std::move(**project), std::move(**envelope)};
}

StoreResult<MigrationProjectCreation> create_fresh(Connection& db, std::string_view owner_id, std::string_view run_id,
                                                   std::string_view inventory_checksum, std::string_view updated_at,
                                                   const NewProject& project, const KeyEnvelopeRow& envelope) {
  auto backup = select_migration_backup(db, owner_id, run_id);
  if (!backup) return std::unexpected(backup.error());
  if (!*backup) return std::unexpected(migration_conflict("migration_project_prerequisite_missing"));
  if (auto inserted = insert_project(db, project); !inserted) return std::unexpected(inserted.error());
  if (auto inserted = insert_key_envelope(db, envelope); !inserted) return std::unexpected(inserted.error());
  auto moved = lift(db.execute(migration_sql::PROJECT_CREATED_STAGE, {text(project.id), text(updated_at), text(run_id),
                                                                      text(owner_id), text(inventory_checksum)}));
  if (!moved) return std::unexpected(moved.error());
  if (*moved != 1) return std::unexpected(migration_conflict("migration_project_stage_conflict"));
  return read_back(db, owner_id, run_id, project.id);
}

// The creation already done: nothing is written; the run is answered as it stands.
StoreResult<MigrationProjectCreation> replay(Connection& db, std::string_view owner_id, MigrationRun run,
                                             std::string_view updated_at, const NewProject& project) {
  // Once the run has moved on its updated_at is the later step's, so only PROJECT_CREATED compares it.
  if (run.stage == MigrationStage::ProjectCreated && run.updated_at != updated_at) {
    return std::unexpected(migration_conflict("migration_project_replay_mismatch"));
  }
  auto stored = select_project(db, owner_id, project.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(not_found_error());
  if (auto same = check_migration_project_replay(**stored, project); !same) return std::unexpected(same.error());
  auto envelope = select_current_key_envelope_for_migration(db, owner_id, project.id);
  if (!envelope) return std::unexpected(envelope.error());
  if (!*envelope) return std::unexpected(not_found_error());
  if (auto same = check_migration_key_envelope_replay(**envelope, project); !same) {
    return std::unexpected(same.error());
  }
  return MigrationProjectCreation{std::move(run), std::move(**stored), std::move(**envelope)};
}

}  // namespace

StoreResult<MigrationProjectCreation> create_migration_project(LocalStore& store, std::string_view owner_id,
                                                               std::string_view run_id,
                                                               std::string_view inventory_checksum,
                                                               std::string_view updated_at, const NewProject& project,
                                                               const KeyEnvelopeRow& envelope) {
  if (project.owner_id != owner_id || envelope.project_id != project.id || envelope.key_version != FIRST_KEY_VERSION) {
    return std::unexpected(
        StoreError::make(StoreErrorKind::Validation, "migration project key envelope does not match project"));
  }
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  return with_write_transaction(db, [&]() -> StoreResult<MigrationProjectCreation> {
    // Everything the first reads of the command saw may have changed since: read the run again.
    auto run = require_migration_run(db, owner_id, run_id);
    if (!run) return std::unexpected(run.error());
    MigrationRun& current = *run;
    if (current.inventory_checksum != inventory_checksum || current.resolution != ACTIVE) {
      return std::unexpected(migration_conflict("migration_project_scope_conflict"));
    }
    if (current.stage == MigrationStage::BackupComplete) {
      if (current.project_id) return std::unexpected(migration_conflict("migration_project_prerequisite_missing"));
      return create_fresh(db, owner_id, run_id, inventory_checksum, updated_at, project, envelope);
    }
    if (replays_creation(current.stage) && current.project_id == project.id) {
      return replay(db, owner_id, std::move(current), updated_at, project);
    }
    return std::unexpected(migration_conflict("migration_project_stage_conflict"));
  });
}

StoreResult<MigrationRevisionRows> verify_migration_revision(LocalStore& store, std::string_view owner_id,
                                                             std::string_view run_id) {
  StoreResult<VerifiedMigrationRevision> verified = [&] {
    auto writer = store.lock_writer();
    return verify_migration_revision(writer.connection(), owner_id, run_id);
  }();
  if (!verified) return std::unexpected(verified.error());
  MigrationRevisionRows rows{std::move(verified->project_id), std::move(verified->head), {}};
  rows.commands.reserve(verified->commands.size());
  for (ContractCommandRow& row : verified->commands) {
    rows.commands.push_back(MigrationCommandRow{row.ordinal, std::move(row.command)});
  }
  return rows;
}

}  // namespace vl::store
