/*
 * Wraps the migration_run helpers in a RepoTest fixture, so a test can write a run up to any stage
 * and then break one row, table or function by hand. The static members forward straight to
 * migration_run. The members that write rows get back a failure text and assert that it is empty.
 * build keeps its plan in m_plan, and expected() derives from that plan the sources that
 * prerequisites checks for owner o1 and run run1 while holding the writer lock. deny installs a
 * SQLite authorizer on the writer's handle, and it stays there until allow_all clears it.
 */
#pragma once
// The migration run of migration_run.hpp inside a test store, where each piece can then be broken
// on its own.
#include <sqlite3.h>
#include <cstdio>
#include <functional>

#include "repo_fixture.hpp"
#include "vl/test/store/migration_run.hpp"

namespace vl::store::test {

class MigrationTest : public RepoTest {
public:
  static std::vector<SourcePlan> plan_of(std::size_t others) { return migration_run::plan_of(others); }
  static std::string role_of(const std::string& key) { return migration_run::role_of(key); }
  static std::string artifact_id(std::size_t i) { return migration_run::artifact_id(i); }
  static std::string destination(const SourcePlan& s, std::size_t i) { return migration_run::destination(s, i); }
  static std::string report_of(const std::vector<SourcePlan>& plan) { return migration_run::report_of(plan); }
  static RevisionAppendRecord import_record(const std::string& report) { return migration_run::import_record(report); }
  ArtifactRow migration_artifact(const SourcePlan& s, std::size_t i) { return migration_run::artifact_of(s, i); }
  static MigrationArtifactBinding binding() { return migration_run::binding(); }

  // A failed ASSERT_TRUE here returns only from this helper, not from the calling test. The
  // default project "mp" is the one build and the project tests expect.
  void insert_run(const std::string& stage, std::int64_t source_count, const std::string& project = "mp") {
    auto failed = migration_run::insert_run(*store, stage, source_count, project);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void insert_backup() {
    auto failed = migration_run::insert_backup(*store);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void set_stage(const std::string& stage) {
    auto failed = migration_run::set_stage(*store, stage);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  // Everything of a run that reached `stage` with this plan.
  void build(const std::vector<SourcePlan>& plan, const std::string& stage) {
    // Stored before building, so expected() describes the same plan even when build fails partway.
    m_plan = plan;
    auto failed = migration_run::build(*store, plan, stage);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  std::vector<ExpectedSource> expected() const { return migration_run::expected(m_plan); }

  StoreResult<void> prerequisites(MigrationStage target) { return prerequisites(target, expected()); }
  StoreResult<void> prerequisites(MigrationStage target, const std::vector<ExpectedSource>& sources) {
    // The writer lock stays held for the whole check, so the connection cannot be used by another
    // writer while the prerequisite statements run.
    auto writer = store->lock_writer();
    return check_stage_prerequisites(writer.connection(), "o1", "run1", sources, target);
  }

  // Makes every statement that reads `table` (or calls `function`) fail as SQLite's own refusal.
  void deny(const std::string& table_or_function) {
    m_denied = table_or_function;
    auto writer = store->lock_writer();
    // this is passed as user data so that the static authorize can read m_denied. Calling deny
    // again only swaps the name it refuses.
    sqlite3_set_authorizer(writer->handle(), &MigrationTest::authorize, this);
  }
  void allow_all() {
    auto writer = store->lock_writer();
    sqlite3_set_authorizer(writer->handle(), nullptr, nullptr);
  }

  std::vector<SourcePlan> m_plan;

private:
  // SQLite passes the table name in a for SQLITE_READ and the function name in b for
  // SQLITE_FUNCTION. A match returns SQLITE_DENY, which makes the statement fail to prepare with
  // SQLITE_AUTH instead of silently reading NULL.
  static int authorize(void* self, int action, const char* a, const char* b, const char*, const char*) {
    const std::string& denied = static_cast<MigrationTest*>(self)->m_denied;
    if (action == SQLITE_READ && a != nullptr && denied == a) return SQLITE_DENY;
    if (action == SQLITE_FUNCTION && b != nullptr && denied == b) return SQLITE_DENY;
    return SQLITE_OK;
  }
  std::string m_denied;
};

}  // namespace vl::store::test
