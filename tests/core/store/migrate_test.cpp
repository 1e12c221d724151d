// The migration runner and what the two embedded schema scripts enforce.
#include <sqlite3.h>
#include "vl/json/writer.hpp"

#include "store_internals.hpp"

namespace vl::store::test {
namespace {

// Each test gets its own in-memory database opened with the writer flags. A failed open aborts the
// test binary instead of returning.
Connection memory_db() {
  auto db = Connection::open(":memory:", WRITER_OPEN_FLAGS);
  if (!db) std::abort();
  return std::move(*db);
}

// Every recorded version in ascending order, showing which migrations committed.
std::vector<std::int64_t> versions(Connection& db) {
  return *db.query_all("SELECT version FROM schema_version ORDER BY version", {}, map_int64);
}

// Counts any sqlite_master entry with this name, which covers tables, indexes, views and triggers
// alike.
bool has_table(Connection& db, const char* name) {
  return *db.query_one("SELECT count(*) FROM sqlite_master WHERE name = ?1", {std::string_view(name)}, map_int64) > 0;
}

// Returns the i-th embedded migration by reference, so a span of one element can be built over it.
const EmbeddedMigration& real(std::size_t i) { return embedded_migrations()[i]; }

// The labels show the format: version 1 named initial becomes 0001_initial. Each script must
// contain no NUL byte and must be longer than 1000 bytes.
TEST(MigrationRunner, EmbeddedSetIsInitialThenSpatial) {
  auto set = embedded_migrations();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(migration_label(set[0]), "0001_initial");
  EXPECT_EQ(migration_label(set[1]), "0002_zizav_ivevi_spatial");
  for (const auto& migration : set) {
    EXPECT_EQ(migration.sql.find('\0'), std::string_view::npos);
    EXPECT_GT(migration.sql.size(), 1000u);
  }
}

TEST(MigrationRunner, MalformedSetsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<EmbeddedMigration> set;
    const char* reason;
  };
  // Version zero in any position, a repeated version and a descending pair must each be refused,
  // with its own reason in the detail.
  const Case cases[] = {
      {{{"a", "CREATE TABLE a(x)", 0}}, "version_zero"},
      {{{"a", "CREATE TABLE a(x)", 1}, {"b", "CREATE TABLE b(x)", 0}}, "version_zero"},
      {{{"a", "CREATE TABLE a(x)", 1}, {"b", "CREATE TABLE b(x)", 1}}, "duplicate_version"},
      {{{"a", "CREATE TABLE a(x)", 2}, {"b", "CREATE TABLE b(x)", 1}}, "not_ascending"},
  };
  for (const auto& c : cases) {
    Connection db = memory_db();
    auto outcome = run_migrations(db, c.set);
    ASSERT_FALSE(outcome) << c.reason;
    EXPECT_EQ(outcome.error().kind, StoreErrorKind::Storage);
    EXPECT_EQ(outcome.error().message, "migrations: invalid embedded set");
    EXPECT_EQ(detail_of(outcome.error()).reason, c.reason);
    // The set is validated before anything is written, so not even the version table exists
    // afterwards.
    EXPECT_FALSE(has_table(db, "schema_version"));
  }
}

TEST(MigrationRunner, AppliesOnlyWhatIsNewerThanTheRecordedVersion) {
  Connection db = memory_db();
  // A span holding only the first migration applies version 1 alone. The later full run then
  // starts from 1 and applies only 2.
  auto first = run_migrations(db, std::span(&real(0), 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->applied, (std::vector<std::uint32_t>{1}));

  auto second = run_migrations(db);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->applied, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(second->from_version, 1u);
  EXPECT_EQ(second->to_version, 2u);
  EXPECT_EQ(versions(db), (std::vector<std::int64_t>{1, 2}));

  // The first script is safe over a partly built database.
  EXPECT_TRUE(db.execute_batch(real(0).sql));

  // A fresh database goes from 0 through both versions in one run.
  Connection fresh = memory_db();
  auto all = run_migrations(fresh);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->applied, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(all->from_version, 0u);
  EXPECT_EQ(all->to_version, 2u);
}

TEST(MigrationRunner, OnlyTheHighestRecordedVersionCounts) {
  struct Case {
    const char* seed;
    std::uint32_t from;
    bool initial_tables;
  };
  // Seeding 7, which is above every embedded version, applies nothing. Seeding 2 skips migration 1
  // as well, so journal_entries_local never appears even though version 1 was never recorded.
  const Case cases[] = {
      {"INSERT INTO schema_version VALUES (7)", 7, false},
      {"INSERT INTO schema_version VALUES (2)", 2, false},  // a gap below is never noticed
  };
  for (const auto& c : cases) {
    Connection db = memory_db();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY)"));
    ASSERT_TRUE(db.execute_batch(c.seed));
    auto outcome = run_migrations(db);
    ASSERT_TRUE(outcome) << c.seed;
    EXPECT_TRUE(outcome->applied.empty());
    EXPECT_EQ(outcome->from_version, c.from);
    EXPECT_EQ(outcome->to_version, c.from);
    EXPECT_EQ(has_table(db, "journal_entries_local"), c.initial_tables);
  }

  // -1 is below zero, 4294967296 is one past the largest 32-bit unsigned value, and 2.5 is not an
  // integer. The untyped column keeps each value as written, and the runner must fail on reading
  // it instead of migrating.
  for (const char* bad : {"INSERT INTO schema_version VALUES (-1)", "INSERT INTO schema_version VALUES (4294967296)",
                          "INSERT INTO schema_version VALUES (2.5)"}) {
    // A table of another shape (left by something else) can hold what ours never would.
    Connection db = memory_db();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE schema_version (version)"));
    ASSERT_TRUE(db.execute_batch(bad));
    auto outcome = run_migrations(db);
    ASSERT_FALSE(outcome) << bad;
    // Such a value surfaces as the generic store error, and its detail holds only the SQLite code
    // class OTHER.
    EXPECT_EQ(outcome.error().message, "local store error");
    EXPECT_EQ(detail_json(*outcome.error().detail), R"({"sqlite_code":"OTHER"})");
  }
}

TEST(MigrationRunner, FailedMigrationRollsBackAndReportsWhere) {
  Connection db = memory_db();
  // The second script creates half_done and then stops partway through a statement. Its label is
  // built as 0002_ followed by the name.
  const EmbeddedMigration broken[] = {real(0),
                                      {"zizav_ivevi_spatial", "CREATE TABLE half_done(x); CREATE TABLE broken(", 2}};
  auto outcome = run_migrations(db, broken);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, StoreErrorKind::Storage);
  EXPECT_EQ(outcome.error().message, "migration failed");
  // from_version and to_version cover the whole run, 0 to 2, even though version 1 committed
  // before the failure.
  EXPECT_EQ(detail_json(*outcome.error().detail), R"({"failed_migration":"0002_zizav_ivevi_spatial","from_version":0,)"
                                                  R"("recovery_dialog":"migration_failed","to_version":2})");
  // Version 1 stays recorded, while everything from the failed script, including half_done, is
  // undone and no transaction is left open.
  EXPECT_EQ(versions(db), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(has_table(db, "half_done"));
  EXPECT_FALSE(db.in_transaction());

  // The next run picks up from version 1.
  auto retried = run_migrations(db);
  ASSERT_TRUE(retried);
  // The retry uses the real set, so only version 2 is left to apply.
  EXPECT_EQ(retried->applied, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(retried->from_version, 1u);
}

TEST(MigrationRunner, SpatialScriptRefusesToRunOverItsOwnTables) {
  Connection db = memory_db();
  ASSERT_TRUE(run_migrations(db, std::span(&real(0), 1)));
  // Pre-creating a table under one of the spatial script's names makes that script fail instead of
  // reusing the table.
  ASSERT_TRUE(db.execute_batch("CREATE TABLE zizav_ivevi_projects (id TEXT)"));
  auto outcome = run_migrations(db);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(detail_of(outcome.error()).failed_migration, "0002_zizav_ivevi_spatial");
  EXPECT_EQ(detail_of(outcome.error()).from_version, 1u);
  // None of the failed script's tables remain, and the recorded version stays at 1.
  EXPECT_FALSE(has_table(db, "spatial_revisions"));
  EXPECT_EQ(versions(db), (std::vector<std::int64_t>{1}));
}

// ---- What the spatial schema accepts and refuses -------------------------------------------

const std::string H1(64, 'a');
// Lower-case 64-character hex strings. In base_rows, H1 is r1's content hash, H2 its provenance
// digest and H3 the command's payload hash.
const std::string H2(64, 'b');
const std::string H3(64, 'c');

// Baseline rows: project p1 owned by o1 and project p9 owned by o9; revision r1 (number 1, hash
// H1) with command c1 for p1; p1's head set to r1 only after both rows exist; one current key
// envelope of version 1 for p1; and migration run run1 for p1 with one source.
std::string base_rows() {
  return "INSERT INTO zizav_ivevi_projects (id, owner_id, title, property_program, locale, display_unit, created_at,"
         " updated_at) VALUES ('p1','o1','Home','residential','en-US','metric','t0','t0');"
         "INSERT INTO zizav_ivevi_projects (id, owner_id, title, property_program, locale, display_unit, created_at,"
         " updated_at) VALUES ('p9','o9','Other','residential','en','metric','t0','t0');"
         "INSERT INTO spatial_revisions (id, project_id, revision_number, schema_version, content_hash,"
         " normalized_snapshot_json, ordered_command_ids_json, verification_state, provenance_digest,"
         " engine_provenance_json, author_json, reason, created_at) VALUES ('r1','p1',1,2,'" +
         H1 + "','{}','[\"c1\"]','DRAFT','" + H2 +
         "','{}','{\"kind\":\"user\",\"id\":\"u\"}','init','t1');"
         "INSERT INTO spatial_commands (id, project_id, result_revision_id, ordinal, actor_json, device_id,"
         " idempotency_key, type, schema_version, normalized_payload_json, payload_hash, created_at) VALUES"
         " ('c1','p1','r1',0,'{}','d','k1','snapshot.initialize',1,'{}','" +
         H3 +
         "','t1');"
         "UPDATE zizav_ivevi_projects SET active_revision_id = 'r1', active_revision_hash = '" +
         H1 +
         "', active_revision_number = 1 WHERE id = 'p1';"
         "INSERT INTO spatial_project_key_envelopes VALUES ('p1',1,'AES-256-GCM',zeroblob(12),zeroblob(48),1,'t0');"
         "INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, source_count, stage,"
         " created_at, updated_at) VALUES ('run1','o1','p1','" +
         H1 + "',1,'INVENTORIED','t','t');";
}

// Example: revision_sql("r2", 2, H1, H2) writes r2 as revision 2 of p1 on parent r1 with parent
// hash H1 and content hash H2, which is the accepted case below.
std::string revision_sql(const char* id, int number, const std::string& parent, const std::string& hash,
                         const char* ordered = "[\"x\"]") {
  // An empty parent writes NULL for both parent columns. Otherwise the parent is always r1, paired
  // with the given hash.
  std::string parent_sql = parent.empty() ? "NULL, NULL" : "'r1', '" + parent + "'";
  return "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, parent_content_hash,"
         " schema_version, content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state,"
         " provenance_digest, engine_provenance_json, author_json, reason, created_at) VALUES ('" +
         std::string(id) + "','p1'," + std::to_string(number) + "," + parent_sql + ",2,'" + hash + "','{}','" +
         ordered + "','DRAFT','" + H2 + "','{}','{}','r','t2')";
}

// key_version 1 matches the envelope that base_rows writes; version 2 has no envelope.
std::string artifact_sql(const char* owner, int key_version) {
  return "INSERT INTO spatial_artifacts VALUES ('a1','p1','r1','" + std::string(owner) + "','plan','{}'," +
         std::to_string(key_version) + ",1,zeroblob(12),zeroblob(16),'" + H3 + "',NULL,'e1','{}','t','t')";
}

// Each case gets a fresh database with the full schema and committed baseline rows, so no case
// sees another's writes.
TEST(SpatialSchema, ConstraintsHoldRowsToTheirShape) {
  std::string upper_hash(64, 'A');
  struct Case {
    const char* what;
    std::string sql;
    bool accepted;
  };
  // In the case where the head names a revision written later, the head points at r2 before r2
  // exists, and this is accepted because r2 exists by the end of the same transaction.
  const Case cases[] = {
      {"project without a head",
       "INSERT INTO zizav_ivevi_projects (id, owner_id, title, property_program, locale,"
       " display_unit, created_at, updated_at) VALUES ('p2','o1','T','r','en','m','t','t')",
       true},
      {"head number without hash",
       "INSERT INTO zizav_ivevi_projects (id, owner_id, title, property_program, locale, display_unit,"
       " active_revision_id, active_revision_number, created_at, updated_at) VALUES"
       " ('p3','o1','T','r','en','m','r1',1,'t','t')",
       false},
      {"empty title",
       "INSERT INTO zizav_ivevi_projects (id, owner_id, title, property_program, locale, display_unit,"
       " created_at, updated_at) VALUES ('p4','o1','','r','en','m','t','t')",
       false},
      {"second revision on its parent", revision_sql("r2", 2, H1, H2), true},
      {"first revision with a parent", revision_sql("r2", 1, H1, H2), false},
      {"later revision without a parent", revision_sql("r2", 2, "", H2), false},
      {"parent hash that is not the parent's", revision_sql("r2", 2, H3, H2), false},
      {"upper-case content hash", revision_sql("r2", 2, H1, upper_hash), false},
      {"empty command id list", revision_sql("r2", 2, H1, H2, "[]"), false},
      {"object as command id list", revision_sql("r2", 2, H1, H2, "{\"a\":1}"), false},
      {"duplicate content hash in project", revision_sql("r2", 2, H1, H1), false},
      {"head naming a revision written later",
       "UPDATE zizav_ivevi_projects SET active_revision_id = 'r2', active_revision_hash = '" + H2 +
           "', active_revision_number = 2 WHERE id = 'p1'; " + revision_sql("r2", 2, H1, H2),
       true},
      {"head naming another project's revision",
       "UPDATE zizav_ivevi_projects SET active_revision_id = 'r1', active_revision_hash = '" + H1 +
           "', active_revision_number = 1 WHERE id = 'p9'",
       false},
      {"second current key",
       "INSERT INTO spatial_project_key_envelopes VALUES"
       " ('p1',2,'AES-256-GCM',zeroblob(12),zeroblob(48),1,'t')",
       false},
      {"short key ciphertext",
       "INSERT INTO spatial_project_key_envelopes VALUES"
       " ('p1',2,'AES-256-GCM',zeroblob(12),zeroblob(47),0,'t')",
       false},
      {"artifact under an existing key", artifact_sql("o1", 1), true},
      {"artifact under a key without envelope", artifact_sql("o1", 2), false},
      {"artifact of another owner", artifact_sql("o9", 1), false},
      {"run with no sources",
       "INSERT INTO spatial_migration_runs (id, owner_id, inventory_checksum, source_count,"
       " stage, created_at, updated_at) VALUES ('run2','o1','" +
           H2 + "',0,'INVENTORIED','t','t')",
       false},
      {"run with 1025 sources",
       "INSERT INTO spatial_migration_runs (id, owner_id, inventory_checksum, source_count,"
       " stage, created_at, updated_at) VALUES ('run2','o1','" +
           H2 + "',1025,'INVENTORIED','t','t')",
       false},
      {"run in an unknown stage",
       "INSERT INTO spatial_migration_runs (id, owner_id, inventory_checksum,"
       " source_count, stage, created_at, updated_at) VALUES ('run2','o1','" +
           H2 + "',3,'DONE','t','t')",
       false},
      {"run naming another owner's project",
       "INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, source_count, stage,"
       " created_at, updated_at) VALUES ('run2','o1','p9','" +
           H2 + "',3,'INVENTORIED','t','t')",
       false},
      {"deleting a project a run names", "DELETE FROM zizav_ivevi_projects WHERE id = 'p1'", false},
      {"item id that is not a digest",
       "INSERT INTO spatial_migration_items VALUES"
       " ('item','run1','src','" +
           H2 + "','PENDING',NULL,NULL,'t')",
       false},
      {"rotation to a lower version",
       "INSERT INTO spatial_project_key_rotations VALUES"
       " ('p1',1,1,'PREPARED','t','t')",
       false},
      {"changing a revision", "UPDATE spatial_revisions SET reason = 'edited'", false},
      {"changing a command", "UPDATE spatial_commands SET type = 'other'", false},
  };
  for (const auto& c : cases) {
    Connection db = memory_db();
    ASSERT_TRUE(db.execute_batch("PRAGMA foreign_keys = ON;"));
    ASSERT_TRUE(run_migrations(db));
    // The baseline is committed in one transaction and must itself satisfy every constraint. The
    // message printed on failure names the one that did not.
    ASSERT_TRUE(db.execute_batch("BEGIN;" + base_rows() + "COMMIT;")) << sqlite3_errmsg(db.handle());
    // The case SQL runs inside a write transaction, and any refusal must come back as a Storage
    // error.
    auto applied =
        with_write_transaction(db, [&]() -> std::expected<void, StoreError> { return lift(db.execute_batch(c.sql)); });
    EXPECT_EQ(applied.has_value(), c.accepted) << c.what << ": " << sqlite3_errmsg(db.handle());
    if (!applied) {
      EXPECT_EQ(applied.error().kind, StoreErrorKind::Storage) << c.what;
    }
  }
}

TEST(SpatialSchema, RevisionsAndCommandsAreImmutable) {
  Connection db = memory_db();
  ASSERT_TRUE(db.execute_batch("PRAGMA foreign_keys = ON;"));
  ASSERT_TRUE(run_migrations(db));
  ASSERT_TRUE(db.execute_batch("BEGIN;" + base_rows() + "COMMIT;"));
  struct Case {
    const char* sql;
    const char* message;
  };
  // Each update sets a column to its own value, and the trigger still refuses it, so even no-op
  // updates are blocked.
  for (const auto& c : {Case{"UPDATE spatial_revisions SET created_at = created_at", "immutable spatial revision"},
                        Case{"UPDATE spatial_commands SET ordinal = ordinal", "immutable spatial command"}}) {
    auto failed = db.execute(c.sql);
    ASSERT_FALSE(failed);
    // SQLITE_CONSTRAINT_TRIGGER is the extended code for a trigger's RAISE, and the trigger's text
    // becomes the connection's error message.
    EXPECT_EQ(failed.error().code(), SQLITE_CONSTRAINT_TRIGGER);
    EXPECT_STREQ(sqlite3_errmsg(db.handle()), c.message);
    // store_error_from_sqlite maps this extended code to the class OTHER.
    EXPECT_EQ(sqlite_code(store_error_from_sqlite(failed.error())), "OTHER");
  }
  // base_rows never sets resolution on run1, so the value ACTIVE comes from the schema.
  EXPECT_EQ(*db.query_one("SELECT resolution FROM spatial_migration_runs", {}, map_text), "ACTIVE");
}

}  // namespace
}  // namespace vl::store::test
