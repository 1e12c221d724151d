// The migrated project: its creation with the run's step to PROJECT_CREATED, and the read of the
// import revision the run's project holds.
#include "repos/zizav_ivevi/statements.hpp"
#include "sql.hpp"
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/store/limits.hpp"

namespace vl::store {

namespace {

// Wraps a text view as a statement parameter.
Param text(std::string_view value) { return value; }

constexpr std::string_view ACTIVE = "ACTIVE";

// Past BACKUP_COMPLETE and short of LEGACY_HIDDEN: the stages at which a creation is replayed.
bool replays_creation(MigrationStage stage) {
  // LEGACY_HIDDEN is excluded, so a creation replay is refused once the legacy data is hidden.
  return stage == MigrationStage::ProjectCreated || stage == MigrationStage::RevisionsImported ||
         stage == MigrationStage::ArtifactsImported || stage == MigrationStage::Verified;
}

// The three rows a creation answers with, read back inside its transaction.
StoreResult<MigrationProjectCreation> read_back(Connection& db, std::string_view owner_id, std::string_view run_id,
                                                std::string_view project_id) {
  // A project or envelope row missing right after the run read is reported as not found.
  auto run = VL_TRY(require_migration_run(db, owner_id, run_id));
  auto project = VL_TRY(select_project(db, owner_id, project_id));
  if (!project) return std::unexpected(not_found_error());
  auto envelope = VL_TRY(select_current_key_envelope_for_migration(db, owner_id, project_id));
  if (!envelope) return std::unexpected(not_found_error());
  return MigrationProjectCreation{std::move(run), std::move(*project), std::move(*envelope)};
}

// Requires the run's backup, inserts the project and its key envelope, then moves the run to
// PROJECT_CREATED by compare-and-set on owner and inventory checksum. Any error here is returned
// through the caller's write transaction.
StoreResult<MigrationProjectCreation> create_fresh(Connection& db, std::string_view owner_id, std::string_view run_id,
                                                   std::string_view inventory_checksum, std::string_view updated_at,
                                                   const NewProject& project, const KeyEnvelopeRow& envelope) {
  auto backup = VL_TRY(select_migration_backup(db, owner_id, run_id));
  // No backup means the run cannot leave BACKUP_COMPLETE, so nothing is inserted.
  if (!backup) return std::unexpected(migration_conflict("migration_project_prerequisite_missing"));
  VL_TRY(insert_project(db, project));
  VL_TRY(insert_key_envelope(db, envelope));
  auto moved =
      VL_TRY(lift(db.execute(migration_sql::PROJECT_CREATED_STAGE, {text(project.id), text(updated_at), text(run_id),
                                                                    text(owner_id), text(inventory_checksum)})));
  // The stage update must change exactly one row. Any other count is reported as a stage conflict.
  if (moved != 1) return std::unexpected(migration_conflict("migration_project_stage_conflict"));
  return read_back(db, owner_id, run_id, project.id);
}

// The creation already done: nothing is written; the run is answered as it stands.
StoreResult<MigrationProjectCreation> replay(Connection& db, std::string_view owner_id, MigrationRun run,
                                             std::string_view updated_at, const NewProject& project) {
  // Once the run has moved on its updated_at is the later step's, so only PROJECT_CREATED compares it.
  if (run.stage == MigrationStage::ProjectCreated && run.updated_at != updated_at) {
    return std::unexpected(migration_conflict("migration_project_replay_mismatch"));
  }
  // The stored project and current envelope must agree with the request under the replay checks;
  // nothing is written.
  auto stored = VL_TRY(select_project(db, owner_id, project.id));
  if (!stored) return std::unexpected(not_found_error());
  VL_TRY(check_migration_project_replay(*stored, project));
  auto envelope = VL_TRY(select_current_key_envelope_for_migration(db, owner_id, project.id));
  if (!envelope) return std::unexpected(not_found_error());
  VL_TRY(check_migration_key_envelope_replay(*envelope, project));
  return MigrationProjectCreation{std::move(run), std::move(*stored), std::move(*envelope)};
}

}  // namespace

StoreResult<MigrationProjectCreation> create_migration_project(LocalStore& store, std::string_view owner_id,
                                                               std::string_view run_id,
                                                               std::string_view inventory_checksum,
                                                               std::string_view updated_at, const NewProject& project,
                                                               const KeyEnvelopeRow& envelope) {
  // Checked before the lock: the project must belong to the owner, and the envelope must be for
  // this project at the first key version.
  if (project.owner_id != owner_id || envelope.project_id != project.id || envelope.key_version != FIRST_KEY_VERSION) {
    return std::unexpected(
        StoreError::make(StoreErrorKind::Validation, "migration project key envelope does not match project"));
  }
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  return with_write_transaction(db, [&]() -> StoreResult<MigrationProjectCreation> {
    // Everything the first reads of the command saw may have changed since: read the run again.
    MigrationRun current = VL_TRY(require_migration_run(db, owner_id, run_id));
    // A changed inventory or a run that is no longer ACTIVE refuses both creation and replay.
    if (current.inventory_checksum != inventory_checksum || current.resolution != ACTIVE) {
      return std::unexpected(migration_conflict("migration_project_scope_conflict"));
    }
    if (current.stage == MigrationStage::BackupComplete) {
      // At BACKUP_COMPLETE a run that already names a project is inconsistent, so creation is
      // refused instead of inserting a second project.
      if (current.project_id) return std::unexpected(migration_conflict("migration_project_prerequisite_missing"));
      return create_fresh(db, owner_id, run_id, inventory_checksum, updated_at, project, envelope);
    }
    // A later stage replays only for the same project id. A different id, or LEGACY_HIDDEN, falls
    // through to a stage conflict.
    if (replays_creation(current.stage) && current.project_id == project.id) {
      return replay(db, owner_id, std::move(current), updated_at, project);
    }
    return std::unexpected(migration_conflict("migration_project_stage_conflict"));
  });
}

StoreResult<MigrationRevisionRows> verify_migration_revision(LocalStore& store, std::string_view owner_id,
                                                             std::string_view run_id) {
  // The writer lock lives only inside the lambda, so it is released before the commands are
  // converted.
  VerifiedMigrationRevision verified = VL_TRY([&] {
    auto writer = store.lock_writer();
    return verify_migration_revision(writer.connection(), owner_id, run_id);
  }());
  // Moves the project id, head and each command's ordinal and text into the returned rows; the
  // verified result is not used afterwards.
  MigrationRevisionRows rows{std::move(verified.project_id), std::move(verified.head), {}};
  rows.commands.reserve(verified.commands.size());
  for (ContractCommandRow& row : verified.commands) {
    rows.commands.push_back(MigrationCommandRow{row.ordinal, std::move(row.command)});
  }
  return rows;
}

}  // namespace vl::store
