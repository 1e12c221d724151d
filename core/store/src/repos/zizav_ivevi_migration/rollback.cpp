// The rollback guard: a run may be rolled back only while its project holds nothing but what the
// migration itself put there.
#include "vl/base/try.hpp"

#include <functional>
#include <iterator>

#include "repos/zizav_ivevi/statements.hpp"
#include "sql.hpp"
#include "statements.hpp"

namespace vl::store {

namespace {
Param text(std::string_view value) { return value; }
}  // namespace

SqlResult<std::int64_t> project_keys_changed(Connection& db, std::string_view project_id) {
  return db.query_one(migration_sql::PROJECT_KEYS_CHANGED, {text(project_id)}, map_int64);
}

StoreResult<void> check_rollback_allowed(Connection& db, const MigrationRun& run, std::string_view recovery_reference) {
  if (!run.project_id) return {};
  const std::string& project_id = *run.project_id;
  if (run.stage != MigrationStage::LegacyHidden) {
    return std::unexpected(migration_conflict("migration_rollback_project_not_terminal"));
  }
  const auto user_work = [] { return std::unexpected(migration_conflict("migration_rollback_user_work_present")); };
  if (!require_migration_revision(db, run.owner_id, run.id)) return user_work();

  // All five are read, in this order, before deciding; a database failure among them ends the
  // guard as it is.
  const std::string_view project = project_id;
  const std::function<SqlResult<std::int64_t>()> reads[] = {
      [&] {
        return db.query_one(
            migration_sql::ROLLBACK_MIGRATION_REVISION_COUNT,
            {text(run.owner_id), text(project), text(run.inventory_checksum), text(recovery_reference), text(run.id)},
            map_int64);
      },
      [&] { return db.query_one(migration_sql::ROLLBACK_REVISION_COUNT, {text(project)}, map_int64); },
      [&] {
        return db.query_one(migration_sql::ROLLBACK_FOREIGN_ARTIFACT_COUNT, {text(project), text(run.id)}, map_int64);
      },
      [&] { return db.query_one(migration_sql::ROLLBACK_ANALYSIS_COUNT, {text(project)}, map_int64); },
      [&] { return project_keys_changed(db, project); },
  };
  std::int64_t values[std::size(reads)] = {};
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    auto value = VL_TRY(lift(reads[i]()));
    values[i] = value;
  }
  if (values[0] != 1 || values[1] != 1 || values[2] != 0 || values[3] != 0 || values[4] != 0) return user_work();
  return {};
}

}  // namespace vl::store
