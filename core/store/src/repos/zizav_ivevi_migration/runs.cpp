// Migration runs, backups and items, the places of the legacy sources and the item identifier.
#include <array>

#include "sql.hpp"
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"

namespace vl::store {

namespace {

Param text(std::string_view value) { return value; }

// Position i is the stored text of the stage whose underlying value is i, which
// migration_stage_name and parse_migration_stage both rely on; reordering or inserting a name
// changes how every stored run's stage reads.
constexpr std::array<std::string_view, 7> STAGE_NAMES{
    "INVENTORIED",        "BACKUP_COMPLETE", "PROJECT_CREATED", "REVISIONS_IMPORTED",
    "ARTIFACTS_IMPORTED", "VERIFIED",        "LEGACY_HIDDEN",
};

// Hashed first, then one zero byte, ahead of every item's fields; changing it changes every
// derived item id, and record_migration_item refuses rows whose id does not match.
constexpr std::string_view ITEM_DOMAIN_TAG = "vl-spatial-migration-item-v1";

// Writes the field's byte length as 8 big-endian bytes before its bytes, so field boundaries are
// unambiguous: ("ab","c") and ("a","bc") feed different byte streams.
void hash_field(crypto::Sha256& hash, std::string_view field) {
  std::array<std::uint8_t, 8> length{};
  auto size = static_cast<std::uint64_t>(field.size());
  for (std::size_t i = 0; i < length.size(); ++i) {
    // i = 0 puts the lowest byte in the last slot: a 300-byte field gives 00 00 00 00 00 00 01 2C.
    length[length.size() - 1 - i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  hash.update(length);
  hash.update(field);
}

}  // namespace

// Indexes by the stage's underlying value with no range check, so the stage must be one of the
// seven enumerators.
std::string_view migration_stage_name(MigrationStage stage) noexcept {
  return STAGE_NAMES[static_cast<std::size_t>(stage)];
}

// Exact, case-sensitive match against the stored names; "verified" or any unknown text gives
// nullopt.
std::optional<MigrationStage> parse_migration_stage(std::string_view text) noexcept {
  for (std::size_t i = 0; i < STAGE_NAMES.size(); ++i) {
    if (STAGE_NAMES[i] == text) return static_cast<MigrationStage>(i);
  }
  return std::nullopt;
}

// The index returned is the source's position in LEGACY_SOURCE_TABLE, which record_migration_item
// uses as the catalogue order items must follow; an unknown key gives nullopt.
std::optional<LegacySourceRole> legacy_source_role(std::string_view key) noexcept {
  for (std::size_t i = 0; i < LEGACY_SOURCE_TABLE.size(); ++i) {
    if (LEGACY_SOURCE_TABLE[i].key == key) return LegacySourceRole{i, LEGACY_SOURCE_TABLE[i].role};
  }
  return std::nullopt;
}

// Hex of SHA-256 over the tag, a zero byte and the three length-prefixed fields in this order, so
// swapping run_id and source_key gives another id.
std::string migration_item_checksum(std::string_view run_id, std::string_view source_key,
                                    std::string_view source_checksum) {
  crypto::Sha256 hash;
  hash.update(ITEM_DOMAIN_TAG);
  const std::uint8_t zero = 0;
  hash.update(std::span<const std::uint8_t>(&zero, 1));
  hash_field(hash, run_id);
  hash_field(hash, source_key);
  hash_field(hash, source_checksum);
  auto digest = hash.finish();
  return crypto::to_hex(digest);
}

// ---- Row readers ---------------------------------------------------------------------------------

MigrationRun read_migration_run(RowReader& r) {
  MigrationRun run;
  run.id = r.text();
  run.owner_id = r.text();
  run.project_id = r.optional_text();
  run.inventory_checksum = r.text();
  run.source_count = r.int64();
  std::string stage = r.text();
  run.resolution = r.text();
  run.rollback_reference = r.optional_text();
  run.created_at = r.text();
  run.updated_at = r.text();
  // All ten columns are consumed before the stage is checked, so the reader stands after column 9
  // either way and a caller reading a joined row goes on from column 10.
  auto parsed = parse_migration_stage(stage);
  // A stage outside the seven names is never passed on: the run cannot be read until it is one.
  if (!parsed) r.fail(SqliteError::access(SqliteError::Cause::Mapping));
  run.stage = parsed.value_or(MigrationStage::Inventoried);
  return run;
}

SqlResult<MigrationRun> map_migration_run_row(const Row& row) {
  RowReader r(row);
  MigrationRun run = read_migration_run(r);
  return r.finish(std::move(run));
}

SqlResult<MigrationBackupRow> map_migration_backup_row(const Row& row) {
  RowReader r(row);
  // Braced initialisers run in order, so the members read columns in SELECT_BACKUP's order; the
  // two must change together.
  MigrationBackupRow backup{
      .id = r.text(),
      .run_id = r.text(),
      .encryption_version = r.int64(),
      .algorithm = r.text(),
      .nonce = r.bytes(),
      .ciphertext = r.bytes(),
      .checksum = r.text(),
      .verified_at = r.text(),
      .created_at = r.text(),
  };
  return r.finish(std::move(backup));
}

SqlResult<MigrationItemRow> map_migration_item_row(const Row& row) {
  RowReader r(row);
  // Reads the eight columns in VL_ITEM_COLUMNS order.
  MigrationItemRow item{
      .id = r.text(),
      .run_id = r.text(),
      .source_key = r.text(),
      .source_checksum = r.text(),
      .status = r.text(),
      .destination_json = r.optional_text(),
      .warning_json = r.optional_text(),
      .updated_at = r.text(),
  };
  return r.finish(std::move(item));
}

// ---- Statements ----------------------------------------------------------------------------------

StoreResult<std::optional<MigrationRun>> select_migration_run(Connection& db, std::string_view owner_id,
                                                              std::string_view run_id) {
  // Matches owner and id together, so another owner's run reads as absent.
  return lift(db.query_first(migration_sql::SELECT_RUN, {text(owner_id), text(run_id)}, map_migration_run_row));
}

StoreResult<MigrationRun> require_migration_run(Connection& db, std::string_view owner_id, std::string_view run_id) {
  auto run = VL_TRY(select_migration_run(db, owner_id, run_id));
  if (!run) return std::unexpected(not_found_error());
  return std::move(*run);
}

StoreResult<std::optional<MigrationBackupRow>> select_migration_backup(Connection& db, std::string_view owner_id,
                                                                       std::string_view run_id) {
  return lift(db.query_first(migration_sql::SELECT_BACKUP, {text(owner_id), text(run_id)}, map_migration_backup_row));
}

StoreResult<std::optional<MigrationItemRow>> select_migration_item(Connection& db, std::string_view owner_id,
                                                                   std::string_view item_id) {
  return lift(db.query_first(migration_sql::SELECT_ITEM, {text(owner_id), text(item_id)}, map_migration_item_row));
}

StoreResult<std::optional<MigrationItemRow>> select_migration_item_by_source(Connection& db, std::string_view owner_id,
                                                                             std::string_view run_id,
                                                                             std::string_view source_key) {
  return lift(db.query_first(migration_sql::SELECT_ITEM_BY_SOURCE, {text(owner_id), text(run_id), text(source_key)},
                             map_migration_item_row));
}

StoreResult<std::optional<MigrationRun>> get_migration_run(LocalStore& store, std::string_view owner_id,
                                                           std::string_view run_id) {
  // Reads through the writer lock, so it waits for any write holding that lock.
  auto writer = store.lock_writer();
  return select_migration_run(writer.connection(), owner_id, run_id);
}

StoreResult<std::optional<MigrationBackupRow>> get_migration_backup(LocalStore& store, std::string_view owner_id,
                                                                    std::string_view run_id) {
  auto writer = store.lock_writer();
  return select_migration_backup(writer.connection(), owner_id, run_id);
}

}  // namespace vl::store
