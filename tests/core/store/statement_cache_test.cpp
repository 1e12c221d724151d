// The statements a connection keeps prepared: one per fixed text, reused, and handed back reset
// and cleared however a call ends, so that no call leaves a read open behind it or the next use of
// the same text starting in the middle of an old run.
#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_vfs.hpp"
#include "store_internals.hpp"

namespace vl::store::test {
namespace {

constexpr SqlText INSERT_ROW{"INSERT INTO t(k, v) VALUES (?1, ?2)"};
constexpr SqlText SELECT_VALUES{"SELECT v FROM t ORDER BY k"};
constexpr SqlText SELECT_VALUE{"SELECT v FROM t WHERE k = ?1"};
constexpr SqlText COUNT_ROWS{"SELECT count(*) FROM t"};
constexpr std::string_view MARKER = "marker-7d1f";

std::vector<sqlite3_stmt*> statements_of(const Connection& db) {
  std::vector<sqlite3_stmt*> all;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s)) {
    all.push_back(s);
  }
  return all;
}

// No statement of the connection is in the middle of a run, and none still holds a value bound
// for an earlier call.
void expect_all_at_rest(const Connection& db) {
  for (sqlite3_stmt* s : statements_of(db)) {
    EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
    char* expanded = sqlite3_expanded_sql(s);
    ASSERT_NE(expanded, nullptr);
    EXPECT_EQ(std::string(expanded).find(MARKER), std::string::npos) << expanded;
    sqlite3_free(expanded);
  }
}

// A checkpoint that must empty the log: it cannot while any connection still reads a snapshot.
std::int64_t truncate_log_from(const fs::path& file) {
  Connection other = plain_connection(file);
  sqlite3_busy_timeout(other.handle(), 0);
  return *other.query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, map_int64);
}

class StatementCache : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(db.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t(k INTEGER PRIMARY KEY, v);"));
    for (std::int64_t k = 1; k <= 5; ++k) {
      ASSERT_TRUE(db.execute(INSERT_ROW, {k, std::string_view("v" + std::to_string(k))}));
    }
  }
  std::vector<std::string> all_values() { return *db.query_all(SELECT_VALUES, {}, map_text); }

  TempDir dir;
  fs::path file = dir.path() / "cache.db";
  Connection db = plain_connection(file);
};

TEST_F(StatementCache, AFixedTextIsPreparedOnceAndRunAgain) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all_values().size(), 5u);
  EXPECT_EQ(*db.query_one(COUNT_ROWS, {}, map_int64), 5);
  // Any other text is prepared for its call and gone after it.
  EXPECT_EQ(*db.query_one("SELECT count(*) FROM t", {}, map_int64), 5);

  auto kept = statements_of(db);
  ASSERT_EQ(kept.size(), 3u);  // the insert, the ordered read and the count
  std::map<std::string, int> runs;
  for (sqlite3_stmt* s : kept) runs[sqlite3_sql(s)] = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
  EXPECT_EQ(runs, (std::map<std::string, int>{{std::string(INSERT_ROW.view()), 5},
                                              {std::string(SELECT_VALUES.view()), 3},
                                              {std::string(COUNT_ROWS.view()), 1}}));
  expect_all_at_rest(db);
}

// Each way a call can end: afterwards nothing is left running (a second connection can empty the
// log) or bound, and the next use of the same text reads from its first row.
TEST_F(StatementCache, EveryWayOutLeavesTheStatementAtRest) {
  const auto fail_on_second = [](const Row& row) -> SqlResult<std::string> {
    auto value = row.text(0);
    if (value && *value == "v2") return std::unexpected(SqliteError::access(SqliteError::Cause::Mapping));
    return value;
  };
  struct Case {
    const char* name;
    std::function<bool()> call;  // answers whether the call succeeded
    bool succeeds;
  };
  const Case cases[] = {
      {"first row only", [&] { return db.query_first(SELECT_VALUES, {}, map_text).has_value(); }, true},
      {"mapper refuses a later row", [&] { return db.query_all(SELECT_VALUES, {}, fail_on_second).has_value(); },
       false},
      {"mapper refuses the first row", [&] { return db.query_one(COUNT_ROWS, {}, map_text).has_value(); }, false},
      {"constraint",
       [&] {
         return db.execute(INSERT_ROW, {std::int64_t{1}, MARKER}).has_value();
       },
       false},
      {"too few values", [&] { return db.execute(INSERT_ROW, {MARKER}).has_value(); }, false},
      {"value of no row", [&] { return db.query_one(SELECT_VALUE, {MARKER}, map_text).has_value(); }, false},
      {"same text nested in its own read",
       [&] {
         std::vector<std::string> inner;
         auto outer = db.query_all(SELECT_VALUES, {}, [&](const Row& row) {
           // The outer read still holds the kept statement; this one is made for the moment.
           auto again = db.query_all(SELECT_VALUES, {}, map_text);
           if (again) inner.push_back(std::to_string(again->size()));
           return row.text(0);
         });
         return outer && outer->size() == 5 && inner == std::vector<std::string>(5, "5");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.succeeds);
    expect_all_at_rest(db);
    EXPECT_EQ(truncate_log_from(file), 0) << "a read was left open";
    EXPECT_EQ(all_values(), (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5"}));
  }
}

TEST_F(StatementCache, ABusyWriteIsRetriedCleanByTheSameStatement) {
  Connection other = plain_connection(file);
  sqlite3_busy_timeout(db.handle(), 0);
  ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE; INSERT INTO t(k, v) VALUES (100, 'other');"));
  auto blocked = db.execute(INSERT_ROW, {std::int64_t{6}, MARKER});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), SQLITE_BUSY);
  expect_all_at_rest(db);
  ASSERT_TRUE(other.execute_batch("COMMIT"));
  ASSERT_TRUE(db.execute(INSERT_ROW, {std::int64_t{6}, std::string_view("v6")}));
  EXPECT_EQ(*db.query_one(COUNT_ROWS, {}, map_int64), 7);
  expect_all_at_rest(db);
}

TEST_F(StatementCache, ClosingFinalisesTheKeptStatementsFirst) {
  // Moved connections keep their statements; the last close then checkpoints and removes the log,
  // which SQLite defers while any statement of the connection is still alive.
  Connection moved = std::move(db);
  ASSERT_EQ(moved.query_all(SELECT_VALUES, {}, map_text)->size(), 5u);
  ASSERT_TRUE(fs::exists(dir.path() / "cache.db-wal"));
  moved.close();
  EXPECT_FALSE(fs::exists(dir.path() / "cache.db-wal"));
  EXPECT_FALSE(fs::exists(dir.path() / "cache.db-shm"));
}

// I/O failures at every point of a write and of a long read: each is an error or a success,
// never a statement left running, and the next use of the same statements works.
TEST(StatementCacheFaults, InjectedFailuresLeaveTheStatementsUsable) {
  TempDir dir;
  const fs::path file = dir.path() / "faults.db";
  FaultVfs& vfs = FaultVfs::instance();
  auto opened = Connection::open(file.string(), WRITER_OPEN_FLAGS, FaultVfs::NAME);
  ASSERT_TRUE(opened);
  Connection db = std::move(*opened);
  ASSERT_TRUE(
      db.execute_batch("PRAGMA journal_mode = WAL; PRAGMA cache_size = 8; CREATE TABLE t(k INTEGER PRIMARY KEY, v);"));
  const std::string wide(3000, 'w');  // about a page a row
  std::int64_t rows = 0;
  const auto insert_batch = [&](std::int64_t first) {
    return with_write_transaction(db, [&]() -> std::expected<void, StoreError> {
      for (std::int64_t k = first; k < first + 20; ++k) {
        auto inserted = db.execute(INSERT_ROW, {k, std::string_view(wide)});
        if (!inserted) return std::unexpected(store_error_from_sqlite(inserted.error()));
      }
      return {};
    });
  };
  ASSERT_TRUE(insert_batch(1));
  rows = 20;

  const FaultPlan plans[] = {
      {FaultOp::Write, 0, FaultAction::Full, FAULT_ALL_FILES, /*sticky=*/true},
      {FaultOp::Read, 0, FaultAction::IoErr, FAULT_ALL_FILES, false},
  };
  for (const FaultPlan& kind : plans) {
    int failed = 0;
    for (std::uint64_t n = 1; n < 200; ++n) {
      SCOPED_TRACE((kind.op == FaultOp::Write ? "write " : "read ") + std::to_string(n));
      FaultPlan plan = kind;
      plan.nth = n;
      vfs.arm(plan);
      bool ok = false;
      if (kind.op == FaultOp::Write) {
        ok = insert_batch(rows + 1).has_value();
      } else {
        // A small cache: the read goes to the files for most of its rows.
        auto read = db.query_all(SELECT_VALUES, {}, map_text);
        ok = read && static_cast<std::int64_t>(read->size()) == rows;
      }
      const bool injected = vfs.injected() > 0;
      vfs.disarm();
      if (ok && kind.op == FaultOp::Write) rows += 20;
      if (!ok) {
        ++failed;
        EXPECT_TRUE(injected);
      }
      EXPECT_FALSE(db.in_transaction());
      expect_all_at_rest(db);
      auto all = db.query_all(SELECT_VALUES, {}, map_text);
      ASSERT_TRUE(all);
      EXPECT_EQ(static_cast<std::int64_t>(all->size()), rows);
      EXPECT_EQ(*db.query_one(COUNT_ROWS, {}, map_int64), rows);
      if (!injected) break;
    }
    EXPECT_GT(failed, 0);
  }
  EXPECT_EQ(*db.query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, map_int64), 0);
}

// SQLite keeps no memory statistics in this process: they would take a global lock on every
// allocation of every connection.
TEST(SqliteConfiguration, MemoryStatisticsAreOff) {
  TempDir dir;
  Connection db = plain_connection(dir.path() / "m.db");
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v); INSERT INTO t VALUES (randomblob(100000));"));
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

}  // namespace
}  // namespace vl::store::test
