// The access layer under the store: strict column readers, binding, transactions, and how each
// failure is translated into a store error.
#include <sqlite3.h>
#include "vl/json/writer.hpp"

#include <functional>

#include "sqlite_memory.hpp"
#include "store_internals.hpp"
#include "vl/store/error.hpp"

namespace vl::store::test {
namespace {

class SqliteLayer : public ::testing::Test {
protected:
  TempDir dir;
  // Declared after dir, so dir already exists when plain_connection builds the file path.
  Connection db = plain_connection(dir.path() / "plain.db");
};

// Each reader accepts exactly its storage class; anything else fails the read as "OTHER".
TEST_F(SqliteLayer, ReadersAcceptOnlyTheirStorageClass) {
  using Reader = std::function<bool(const Row&)>;
  const Reader text = [](const Row& r) { return r.text(0).has_value(); };
  const Reader opt_text = [](const Row& r) { return r.optional_text(0).has_value(); };
  const Reader integer = [](const Row& r) { return r.int64(0).has_value(); };
  const Reader bytes = [](const Row& r) { return r.bytes(0).has_value(); };
  struct Case {
    const char* expression;
    const char* reader_name;
    Reader reader;
    bool accepted;
  };
  // Text must be valid UTF-8. Each CAST case stores bytes that SQLite types as TEXT but that are
  // not well-formed UTF-8, and the reader refuses them. Optional text also accepts NULL but still
  // refuses numbers and bad UTF-8.
  const Case cases[] = {
      {"'plan'", "text", text, true},
      {"''", "text", text, true},
      {"'ümlaut ✓'", "text", text, true},
      {"7", "text", text, false},
      {"1.5", "text", text, false},
      {"x'00'", "text", text, false},
      {"NULL", "text", text, false},
      {"CAST(x'ff' AS TEXT)", "text", text, false},        // a lone continuation byte
      {"CAST(x'c0af' AS TEXT)", "text", text, false},      // overlong slash
      {"CAST(x'eda080' AS TEXT)", "text", text, false},    // a surrogate
      {"CAST(x'f4908080' AS TEXT)", "text", text, false},  // past U+10FFFF
      {"NULL", "optional text", opt_text, true},
      {"'x'", "optional text", opt_text, true},
      {"0", "optional text", opt_text, false},
      {"CAST(x'ff' AS TEXT)", "optional text", opt_text, false},
      {"-9223372036854775808", "int64", integer, true},
      {"'1'", "int64", integer, false},
      {"1.0", "int64", integer, false},
      {"NULL", "int64", integer, false},
      {"x''", "bytes", bytes, true},
      {"x'0102'", "bytes", bytes, true},
      {"'0102'", "bytes", bytes, false},
      {"NULL", "bytes", bytes, false},
  };
  for (const auto& c : cases) {
    auto statement = db.prepare(std::string("SELECT ") + c.expression);
    ASSERT_TRUE(statement);
    // step() gives true when a row is ready, and every SELECT here yields one.
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(c.reader(statement->row()), c.accepted) << c.reader_name << " of " << c.expression;
  }

  // A reader refusal inside query_one becomes a generic Storage error with code OTHER.
  auto failed = db.query_one("SELECT 5", {}, map_text);
  ASSERT_FALSE(failed);
  StoreError error = store_error_from_sqlite(failed.error());
  EXPECT_EQ(error.kind, StoreErrorKind::Storage);
  EXPECT_EQ(error.message, "local store error");
  EXPECT_EQ(sqlite_code(error), "OTHER");
}

TEST_F(SqliteLayer, ListReadFailsWholeOnOneBadRowAndKeepsOrder) {
  // Column v has no declared type, so each value keeps the storage class it was inserted with.
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(k INTEGER, v); INSERT INTO t VALUES (2,'b'),(1,'a'),(3,'c');"));
  auto all = db.query_all("SELECT v FROM t ORDER BY k", {}, map_text);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "b", "c"}));
  // An integer in v makes map_text fail on that row, and query_all then returns no list at all
  // instead of the three good rows.
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (4, 4)"));
  EXPECT_FALSE(db.query_all("SELECT v FROM t ORDER BY k", {}, map_text));
  // query_first reports no match as an empty optional. query_one below treats the same case as a
  // NoRow failure.
  auto none = db.query_first("SELECT v FROM t WHERE k = ?1", {std::int64_t{99}}, map_text);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto missing = db.query_one("SELECT v FROM t WHERE k = 99", {}, map_text);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause(), SqliteError::Cause::NoRow);
  EXPECT_EQ(sqlite_code(store_error_from_sqlite(missing.error())), "OTHER");
}

TEST_F(SqliteLayer, BindsEachKindByPositionAndChecksTheCount) {
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(a, b, c, d)"));
  const std::uint8_t raw[] = {0, 1, 2};
  // The string_view spans 5 bytes including the NUL, and length(CAST(a AS BLOB)) reads back 5. So
  // the text is bound by its length, not cut at the NUL.
  auto changed = db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)",
                            {std::string_view("te\0xt", 5), std::int64_t{-3}, blob(raw), Null{}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  auto types = db.query_one("SELECT typeof(a) || typeof(b) || typeof(c) || typeof(d) || length(CAST(a AS BLOB)) FROM t",
                            {}, map_text);
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, "textintegerblobnull5");

  // An empty byte string is still a BLOB, never NULL.
  ASSERT_TRUE(db.execute("UPDATE t SET c = ?1", {blob({})}));
  EXPECT_EQ(*db.query_one("SELECT typeof(c) FROM t", {}, map_text), "blob");

  // Too few or too many values: nothing runs.
  for (auto params : {std::vector<Param>{std::int64_t{1}}, std::vector<Param>(5, Param(std::int64_t{1}))}) {
    auto wrong = db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", std::span<const Param>(params));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().cause(), SqliteError::Cause::ParameterCount);
    EXPECT_EQ(sqlite_code(store_error_from_sqlite(wrong.error())), "OTHER");
  }
  // Still only the row from the first insert.
  EXPECT_EQ(*db.query_one("SELECT count(*) FROM t", {}, map_int64), 1);

  // Single-statement calls refuse a second statement and SQL with a NUL byte.
  auto two = db.execute("UPDATE t SET a = 1; DROP TABLE t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().cause(), SqliteError::Cause::MultipleStatements);
  // 23 bytes: SELECT 1, the NUL, then a second statement that must never run.
  auto nul = db.execute(std::string_view("SELECT 1\0; DROP TABLE t", 23));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().cause(), SqliteError::Cause::InteriorNul);
  // A trailing comment after the one statement does not count as a second statement.
  EXPECT_TRUE(db.execute("SELECT 1; -- trailing comment\n"));
  EXPECT_EQ(*db.query_one("SELECT count(*) FROM t", {}, map_int64), 1);
}

// Translation of real engine failures, by their full extended code.
TEST_F(SqliteLayer, EngineFailuresMapByExtendedCode) {
  ASSERT_TRUE(db.execute_batch(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE parent(id TEXT PRIMARY KEY NOT NULL);"
      "CREATE TABLE child(id TEXT PRIMARY KEY NOT NULL, p TEXT REFERENCES parent(id));"
      "CREATE TABLE frozen(v); INSERT INTO frozen VALUES (1);"
      "CREATE TRIGGER frozen_no_update BEFORE UPDATE ON frozen BEGIN SELECT RAISE(ABORT, 'frozen'); END;"
      "INSERT INTO parent VALUES ('p');"));
  struct Case {
    const char* sql;
    int code;
  };
  // All four are real failures whose extended codes are not in the named list below, so each maps
  // to OTHER. Three are constraint codes and one is plain SQLITE_ERROR.
  const Case cases[] = {
      {"INSERT INTO parent VALUES ('p')", SQLITE_CONSTRAINT_PRIMARYKEY},
      {"INSERT INTO child VALUES ('c', 'nobody')", SQLITE_CONSTRAINT_FOREIGNKEY},
      {"UPDATE frozen SET v = 2", SQLITE_CONSTRAINT_TRIGGER},
      {"INSERT INTO nowhere VALUES (1)", SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    auto failed = db.execute(c.sql);
    ASSERT_FALSE(failed) << c.sql;
    ASSERT_EQ(failed.error().code(), c.code) << c.sql;
    StoreError error = store_error_from_sqlite(failed.error());
    EXPECT_EQ(error.kind, StoreErrorKind::Storage) << c.sql;
    EXPECT_EQ(sqlite_code(error), "OTHER") << c.sql;
  }

  struct Named {
    int code;
    const char* name;
    StoreErrorKind kind;
  };
  // Only primary codes get a name. CORRUPT and NOTADB map to Integrity with their own message, and
  // the rest map to Storage. Extended codes fall to OTHER and Storage even when their primary code
  // is named, or is an integrity code.
  const Named named[] = {
      {SQLITE_PERM, "SQLITE_PERM", StoreErrorKind::Storage},
      {SQLITE_BUSY, "SQLITE_BUSY", StoreErrorKind::Storage},
      {SQLITE_LOCKED, "SQLITE_LOCKED", StoreErrorKind::Storage},
      {SQLITE_READONLY, "SQLITE_READONLY", StoreErrorKind::Storage},
      {SQLITE_IOERR, "SQLITE_IOERR", StoreErrorKind::Storage},
      {SQLITE_CORRUPT, "SQLITE_CORRUPT", StoreErrorKind::Integrity},
      {SQLITE_FULL, "SQLITE_FULL", StoreErrorKind::Storage},
      {SQLITE_CANTOPEN, "SQLITE_CANTOPEN", StoreErrorKind::Storage},
      {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT", StoreErrorKind::Storage},
      {SQLITE_AUTH, "SQLITE_AUTH", StoreErrorKind::Storage},
      {SQLITE_NOTADB, "SQLITE_NOTADB", StoreErrorKind::Integrity},
      {SQLITE_IOERR_SHORT_READ, "OTHER", StoreErrorKind::Storage},
      {SQLITE_CORRUPT_VTAB, "OTHER", StoreErrorKind::Storage},
      {SQLITE_BUSY_SNAPSHOT, "OTHER", StoreErrorKind::Storage},
  };
  for (const auto& n : named) {
    StoreError error = store_error_from_sqlite(SqliteError::engine(n.code));
    EXPECT_EQ(sqlite_code(error), n.name) << n.code;
    EXPECT_EQ(error.kind, n.kind) << n.code;
    EXPECT_EQ(error.message, n.kind == StoreErrorKind::Integrity ? "local store integrity error" : "local store error");
    EXPECT_EQ(detail_json(*error.detail), std::string("{\"sqlite_code\":\"") + n.name + "\"}");
  }
}

TEST_F(SqliteLayer, PlainBusyIsReportedByName) {
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v)"));
  // A second connection to the same file, with busy timeout 0 so it fails at once instead of
  // waiting for the lock.
  Connection other = plain_connection(dir.path() / "plain.db");
  sqlite3_busy_timeout(other.handle(), 0);
  // BEGIN IMMEDIATE takes the write lock and holds it until the ROLLBACK at the end.
  ASSERT_TRUE(db.execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  auto blocked = other.execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(sqlite_code(store_error_from_sqlite(blocked.error())), "SQLITE_BUSY");
  ASSERT_TRUE(db.execute_batch("ROLLBACK"));
}

TEST_F(SqliteLayer, WriteTransactionRollsBackOnEveryFailurePath) {
  ASSERT_TRUE(
      db.execute_batch("PRAGMA foreign_keys = ON;"
                       "CREATE TABLE parent(id TEXT PRIMARY KEY NOT NULL);"
                       "CREATE TABLE child(id TEXT PRIMARY KEY NOT NULL,"
                       "  p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  // Rows in both tables together; 0 means the failed transactions left nothing.
  auto count = [&] {
    return *db.query_one("SELECT (SELECT count(*) FROM parent) + (SELECT count(*) FROM child)", {}, map_int64);
  };

  // The body fails after a write.
  auto failed = with_write_transaction(db, [&]() -> std::expected<int, StoreError> {
    EXPECT_TRUE(db.execute("INSERT INTO parent VALUES ('a')"));
    return std::unexpected(repository_conflict("cas_conflict"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(detail_json(*failed.error().detail), R"({"kind":"cas_conflict"})");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(), 0);

  // COMMIT itself fails on a deferred foreign key: rolled back, the connection usable again.
  auto refused = with_write_transaction(db, [&]() -> std::expected<int, StoreError> {
    // The parent is missing, but the deferred key lets the insert itself succeed. The check
    // happens at COMMIT.
    auto inserted = db.execute("INSERT INTO child VALUES ('c', 'missing')");
    if (!inserted) return std::unexpected(store_error_from_sqlite(inserted.error()));
    return 1;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(sqlite_code(refused.error()), "OTHER");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(), 0);

  // The deferred reference may be satisfied later in the same transaction.
  auto ok = with_write_transaction(db, [&]() -> std::expected<int, StoreError> {
    // Inserting the child before its parent works because the deferred check runs only at COMMIT,
    // when 'late' exists. The count becomes 2.
    EXPECT_TRUE(db.execute("INSERT INTO child VALUES ('c', 'late')"));
    EXPECT_TRUE(db.execute("INSERT INTO parent VALUES ('late')"));
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(count(), 2);

  // A transaction object dropped without commit rolls back.
  {
    // The scope ends without a commit, so the row 'dropped' must not survive.
    auto transaction = Transaction::begin(db);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(db.execute("INSERT INTO parent VALUES ('dropped')"));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(), 2);
}

TEST(StoreErrors, ConstructorsAndPoolTranslation) {
  StoreError error = StoreError::make(StoreErrorKind::Validation, "revision command count is invalid");
  EXPECT_FALSE(error.detail);
  ErrorDetail first = kind_detail("x");
  first.row_count = 1;
  // with_detail attaches the detail. The next call replaces kind and row_count with to_version
  // alone.
  error = StoreError::with_detail(std::move(error), first);
  ErrorDetail second;
  second.to_version = 2;
  error = StoreError::with_detail(std::move(error), second);
  EXPECT_EQ(detail_json(*error.detail), R"({"to_version":2})");  // replaced, not merged

  EXPECT_EQ(migration_conflict("migration_binding_invalid").message, "spatial migration conflict");
  EXPECT_EQ(detail_json(*migration_conflict("migration_binding_invalid").detail),
            R"({"kind":"migration_binding_invalid"})");
  EXPECT_EQ(repository_conflict("cas_conflict").kind, StoreErrorKind::Conflict);

  struct Case {
    const char* description;
    const char* kind;
  };
  // pool_timeout needs "timed out" with one space, in any letter case, anywhere in the
  // description. A double space, another message or an empty one gives pool_error.
  const Case cases[] = {
      {"timed out waiting for connection", "pool_timeout"},
      {"Timed Out waiting: local store integrity error", "pool_timeout"},
      {"connection TIMED OUT", "pool_timeout"},
      {"timed  out", "pool_error"},
      {"unable to open database", "pool_error"},
      {"", "pool_error"},
  };
  for (const auto& c : cases) {
    StoreError pool = store_error_from_pool(PoolError{c.description});
    EXPECT_EQ(pool.kind, StoreErrorKind::Storage);
    EXPECT_EQ(pool.message, "local store pool error");
    EXPECT_EQ(detail_of(pool).pool_kind, c.kind) << c.description;
  }
}

// SQLite's large blocks (a blob read whole, a text grown past the keeping size by reallocation)
// are kept between calls: the bytes read and built through them stay exact, a block given back is
// found by the next large request, and growing from a small block into a kept one keeps what was
// written.
TEST_F(SqliteLayer, LargeValuesStayExactThroughKeptBlocks) {
  // 3 << 20 is 3,145,728 bytes.
  constexpr int BLOB_BYTES = 3 << 20;
  std::vector<std::uint8_t> blob(BLOB_BYTES);
  // Each byte depends on its index, so a shifted or stale block would not compare equal.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  ASSERT_TRUE(db.execute_batch("CREATE TABLE big(id INTEGER PRIMARY KEY, data BLOB)"));
  ASSERT_TRUE(db.execute("INSERT INTO big(id, data) VALUES (1, ?1)", {store::blob(blob)}));
  // Three rounds read the same blob. Each must be exact and leave at least one kept block, so
  // later rounds reuse blocks given back earlier.
  for (int round = 0; round < 3; ++round) {
    auto read = db.query_one("SELECT data FROM big WHERE id = 1", {}, [](const Row& row) { return row.bytes(0); });
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == blob) << "round " << round;
    EXPECT_GE(sqlite_kept_blocks(), 1u) << "round " << round;
  }
  // group_concat grows its text by reallocation, across the keeping size: 4 MiB of numbered pieces.
  std::string expected;
  // Each 1000-piece cycle is 2890 digits plus 1000 commas, 3890 bytes. 400 cycles give 1,556,000
  // bytes, less the final comma removed next.
  for (int i = 0; i < 400'000; ++i) expected += std::to_string(i % 1000) + ",";
  expected.pop_back();
  // The recursive CTE yields 0 to 399,999. group_concat puts separators only between pieces, which
  // matches expected after its pop_back.
  auto joined = db.query_one(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 400000) "
      "SELECT group_concat(i % 1000, ',') FROM n",
      {}, map_text);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, expected);
}

}  // namespace
}  // namespace vl::store::test
