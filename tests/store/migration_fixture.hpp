/*
 * Builds the database state of a legacy migration run that has reached a given stage, so a test
 * can break one piece and check what the stage prerequisites then report. A plan of sources drives
 * everything: build writes the project, the run, its backup, the imported revision carrying a
 * report of every source, the migration artifacts and one item per source, all keyed to one run
 * checksum. build keeps the plan, and expected turns it back into the sources the prerequisite
 * check is given. deny installs a SQLite authorizer on the writer connection so reads of one table
 * or calls to one function fail, until allow_all removes it.
 */
#pragma once
// A migration run as the migration leaves it: its project, backup, imported revision with a report
// of every source, migrated artifacts and settled items, at a chosen stage. Each piece can then be
// broken on its own.
#include <cstdio>
#include <functional>
#include <sqlite3.h>

#include "repo_fixture.hpp"
#include "repos/zizav_ivevi_migration/statements.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"

namespace vl::store::test {

// One checksum shared by the run row, the report, both provenance texts and the artifact binding,
// so they agree unless a test changes one.
inline const std::string RUN_CHECKSUM = digest('c');

// One source of a plan: its catalogue key, content checksum and disposition.
struct SourcePlan {
  std::string key;
  std::string checksum;
  std::string disposition;  // IMPORTED (a revision for the floor plan, an artifact otherwise), or not
};

class MigrationTest : public RepoTest {
public:
  // The floor plan and the next `others` sources of the catalogue, every one IMPORTED.
  static std::vector<SourcePlan> plan_of(std::size_t others) {
    // Gives others + 1 entries, the floor plan first; others must be at most 11, the last
    // catalogue index. Example: plan_of(2) yields the floor plan, plan and cad keys with
    // digest('0'), digest('1') and digest('2').
    std::vector<SourcePlan> plan;
    for (std::size_t i = 0; i <= others; ++i) {
      plan.push_back({std::string(CATALOGUE_KEYS[i]), digest("0123456789ab"[i]), "IMPORTED"});
    }
    return plan;
  }

  static constexpr const char* CATALOGUE_KEYS[] = {
      "vl-vastu-floorplan",    "vl-vastu-plan",         "vl-vastu-cad",        "vl-vastu-graph",
      "vl-vastu-property",     "vl-vastu-dosha-placements", "vl-vastu-ayadi-dims", "vl-vastu-remedy-checklist",
      "vl-vastu-plan-compare", "vl-vastu-3d-capture",   "vl-vastu-world-jobs", "indexeddb:veloran-vastu/captures"};

  // The key must have a role; the lookup result is dereferenced without a check.
  static std::string role_of(const std::string& key) { return std::string(legacy_source_role(key)->role); }
  static std::string artifact_id(std::size_t i) { return "mart-" + std::to_string(i); }

  // The same text goes into the report and the item row, so the two match: a source that is not
  // IMPORTED has only the recovery reference, source 0 points to revision m-r1, and source i
  // points to artifact mart-i.
  static std::string destination(const SourcePlan& s, std::size_t i) {
    if (s.disposition != "IMPORTED") return R"({"recoveryReference":"backup-run1"})";
    if (i == 0) return R"({"recoveryReference":"backup-run1","revisionId":"m-r1"})";
    return R"({"recoveryReference":"backup-run1","artifactId":")" + artifact_id(i) + R"("})";
  }

  // Joins one report entry per source with commas, each parsed VALID with no warnings, inside the
  // run's backup, checksum, version and project.
  static std::string report_of(const std::vector<SourcePlan>& plan) {
    std::string sources;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (i > 0) sources += ",";
      sources += R"({"sourceKey":")" + plan[i].key + R"(","sourceChecksum":")" + plan[i].checksum +
                 R"(","parsedStatus":"VALID","role":")" + role_of(plan[i].key) + R"(","disposition":")" +
                 plan[i].disposition + R"(","destination":)" + destination(plan[i], i) + R"(,"warnings":[]})";
    }
    return R"({"backupId":"backup-run1","inventoryChecksum":")" + RUN_CHECKSUM +
           R"(","migrationVersion":1,"projectId":"mp","sources":[)" + sources + "]}";
  }

  // The import revision: number 1 with no parent, whose single snapshot.initialize command carries
  // the same snapshot as the revision.
  static RevisionAppendRecord import_record(const std::string& report) {
    const std::string snapshot = R"({"rooms":[],"unit":"m"})";
    return RevisionAppendRecord{
        .id = "m-r1",
        .revision_number = 1,
        .parent_revision_id = std::nullopt,
        .parent_content_hash = std::nullopt,
        .schema_version = 2,
        .content_hash = digest('7'),
        .normalized_snapshot_json = snapshot,
        .verification_state = "DRAFT",
        .provenance_digest = digest('d'),
        .engine_provenance_json = R"({"adapter":"floorPlanV1ToSpatialProject","inventoryChecksum":")" + RUN_CHECKSUM +
                                  R"(","migrationVersion":1})",
        .author_json = R"({"id":"legacy-vastu-migration-v1","kind":"migration"})",
        .reason = "Loss-safe import of legacy Vastu floorplan",
        .migration_report_json = report,
        .created_at = "2026-04-01T00:00:00Z",
        .commands = {CommandAppendRecord{
            .id = "m-c1",
            .actor_json = R"({"id":"legacy-vastu-migration-v1","kind":"migration"})",
            .user_id = std::nullopt,
            .device_id = "legacy-vastu-migration-v1",
            .idempotency_key = "import-1",
            .base_revision_hash = std::nullopt,
            .type = "snapshot.initialize",
            .schema_version = 1,
            .normalized_payload_json = R"({"snapshot":)" + snapshot + "}",
            .payload_hash = digest('e'),
        }},
    };
  }

  // The migration artifact of source i, as the import writes it.
  ArtifactRow migration_artifact(const SourcePlan& s, std::size_t i) {
    // Bound to project mp, revision m-r1 and owner o1; its provenance repeats the run checksum and
    // the source's key and checksum.
    ArtifactRow row = artifact_for(artifact_id(i), "mp", "m-r1", "o1");
    row.kind = std::string(*migration_artifact_kind(role_of(s.key)));
    row.engine_version = "legacy-vastu-migration-v1";
    row.engine_provenance_json = R"({"migrationVersion":1,"inventoryChecksum":")" + RUN_CHECKSUM +
                                 R"(","sourceKey":")" + s.key + R"(","sourceChecksum":")" + s.checksum + R"("})";
    return row;
  }

  // Owner, run and checksum under which the artifacts are inserted.
  static MigrationArtifactBinding binding() { return {"o1", "run1", RUN_CHECKSUM}; }

  // An empty project writes NULL, for a run that has no project yet.
  void insert_run(const std::string& stage, std::int64_t source_count, const std::string& project = "mp") {
    sql("INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, source_count, stage, "
        "resolution, created_at, updated_at) VALUES ('run1','o1'," + (project.empty() ? "NULL" : "'" + project + "'") +
        ",'" + RUN_CHECKSUM + "'," + std::to_string(source_count) + ",'" + stage + "','ACTIVE','t0','t1')");
  }
  void insert_backup() {
    sql("INSERT INTO spatial_migration_backups VALUES ('backup-run1','run1',1,'AES-256-GCM',zeroblob(12),"
        "zeroblob(16),'" + digest('b') + "','tv','tc')");
  }
  // Has no WHERE clause, so it moves every run; the fixture writes only run1.
  void set_stage(const std::string& stage) { sql("UPDATE spatial_migration_runs SET stage = '" + stage + "'"); }

  // Everything of a run that reached `stage` with this plan.
  void build(const std::vector<SourcePlan>& plan, const std::string& stage) {
    // Kept for expected(), which must describe the same sources that were written.
    m_plan = plan;
    add_project("mp", "o1");
    // The run starts at PROJECT_CREATED, the stage it holds while the revision is appended; the
    // stage then moves to REVISIONS_IMPORTED before artifacts go in, and jumps to the target last.
    insert_run("PROJECT_CREATED", static_cast<std::int64_t>(plan.size()));
    insert_backup();
    auto imported = append_revision(*store, "o1", "mp", import_record(report_of(plan)),
                                    MigrationAppendContext{"run1", RUN_CHECKSUM});
    // A fatal assertion returns only from build, so the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(imported) << imported.error().message;
    set_stage("REVISIONS_IMPORTED");
    // Starts at 1 because source 0, the floor plan, was imported as the revision, not as an
    // artifact.
    for (std::size_t i = 1; i < plan.size(); ++i) {
      if (plan[i].disposition != "IMPORTED") continue;
      auto put = insert_migration_artifact(*store, migration_artifact(plan[i], i), binding());
      ASSERT_TRUE(put) << put.error().message;
    }
    // Every source gets an item, whatever its disposition.
    for (std::size_t i = 0; i < plan.size(); ++i) {
      sql("INSERT INTO spatial_migration_items VALUES ('" +
          migration_item_checksum("run1", plan[i].key, plan[i].checksum) + "','run1','" + plan[i].key + "','" +
          plan[i].checksum + "','" + plan[i].disposition + "','" + destination(plan[i], i) + "','[]','t')");
    }
    set_stage(stage);
  }

  // Each planned source as the check should expect it: parsed VALID with its role, matching the
  // report.
  std::vector<ExpectedSource> expected() const {
    std::vector<ExpectedSource> sources;
    for (const auto& s : m_plan) sources.push_back({s.key, s.checksum, "VALID", role_of(s.key)});
    return sources;
  }

  StoreResult<void> prerequisites(MigrationStage target) {
    return prerequisites(target, expected());
  }
  StoreResult<void> prerequisites(MigrationStage target, const std::vector<ExpectedSource>& sources) {
    // Holds the writer lock for the check and runs it on that connection, where an authorizer from
    // deny applies.
    auto writer = store->lock_writer();
    return check_stage_prerequisites(writer.connection(), "o1", "run1", sources, target);
  }

  // Makes every statement that reads `table` (or calls `function`) fail as SQLite's own refusal.
  void deny(const std::string& table_or_function) {
    // Only one name is denied at a time; a later call replaces it.
    m_denied = table_or_function;
    auto writer = store->lock_writer();
    sqlite3_set_authorizer(writer->handle(), &MigrationTest::authorize, this);
  }
  void allow_all() {
    auto writer = store->lock_writer();
    sqlite3_set_authorizer(writer->handle(), nullptr, nullptr);
  }

  std::vector<SourcePlan> m_plan;

private:
  // For SQLITE_READ the table name is the first detail and for SQLITE_FUNCTION the function name
  // is the second; returning SQLITE_DENY makes SQLite refuse the statement with an authorization
  // error.
  static int authorize(void* self, int action, const char* a, const char* b, const char*, const char*) {
    const std::string& denied = static_cast<MigrationTest*>(self)->m_denied;
    if (action == SQLITE_READ && a != nullptr && denied == a) return SQLITE_DENY;
    if (action == SQLITE_FUNCTION && b != nullptr && denied == b) return SQLITE_DENY;
    return SQLITE_OK;
  }
  std::string m_denied;
};

}  // namespace vl::store::test
