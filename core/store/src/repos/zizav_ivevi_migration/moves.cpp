// The moves of a run once it has its backup: an item's disposition, the run's next stage and its
// rollback. Each is one transaction on the writer connection that re-reads what it moves and
// changes it only by compare-and-set on the value it found, so a concurrent move of the same row
// leaves it either the first caller's or a replay of it, never half of both.
#include <algorithm>

#include "sql.hpp"
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"

namespace vl::store {

namespace {

// Helper that wraps a text view as a statement parameter, so every bound value in this file goes
// through one conversion.
Param text(std::string_view value) { return value; }

constexpr std::string_view ACTIVE = "ACTIVE";
constexpr std::string_view ROLLED_BACK = "ROLLED_BACK";
constexpr std::string_view PENDING = "PENDING";
constexpr std::string_view IMPORTED = "IMPORTED";

// The three dispositions an item can end in; any other status, PENDING included, is refused as a
// transition target.
bool is_final_status(std::string_view status) {
  return status == IMPORTED || status == "RECOVERY_ONLY" || status == "SKIPPED_AMBIGUOUS";
}

// Empty text counts as blank, since all_of over no characters is true, so an empty recovery
// reference is refused just like one of spaces.
bool is_blank(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

bool is_non_blank_string(const json::Value& value) { return value.is_string() && !is_blank(value.as_string()); }

// Columns are read strictly in order: the run's columns first, then eight item columns, then nine
// backup columns. Any change to SELECT_ITEM_CONTEXT's column list must keep this order.
SqlResult<MigrationItemContext> map_item_context(const Row& row) {
  RowReader r(row);
  MigrationItemContext context;
  context.run = read_migration_run(r);
  context.item = MigrationItemRow{r.text(), r.text(),          r.text(),          r.text(),
                                  r.text(), r.optional_text(), r.optional_text(), r.text()};
  context.backup =
      MigrationBackupRow{r.text(), r.text(), r.int64(), r.text(), r.bytes(), r.bytes(), r.text(), r.text(), r.text()};
  return r.finish(std::move(context));
}

// True only when the single value the statement yields is exactly 1; a zero or any other count
// reads as false. A database failure is passed on instead of being read as false.
SqlResult<bool> exists(Connection& db, SqlText sql, std::initializer_list<Param> params) {
  auto value = VL_TRY(db.query_one(sql, params, map_int64));
  return value == 1;
}

// The evidence a final status needs, judged on the texts the store is to keep: a destination
// naming a recovery reference, plus exactly one revision or artifact for an import, and warnings
// as an array of texts (given, for the two dispositions that keep only the backup).
bool evidence_is_well_formed(const MigrationItemTransition& move, std::string_view warning_text) {
  // A destination that does not parse, or is not a JSON object, fails before any key is examined.
  auto destination = json::read_json(move.destination_json);
  if (!destination || !destination->value().is_object()) return false;
  const json::Value& object = destination->value();
  const json::Value* reference = object.find("recoveryReference");
  if (reference == nullptr || !is_non_blank_string(*reference)) return false;
  const json::Value* revision = object.find("revisionId");
  const json::Value* artifact = object.find("artifactId");
  if (move.next_status == IMPORTED) {
    const bool by_revision = revision != nullptr && is_non_blank_string(*revision);
    const bool by_artifact = artifact != nullptr && is_non_blank_string(*artifact);
    // Exactly two keys, and exactly one of revisionId or artifactId holding non-blank text. Both
    // set, or neither, makes by_revision equal by_artifact and fails.
    if (object.size() != 2 || by_revision == by_artifact) return false;
  } else {
    // RECOVERY_ONLY and SKIPPED_AMBIGUOUS keep only the backup, so the destination is the recovery
    // reference alone, and the caller must supply warnings rather than take the default.
    if (object.size() != 1 || revision != nullptr || artifact != nullptr) return false;
    if (!move.warning_json) return false;
  }
  // For an import with no warnings given, this parses the "[]" default and passes. Otherwise every
  // element must be a string; an empty array is accepted.
  auto warnings = json::read_json(warning_text);
  if (!warnings || !warnings->value().is_array()) return false;
  return std::all_of(warnings->value().items().begin(), warnings->value().items().end(),
                     [](const json::Value& element) { return element.is_string(); });
}

// A step is exactly one stage forward from PROJECT_CREATED up to LEGACY_HIDDEN, relying on
// consecutive enum values. For example, ProjectCreated to RevisionsImported passes, but
// ProjectCreated to ArtifactsImported fails. Leaving BACKUP_COMPLETE is refused here;
// create_migration_project makes that step.
bool is_step(MigrationStage expected, MigrationStage next) {
  return expected >= MigrationStage::ProjectCreated && expected < MigrationStage::LegacyHidden &&
         static_cast<int>(next) == static_cast<int>(expected) + 1;
}

}  // namespace

StoreResult<std::optional<MigrationItemContext>> read_migration_item_context(LocalStore& store,
                                                                             std::string_view owner_id,
                                                                             std::string_view item_id) {
  // The read takes the writer lock and uses the writer connection, so it is serialized with the
  // moves below.
  auto writer = store.lock_writer();
  return lift(writer.connection().query_first(migration_sql::SELECT_ITEM_CONTEXT, {text(owner_id), text(item_id)},
                                              map_item_context));
}

StoreResult<std::vector<MigrationItemRow>> list_migration_items(LocalStore& store, std::string_view owner_id,
                                                                std::string_view run_id) {
  auto writer = store.lock_writer();
  return lift(writer.connection().query_all(migration_sql::SELECT_RUN_ITEMS, {text(owner_id), text(run_id)},
                                            map_migration_item_row));
}

StoreResult<MigrationItemRow> transition_migration_item(LocalStore& store, const MigrationItemTransition& move) {
  // Both hold for every caller, also one that skipped the command's own entry checks.
  if (move.expected_status != PENDING || !is_final_status(move.next_status)) {
    return std::unexpected(migration_conflict("migration_item_status_conflict"));
  }
  // An absent warning list is stored as "[]". A replay then compares against the same text whether
  // or not the caller passed it.
  const std::string warning_text = move.warning_json.value_or("[]");
  if (!evidence_is_well_formed(move, warning_text)) {
    return std::unexpected(
        StoreError::make(StoreErrorKind::Validation, "migration item disposition evidence is missing"));
  }
  // The string already parsed into an object holding a non-blank recoveryReference in the evidence
  // check, so these dereferences rely on that check having passed.
  auto destination = json::read_json(move.destination_json);
  const json::Value& object = destination->value();
  const std::string reference(object.find("recoveryReference")->as_string());
  const json::Value* revision = object.find("revisionId");
  const json::Value* artifact = object.find("artifactId");

  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  // Everything below is re-read inside the transaction: the checks before it looked only at the
  // request.
  return with_write_transaction(db, [&]() -> StoreResult<MigrationItemRow> {
    auto item = VL_TRY(select_migration_item(db, move.owner_id, move.item_id));
    if (!item) return std::unexpected(not_found_error());
    auto run = VL_TRY(require_migration_run(db, move.owner_id, item->run_id));
    if (run.resolution != ACTIVE) return std::unexpected(migration_conflict("migration_resolution_conflict"));

    // The recovery reference must name a backup belonging to this run. This is checked before the
    // replay test, so a replay also fails once that backup is gone.
    auto backup = VL_TRY(lift(exists(db, migration_sql::DESTINATION_BACKUP_EXISTS, {text(run.id), text(reference)})));
    if (!backup) {
      return std::unexpected(
          StoreError::make(StoreErrorKind::Validation, "migration item recovery reference is invalid"));
    }
    if (move.next_status == IMPORTED) {
      if (!run.project_id) return std::unexpected(migration_conflict("migration_destination_missing"));
      const std::string& project = *run.project_id;
      // The evidence check ensures exactly one of revision or artifact is set. The revision is
      // looked up in the run's project; the artifact is looked up in the run's project for this
      // owner.
      auto found =
          VL_TRY(revision != nullptr ? lift(exists(db, migration_sql::DESTINATION_REVISION_EXISTS,
                                                   {text(project), text(revision->as_string())}))
                                     : lift(exists(db, migration_sql::DESTINATION_ARTIFACT_EXISTS,
                                                   {text(move.owner_id), text(project), text(artifact->as_string())})));
      if (!found) return std::unexpected(migration_conflict("migration_destination_missing"));
    }

    const MigrationItemRow& stored = *item;
    // Already in the target status counts as a replay only when destination, warnings and
    // updated_at all match byte for byte. A retry with a different timestamp gets replay_mismatch
    // instead of a second write.
    if (stored.status == move.next_status) {
      if (stored.destination_json == move.destination_json && stored.warning_json == warning_text &&
          stored.updated_at == move.updated_at) {
        return stored;
      }
      return std::unexpected(migration_conflict("migration_item_replay_mismatch"));
    }
    if (stored.status != move.expected_status) {
      return std::unexpected(migration_conflict("migration_item_status_conflict"));
    }
    // Compare-and-set: the update is bound to the item id and the expected PENDING status. A row
    // that another move changed first matches nothing.
    auto changed = VL_TRY(lift(db.execute(migration_sql::TRANSITION_ITEM,
                                          {text(move.next_status), text(move.destination_json), text(warning_text),
                                           text(move.updated_at), text(move.item_id), text(move.expected_status)})));
    // Zero rows changed means the status moved between the read and the write; the caller gets a
    // status conflict, not a partial update.
    if (changed != 1) return std::unexpected(migration_conflict("migration_item_status_conflict"));
    auto moved = VL_TRY(select_migration_item(db, move.owner_id, move.item_id));
    if (!moved) return std::unexpected(not_found_error());
    return std::move(*moved);
  });
}

StoreResult<MigrationRun> advance_migration_stage(LocalStore& store, const MigrationStageStep& step,
                                                  std::span<const ExpectedSource> sources) {
  // The step shape is checked before the lock is taken, so a malformed request never waits on the
  // writer.
  if (!is_step(step.expected, step.next)) return std::unexpected(migration_conflict("migration_stage_conflict"));
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  return with_write_transaction(db, [&]() -> StoreResult<MigrationRun> {
    const MigrationRun run = VL_TRY(require_migration_run(db, step.owner_id, step.run_id));
    // Compared before the replay test, so neither a replay nor a fresh step can run against a
    // different inventory.
    if (run.inventory_checksum != step.inventory_checksum) {
      return std::unexpected(migration_conflict("migration_inventory_conflict"));
    }
    // Already at the target stage: this is treated as a replay only if the run is still ACTIVE and
    // carries the caller's updated_at.
    if (run.stage == step.next) {
      if (run.resolution != ACTIVE) return std::unexpected(migration_conflict("migration_stage_conflict"));
      if (run.updated_at != step.updated_at) {
        return std::unexpected(migration_conflict("migration_stage_replay_mismatch"));
      }
      // A replay still answers only while what the stage promises holds.
      VL_TRY(check_stage_prerequisites(db, step.owner_id, step.run_id, sources, step.next));
      return run;
    }
    // A run that is neither at the expected stage nor at the target, or is no longer ACTIVE, is
    // refused without checking prerequisites.
    if (run.stage != step.expected || run.resolution != ACTIVE) {
      return std::unexpected(migration_conflict("migration_stage_conflict"));
    }
    VL_TRY(check_stage_prerequisites(db, step.owner_id, step.run_id, sources, step.next, step.project_id));
    // Binds the run's own project_id, not the step's, and guards the update on owner, expected
    // stage name and inventory checksum. A concurrent advance therefore leaves this one changing
    // no rows.
    auto changed = VL_TRY(lift(db.execute(
        migration_sql::ADVANCE_STAGE,
        {text(migration_stage_name(step.next)), text_or_null(run.project_id), text(step.updated_at), text(step.run_id),
         text(step.owner_id), text(migration_stage_name(step.expected)), text(step.inventory_checksum)})));
    if (changed != 1) return std::unexpected(migration_conflict("migration_stage_conflict"));
    // The run is read back inside the transaction, so the caller sees the row exactly as this
    // transaction committed it.
    return require_migration_run(db, step.owner_id, step.run_id);
  });
}

StoreResult<MigrationRun> rollback_migration_run(LocalStore& store, const MigrationRollbackRequest& request) {
  // A blank reference is rejected before any database work or lock.
  if (is_blank(request.recovery_reference)) {
    return std::unexpected(StoreError::make(StoreErrorKind::Validation, "recovery reference is invalid"));
  }
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  return with_write_transaction(db, [&]() -> StoreResult<MigrationRun> {
    const MigrationRun run = VL_TRY(require_migration_run(db, request.owner_id, request.run_id));
    // What the page restored must be this run's inventory, on a replay as much as the first time.
    if (run.inventory_checksum != request.restored_inventory_checksum) {
      return std::unexpected(migration_conflict("migration_restore_verification_mismatch"));
    }
    // A rolled-back run replays only for the same reference and updated_at. Any other rollback
    // request, including a second one with a new timestamp, is a resolution conflict.
    if (run.resolution == ROLLED_BACK) {
      if (run.rollback_reference == request.recovery_reference && run.updated_at == request.updated_at) return run;
      return std::unexpected(migration_conflict("migration_resolution_conflict"));
    }
    // The reference must be a backup of this run held by this owner, not merely any backup.
    auto owned = VL_TRY(lift(exists(db, migration_sql::OWNED_BACKUP_EXISTS,
                                    {text(request.run_id), text(request.recovery_reference), text(request.owner_id)})));
    if (!owned) return std::unexpected(migration_conflict("migration_recovery_reference_missing"));
    // Any further refusal from check_rollback_allowed comes before the write, so a refused
    // rollback changes nothing.
    VL_TRY(check_rollback_allowed(db, run, request.recovery_reference));
    auto changed =
        VL_TRY(lift(db.execute(migration_sql::ROLLBACK_RUN, {text(request.recovery_reference), text(request.updated_at),
                                                             text(request.run_id), text(request.owner_id)})));
    // ROLLBACK_RUN must change exactly one row. Any other count is reported as a resolution
    // conflict.
    if (changed != 1) return std::unexpected(migration_conflict("migration_resolution_conflict"));
    return require_migration_run(db, request.owner_id, request.run_id);
  });
}

}  // namespace vl::store
