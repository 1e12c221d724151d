// The migration's own writes that start a run and fill it: the run itself, its sealed backup with
// the step to BACKUP_COMPLETE, and the items that track each backed-up source. Each is one
// transaction on the writer connection; a repeated call with the same values answers what is
// stored and writes nothing, and the same key with other values is a conflict.
#include "sql.hpp"
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/store/limits.hpp"

namespace vl::store {

namespace {

Param text(std::string_view value) { return value; }

constexpr std::string_view ACTIVE = "ACTIVE";
constexpr std::string_view PENDING = "PENDING";

StoreError invalid(std::string_view message) { return StoreError::make(StoreErrorKind::Validation, message); }

}  // namespace

SqlResult<std::int64_t> count_migration_items(Connection& db, std::string_view run_id) {
  return db.query_one(migration_sql::COUNT_ITEMS, {text(run_id)}, map_int64);
}

StoreResult<MigrationRun> begin_migration_run(LocalStore& store, const NewMigrationRun& run) {
  if (run.source_count < MIGRATION_SOURCE_COUNT_MIN || run.source_count > MIGRATION_SOURCE_COUNT_MAX) {
    return std::unexpected(invalid("migration source count is invalid"));
  }
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  return with_write_transaction(db, [&]() -> StoreResult<MigrationRun> {
    auto existing =
        VL_TRY(lift(db.query_first(migration_sql::SELECT_RUN_BY_CHECKSUM,
                                   {text(run.owner_id), text(run.inventory_checksum)}, map_migration_run_row)));
    if (existing) {
      // The owner's inventory names one run for ever: the same begin again is answered with the
      // run as it stands now, another begin for it is refused.
      MigrationRun& stored = *existing;
      if (stored.id != run.id || stored.source_count != run.source_count || stored.created_at != run.created_at) {
        return std::unexpected(migration_conflict("migration_replay_mismatch"));
      }
      return std::move(stored);
    }
    VL_TRY(lift(db.execute(migration_sql::INSERT_RUN, {text(run.id), text(run.owner_id), text(run.inventory_checksum),
                                                       run.source_count, text(run.created_at)})));
    return require_migration_run(db, run.owner_id, run.id);
  });
}

StoreResult<void> insert_migration_backup(Connection& db, std::string_view owner_id, const MigrationBackupRow& row) {
  return with_write_transaction(db, [&]() -> StoreResult<void> {
    auto run = VL_TRY(require_migration_run(db, owner_id, row.run_id));
    if (run.resolution != ACTIVE) return std::unexpected(migration_conflict("migration_resolution_conflict"));

    auto existing = VL_TRY(select_migration_backup(db, owner_id, row.run_id));
    if (existing) {
      // Every seal draws a new nonce, so only the very row already stored is the same backup.
      if (*existing == row && run.stage == MigrationStage::BackupComplete) return {};
      return std::unexpected(migration_conflict("migration_backup_conflict"));
    }
    if (run.stage != MigrationStage::Inventoried) {
      return std::unexpected(migration_conflict("migration_stage_conflict"));
    }

    VL_TRY(
        lift(db.execute(migration_sql::INSERT_BACKUP,
                        {text(row.id), text(row.run_id), row.encryption_version, text(row.algorithm), blob(row.nonce),
                         blob(row.ciphertext), text(row.checksum), text(row.verified_at), text(row.created_at)})));
    auto moved = VL_TRY(lift(
        db.execute(migration_sql::BACKUP_COMPLETE_STAGE, {text(row.verified_at), text(row.run_id), text(owner_id)})));
    if (moved != 1) return std::unexpected(migration_conflict("migration_stage_conflict"));
    return {};
  });
}

StoreResult<void> insert_migration_backup(LocalStore& store, std::string_view owner_id, const MigrationBackupRow& row) {
  auto writer = store.lock_writer();
  return insert_migration_backup(writer.connection(), owner_id, row);
}

StoreResult<MigrationItemRow> record_migration_item(LocalStore& store, std::string_view owner_id,
                                                    const MigrationItemRow& row) {
  // An item's id is derived from what it tracks, never chosen.
  if (row.id != migration_item_checksum(row.run_id, row.source_key, row.source_checksum)) {
    return std::unexpected(invalid("migration item identifier is invalid"));
  }
  if (row.status != PENDING || row.destination_json || row.warning_json) {
    return std::unexpected(invalid("new migration items must start pending"));
  }
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  return with_write_transaction(db, [&]() -> StoreResult<MigrationItemRow> {
    auto run = VL_TRY(require_migration_run(db, owner_id, row.run_id));
    if (run.resolution != ACTIVE) return std::unexpected(migration_conflict("migration_resolution_conflict"));

    auto by_source = VL_TRY(select_migration_item_by_source(db, owner_id, row.run_id, row.source_key));
    if (by_source) {
      if (*by_source == row) return std::move(*by_source);
      return std::unexpected(migration_conflict("migration_item_replay_mismatch"));
    }
    auto by_id = VL_TRY(select_migration_item(db, owner_id, row.id));
    if (by_id) return std::unexpected(migration_conflict("migration_item_replay_mismatch"));

    auto role = legacy_source_role(row.source_key);
    if (!role) return std::unexpected(invalid("migration item source is invalid"));
    // Items are recorded in strictly increasing catalogue order: a source may be left out, but
    // none may come in behind a later one.
    auto recorded = VL_TRY(lift(db.query_all(migration_sql::SELECT_ITEM_SOURCE_KEYS, {text(row.run_id)}, map_text)));
    for (const std::string& key : recorded) {
      auto earlier = legacy_source_role(key);
      if (!earlier || earlier->index >= role->index) {
        return std::unexpected(migration_conflict("migration_item_source_order_conflict"));
      }
    }
    auto count = VL_TRY(lift(count_migration_items(db, row.run_id)));
    if (count >= run.source_count) return std::unexpected(migration_conflict("migration_item_replay_mismatch"));

    VL_TRY(lift(
        db.execute(migration_sql::INSERT_ITEM,
                   {text(row.id), text(row.run_id), text(row.source_key), text(row.source_checksum), text(row.status),
                    text_or_null(row.destination_json), text_or_null(row.warning_json), text(row.updated_at)})));
    return row;
  });
}

StoreResult<std::optional<MigrationItemRow>> get_migration_item(LocalStore& store, std::string_view owner_id,
                                                                std::string_view item_id) {
  auto writer = store.lock_writer();
  return select_migration_item(writer.connection(), owner_id, item_id);
}

}  // namespace vl::store
