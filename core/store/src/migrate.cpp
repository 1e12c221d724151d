/*
 * Applies migrations to the writer connection in version order. The set is first checked to be
 * nonzero and strictly ascending. Then the schema_version table is created if it is absent and its
 * highest version is read. Each newer migration runs in its own immediate transaction together
 * with its version row. A failure rolls back only that migration, and migrations committed earlier
 * in the run stay.
 */
#include "migrate.hpp"

#include "vl/base/try.hpp"

#include <cstdio>
#include <limits>

#include "sqlite.hpp"

namespace vl::store {

namespace embedded {
// Generated at build time from migrations/*.sql.
extern const EmbeddedMigration MIGRATIONS[];
extern const std::size_t MIGRATION_COUNT;
}  // namespace embedded

std::span<const EmbeddedMigration> embedded_migrations() noexcept {
  return {embedded::MIGRATIONS, embedded::MIGRATION_COUNT};
}

std::string migration_label(const EmbeddedMigration& migration) {
  char digits[16];
  // %04u pads to at least four digits: version 7 named init gives 0007_init, while 12345 prints
  // all five; 16 bytes hold any 32-bit value.
  std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(migration.version));
  return std::string(digits) + "_" + std::string(migration.name);
}

StoreError invalid_migration_set_error(std::string_view reason) {
  ErrorDetail detail;
  detail.reason = reason;
  return StoreError::with_detail(StoreError::make(StoreErrorKind::Storage, "migrations: invalid embedded set"),
                                 std::move(detail));
}

StoreError migration_failed_error(std::uint32_t from_version, std::uint32_t to_version, std::string_view label) {
  ErrorDetail detail;
  detail.recovery_dialog = "migration_failed";
  detail.failed_migration = label;
  detail.from_version = from_version;
  detail.to_version = to_version;
  return StoreError::with_detail(StoreError::make(StoreErrorKind::Storage, "migration failed"), std::move(detail));
}

std::expected<MigrationOutcome, StoreError> run_migrations(Connection& connection) {
  return run_migrations(connection, embedded_migrations());
}

std::expected<MigrationOutcome, StoreError> run_migrations(Connection& connection,
                                                           std::span<const EmbeddedMigration> set) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    // These checks run before the database is touched, so a bad set changes nothing; an empty set
    // passes, and only the version table is created.
    if (set[i].version == 0) return std::unexpected(invalid_migration_set_error("version_zero"));
    if (i > 0 && set[i].version == set[i - 1].version) {
      return std::unexpected(invalid_migration_set_error("duplicate_version"));
    }
    if (i > 0 && set[i].version < set[i - 1].version) {
      return std::unexpected(invalid_migration_set_error("not_ascending"));
    }
  }

  VL_TRY(lift(
      connection.execute_batch("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL PRIMARY KEY)")));
  // COALESCE gives 0 for an empty table, so a new database starts at version 0 and every migration
  // in the set applies.
  auto recorded =
      VL_TRY(lift(connection.query_one("SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, map_int64)));
  // A recorded value that does not fit in uint32 is reported as an SQLite integer-range error
  // instead of being cast.
  if (recorded < 0 || recorded > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(store_error_from_sqlite(SqliteError::access(SqliteError::Cause::IntegerRange)));
  }

  MigrationOutcome outcome;
  outcome.from_version = static_cast<std::uint32_t>(recorded);
  outcome.to_version = outcome.from_version;
  for (const auto& migration : set) {
    // Versions at or below the recorded maximum are skipped: with 1 recorded and a set of {1, 2},
    // only 2 runs.
    if (migration.version <= outcome.from_version) continue;
    std::string label = migration_label(migration);
    // The script carries no transaction statements of its own; this one is the migration's.
    auto applied = [&]() -> SqlResult<void> {
      // IMMEDIATE takes the write lock before the script starts, and the script, its version row
      // and the commit succeed or fail as one.
      VL_TRY(connection.execute_batch("BEGIN IMMEDIATE"));
      VL_TRY(connection.execute_batch(migration.sql));
      VL_TRY(connection.execute("INSERT INTO schema_version (version) VALUES (?1)",
                                {static_cast<std::int64_t>(migration.version)}));
      return connection.execute_batch("COMMIT");
    }();
    if (!applied) {
      // A rollback is sent only if a transaction is still open, since a failed BEGIN opened none;
      // its result is ignored because the migration error is returned either way.
      if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
      // from_version stays the version read at the start, even when earlier migrations in this run
      // committed; to_version is the one that failed.
      return std::unexpected(migration_failed_error(outcome.from_version, migration.version, label));
    }
    // to_version ends at the last applied version, or equals from_version when nothing applied.
    outcome.applied.push_back(migration.version);
    outcome.to_version = migration.version;
  }
  return outcome;
}

}  // namespace vl::store
