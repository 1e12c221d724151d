// The store after a crash or a full disk: the verification sees the database with its log, a log
// that does not belong to its database is refused before SQLite can drop it, and the store ends
// with its log checkpointed into the database file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "checkpointer.hpp"
#include "fault_vfs.hpp"
#include "store_internals.hpp"
#include "vl/crypto/digest.hpp"
#include "wal_check.hpp"

namespace vl::store::test {
namespace {

constexpr int ROWS = 120;

std::string digest_of(const fs::path& file) {
  if (!fs::exists(file)) return "absent";
  auto digest = crypto::sha256(read_file(file));
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string wal_of(const fs::path& db) { return db.string() + "-wal"; }
std::string shm_of(const fs::path& db) { return db.string() + "-shm"; }

StoreOpenOptions through_fault_vfs() {
  FaultVfs::instance();
  return StoreOpenOptions{FaultVfs::NAME, false};
}

PoolSettings small_pool() {
  PoolSettings settings;
  settings.max_size = 2;
  return settings;
}

// One row per transaction, each answered before the next: what an acknowledged write is.
void insert_rows(LocalStore& store, int from, int to) {
  auto writer = store.lock_writer();
  ASSERT_TRUE(writer->execute_batch("CREATE TABLE IF NOT EXISTS probe (id INTEGER PRIMARY KEY, body BLOB NOT NULL)"));
  for (int i = from; i < to; ++i) {
    std::vector<std::uint8_t> body(1500, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(writer->execute("INSERT INTO probe (id, body) VALUES (?1, ?2)", {std::int64_t{i}, blob(body)}));
  }
}

std::int64_t row_count(LocalStore& store) {
  auto writer = store.lock_writer();
  return writer->query_one("SELECT count(*) FROM probe", {}, map_int64).value();
}

// The files of a store that is still open, copied as a kill would leave them: the log holds every
// committed frame, the index names them, nothing was checkpointed since the last open.
struct Snapshot {
  std::string main, wal, shm;
};
Snapshot snapshot_while_open(const fs::path& db) {
  return Snapshot{read_file(db), read_file(wal_of(db)), read_file(shm_of(db))};
}
void restore(const fs::path& db, const Snapshot& snap, bool with_shm = true) {
  write_bytes(db, snap.main);
  write_bytes(wal_of(db), snap.wal);
  fs::remove(shm_of(db));
  if (with_shm) write_bytes(shm_of(db), snap.shm);
}

// A store whose log holds ROWS committed rows not yet in the database file, as after a kill.
class AfterKill : public ::testing::Test {
protected:
  void SetUp() override {
    db = dir.path() / "store.db";
    auto store = LocalStore::open(db.string(), key_of(1), small_pool());
    ASSERT_TRUE(store);
    // The schema goes into the database file first, as the repository's first open leaves it.
    ASSERT_TRUE((*store)->checkpoint());
    insert_rows(**store, 0, ROWS);
    snap = snapshot_while_open(db);
    ASSERT_GT(snap.wal.size(), 32u * 4096u) << "the rows must still be in the log";
    (*store)->close();
    restore(db, snap);
  }

  TempDir dir;
  fs::path db;
  Snapshot snap;
};

// A commit that fills the log is answered once it is in the log: SQLite would copy the log into
// the database inside that commit. The store's own thread copies it behind the commit, in its turn
// at the writer lock, and a close right after such a commit waits for nothing to be lost.
TEST(StoreCheckpoint, TheLogIsCopiedBehindTheCommitThatFilledIt) {
  TempDir dir;
  fs::path db = dir.path() / "store.db";
  auto store = LocalStore::open(db.string(), key_of(5), small_pool());
  ASSERT_TRUE(store);
  insert_rows(**store, 0, 1);
  ASSERT_TRUE((*store)->checkpoint());
  const auto before = fs::file_size(db);
  // More pages than the log holds before it is copied.
  const std::vector<std::uint8_t> body(6u << 20, 0x5A);
  {
    auto writer = (*store)->lock_writer();
    ASSERT_TRUE(writer->execute("INSERT INTO probe (id, body) VALUES (?1, ?2)", {std::int64_t{1}, blob(body)}));
    EXPECT_EQ(fs::file_size(db), before) << "the commit copied the log itself";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::file_size(db) < before + body.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(fs::file_size(db), before + body.size()) << "nothing copied the log behind the commit";

  // Another one, closed at once: the copy under way (or still to come) is no loss.
  {
    auto writer = (*store)->lock_writer();
    ASSERT_TRUE(writer->execute("INSERT INTO probe (id, body) VALUES (?1, ?2)", {std::int64_t{2}, blob(body)}));
  }
  ASSERT_TRUE((*store)->close());
  store->reset();
  auto reopened = LocalStore::open(db.string(), key_of(5), small_pool());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->check_integrity());
  auto writer = (*reopened)->lock_writer();
  EXPECT_EQ(
      writer->query_one("SELECT count(*) FROM probe WHERE length(body) = ?1", {std::int64_t(body.size())}, map_int64)
          .value(),
      2);
}

// The copy behind a commit meets a full disk: the commit was answered and stays readable, the log
// keeps its frames, and once there is room again the close copies them and nothing is lost.
TEST(StoreCheckpoint, ACopyBehindACommitThatMeetsAFullDiskLosesNothing) {
  TempDir dir;
  fs::path db = dir.path() / "store.db";
  auto store = LocalStore::open(db.string(), key_of(6), small_pool(), through_fault_vfs());
  ASSERT_TRUE(store);
  insert_rows(**store, 0, 1);
  ASSERT_TRUE((*store)->checkpoint());
  const std::vector<std::uint8_t> body(6u << 20, 0xA7);
  FaultVfs::instance().arm({FaultOp::Write, 1, FaultAction::Full, FAULT_MAIN_DB, /*sticky=*/true});
  {
    auto writer = (*store)->lock_writer();
    ASSERT_TRUE(writer->execute("INSERT INTO probe (id, body) VALUES (?1, ?2)", {std::int64_t{1}, blob(body)}));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (FaultVfs::instance().injected() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(FaultVfs::instance().injected(), 1u) << "the copy behind the commit never wrote the database";
  {
    auto writer = (*store)->lock_writer();
    EXPECT_EQ(writer->query_one("SELECT length(body) FROM probe WHERE id = 1", {}, map_int64).value(),
              static_cast<std::int64_t>(body.size()));
  }
  FaultVfs::instance().disarm();
  ASSERT_TRUE((*store)->close()) << "with room again, the close copies the log";
  store->reset();
  auto reopened = LocalStore::open(db.string(), key_of(6), small_pool());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->check_integrity());
  EXPECT_EQ(row_count(**reopened), 2);
}

// Writers that commit back to back, as pages putting artifacts do: every copy behind them sees
// commits land while it runs, yet the log starts over again and again, so that neither the log nor
// its file grows past a few times the length at which its tail is copied, and nothing is lost.
TEST(StoreCheckpoint, UnderASteadyStreamOfCommitsTheLogStartsOverAndStaysBounded) {
  TempDir dir;
  fs::path db = dir.path() / "store.db";
  const fs::path wal = wal_of(db);
  auto store = LocalStore::open(db.string(), key_of(8), small_pool());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->lock_writer()->execute_batch("CREATE TABLE probe (id INTEGER PRIMARY KEY, body BLOB)"));

  // A dozen frames a commit; eight times the restart length in all, which a log that never started
  // over would pass the bound with.
  constexpr std::size_t BODY_BYTES = 48 * 1024;
  constexpr std::uintmax_t FRAME_BYTES = 4096 + 24;
  constexpr std::uintmax_t BOUND_BYTES = 3 * LOG_RESTART_FRAMES * FRAME_BYTES;
  constexpr int WRITERS = 3;
  constexpr std::int64_t COMMITS = 8 * LOG_RESTART_FRAMES * FRAME_BYTES / BODY_BYTES;
  std::atomic<std::int64_t> next_id{0};
  std::atomic<bool> done{false};
  std::uintmax_t largest = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      std::error_code error;
      const auto size = fs::file_size(wal, error);
      if (!error) largest = std::max(largest, size);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      const std::vector<std::uint8_t> body(BODY_BYTES, static_cast<std::uint8_t>(w + 1));
      for (std::int64_t id; (id = next_id.fetch_add(1)) < COMMITS;) {
        auto writer = (*store)->lock_writer();
        if (!writer->execute("INSERT INTO probe (id, body) VALUES (?1, ?2)", {id, blob(body)})) failures.fetch_add(1);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  watcher.join();
  ASSERT_EQ(failures.load(), 0);
  std::printf("largest log file: %ju frames\n", largest / FRAME_BYTES);

  EXPECT_LE(largest, BOUND_BYTES) << "the log grew to " << largest / FRAME_BYTES << " frames under "
                                  << COMMITS * BODY_BYTES / FRAME_BYTES << " committed";
  EXPECT_LE(fs::file_size(wal), BOUND_BYTES);

  // A reader's snapshot holds the copies back and the log grows past the bound while it lasts; once
  // the log has started over behind it, its file gives the room back.
  std::int64_t id = COMMITS;
  const std::vector<std::uint8_t> body(BODY_BYTES, 0x77);
  const auto commit = [&] {
    auto writer = (*store)->lock_writer();
    return writer->execute("INSERT INTO probe (id, body) VALUES (?1, ?2)", {id++, blob(body)}).has_value();
  };
  {
    auto reader = (*store)->pool().get();
    ASSERT_TRUE(reader);
    ASSERT_TRUE((*reader)->execute_batch("BEGIN; SELECT count(*) FROM probe;"));
    while (fs::file_size(wal) <= BOUND_BYTES + LOG_FILE_KEPT_BYTES) ASSERT_TRUE(commit());
    ASSERT_TRUE((*reader)->execute_batch("COMMIT"));
  }
  for (std::int64_t more = 0; fs::file_size(wal) > BOUND_BYTES && more < COMMITS; ++more) ASSERT_TRUE(commit());
  EXPECT_LE(fs::file_size(wal), BOUND_BYTES) << "the log's file kept what it once held";

  ASSERT_TRUE((*store)->close());
  store->reset();
  auto reopened = LocalStore::open(db.string(), key_of(8), small_pool());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->check_integrity());
  EXPECT_EQ(row_count(**reopened), id);
}

TEST_F(AfterKill, InterruptedCheckpointVerifiesWithItsLogAndLosesNothing) {
  {
    // A checkpoint that fills the disk after its third page leaves a database file half written.
    auto store = LocalStore::open(db.string(), key_of(1), small_pool(), through_fault_vfs());
    ASSERT_TRUE(store);
    FaultVfs::instance().arm({FaultOp::Write, 3, FaultAction::Full, FAULT_MAIN_DB, /*sticky=*/true});
    auto checkpointed = (*store)->checkpoint();
    auto closed = (*store)->close();
    FaultVfs::instance().disarm();
    ASSERT_FALSE(checkpointed);
    EXPECT_EQ(sqlite_code(checkpointed.error()), "SQLITE_FULL");
    EXPECT_FALSE(closed) << "a close whose checkpoint fails says so";
    ASSERT_GE(FaultVfs::instance().injected(), 1u);
  }
  ASSERT_NE(read_file(db), snap.main) << "the checkpoint wrote part of the database file";

  // The database file alone, as an immutable reader sees it, is no longer consistent...
  {
    auto immutable = Connection::open(verification_uri(fs::canonical(db).string(), true), VERIFY_OPEN_FLAGS);
    ASSERT_TRUE(immutable);
    crypto::SecretBytes hex = encode_key_hex(key_of(1).span());
    bool whole = false;
    if (apply_store_key(*immutable, hex.view())) {
      auto verdict = immutable->query_one("PRAGMA integrity_check", {}, map_text);
      whole = verdict && *verdict == "ok";
    }
    EXPECT_FALSE(whole) << "the fixture must reproduce the half-written file";
  }
  // ...while the verification reads it with its log and writes neither.
  const std::string main_before = digest_of(db);
  const std::string wal_before = digest_of(wal_of(db));
  EXPECT_FALSE(verify_store_readonly(db.string(), key_of(9))) << "another key";
  EXPECT_EQ(digest_of(db), main_before);
  EXPECT_EQ(digest_of(wal_of(db)), wal_before);
  ASSERT_TRUE(verify_store_readonly(db.string(), key_of(1)));
  EXPECT_EQ(digest_of(db), main_before);
  EXPECT_EQ(digest_of(wal_of(db)), wal_before);

  auto store = LocalStore::open(db.string(), key_of(1), small_pool());
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->check_integrity());
  EXPECT_EQ(row_count(**store), ROWS);
}

TEST_F(AfterKill, VerificationWorksWhateverTheIndexHolds) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"index as the killed process left it", [] {}},
      {"no index", [&] { fs::remove(shm_of(db)); }},
      {"index of no length", [&] { write_bytes(shm_of(db), ""); }},
      {"index of random bytes", [&] { write_bytes(shm_of(db), std::string(32768, '\x5a')); }},
      {"index that the last opener truncated", [&] { write_bytes(shm_of(db), "abc"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore(db, snap);
    c.prepare();
    const std::string main_before = digest_of(db);
    const std::string wal_before = digest_of(wal_of(db));
    ASSERT_TRUE(verify_store_readonly(db.string(), key_of(1)));
    EXPECT_EQ(digest_of(db), main_before);
    EXPECT_EQ(digest_of(wal_of(db)), wal_before);
    auto store = LocalStore::open(db.string(), key_of(1), small_pool());
    ASSERT_TRUE(store);
    EXPECT_EQ(row_count(**store), ROWS) << "the writer recovers every committed row";
    EXPECT_TRUE((*store)->close());
    EXPECT_TRUE(!fs::exists(wal_of(db)) || fs::file_size(wal_of(db)) == 0) << "closing empties the log";
  }
}

// Byte surgery on the log. Frame n (1-based) starts after the 32-byte header.
std::size_t frame_offset(std::size_t n) { return 32 + (n - 1) * (24 + 4096); }

TEST_F(AfterKill, LogsThatDoNotBelongAreRefusedBeforeSQLiteSeesThem) {
  struct Case {
    const char* name;
    bool refused;
    bool with_shm;
    std::function<void(std::string& wal)> damage;
  };
  auto flip = [](std::size_t at) { return [at](std::string& wal) { wal[at] = static_cast<char>(wal[at] ^ 0x40); }; };
  const Case cases[] = {
      {"intact, with its index", false, true, [](std::string&) {}},
      {"intact, without index", false, false, [](std::string&) {}},
      {"a torn frame after the last", false, true, [](std::string& wal) { wal += std::string(1000, '\x11'); }},
      {"an empty frame after the last", false, false, [](std::string& wal) { wal += std::string(24 + 4096, '\0'); }},
      {"header byte", true, true, flip(9)},
      {"header byte, without index", true, false, flip(20)},
      {"shorter than its header", true, false, [](std::string& wal) { wal.resize(20); }},
      {"first frame", true, true, flip(frame_offset(1) + 24 + 100)},
      {"first frame, without index", true, false, flip(frame_offset(1) + 24 + 100)},
      {"a middle frame, without index", true, false, flip(frame_offset(20) + 24 + 7)},
      {"the last frame cut off", true, true, [](std::string& wal) { wal.resize(wal.size() - 100); }},
      {"random bytes", true, true,
       [](std::string& wal) {
         for (std::size_t i = 0; i < wal.size(); ++i) wal[i] = static_cast<char>((i * 2654435761u) >> 13);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore(db, snap, c.with_shm);
    std::string wal = snap.wal;
    c.damage(wal);
    write_bytes(wal_of(db), wal);
    const std::string hashes = digest_of(db) + digest_of(wal_of(db)) + digest_of(shm_of(db));
    auto verified = verify_store_readonly(db.string(), key_of(1));
    EXPECT_EQ(!verified, c.refused) << inspect_wal(db.string()).refusal;
    if (!verified) {
      EXPECT_EQ(verified.error().kind, StoreErrorKind::Integrity);
      EXPECT_EQ(digest_of(db) + digest_of(wal_of(db)) + digest_of(shm_of(db)), hashes) << "nothing touched";
    }
  }

  // The index names frames of a log that is gone: the log was removed, not checkpointed.
  restore(db, snap);
  fs::remove(wal_of(db));
  EXPECT_FALSE(verify_store_readonly(db.string(), key_of(1)));
  // A database of no pages beside its log: SQLite would delete the log.
  restore(db, snap);
  write_bytes(db, "");
  EXPECT_FALSE(verify_store_readonly(db.string(), key_of(1)));
  EXPECT_EQ(read_file(wal_of(db)), snap.wal);
}

TEST(StoreClose, CheckpointsTheLogIntoTheDatabaseFile) {
  TempDir dir;
  fs::path db = dir.path() / "store.db";
  auto store = LocalStore::open(db.string(), key_of(4), small_pool());
  ASSERT_TRUE(store);
  insert_rows(**store, 0, 40);
  ASSERT_GT(fs::file_size(wal_of(db)), 0u);
  ASSERT_TRUE((*store)->close());
  EXPECT_FALSE(fs::exists(wal_of(db)) && fs::file_size(wal_of(db)) > 0) << "the log is empty or gone";
  store->reset();

  // Everything is in the database file alone.
  auto immutable = Connection::open(verification_uri(fs::canonical(db).string(), true), VERIFY_OPEN_FLAGS);
  ASSERT_TRUE(immutable);
  crypto::SecretBytes hex = encode_key_hex(key_of(4).span());
  ASSERT_TRUE(apply_store_key(*immutable, hex.view()));
  EXPECT_EQ(immutable->query_one("SELECT count(*) FROM probe", {}, map_int64).value(), 40);
  EXPECT_EQ(immutable->query_one("PRAGMA integrity_check", {}, map_text).value(), "ok");
}

TEST(StoreOpenGuards, AnEmptySchemaIsRefusedWhenOneIsRequired) {
  TempDir dir;
  fs::path db = dir.path() / "store.db";
  {
    // A keyed database with no schema at all.
    auto writer = Connection::open(db.string(), WRITER_OPEN_FLAGS);
    ASSERT_TRUE(writer);
    crypto::SecretBytes hex = encode_key_hex(key_of(5).span());
    ASSERT_TRUE(bringup_with_secret_hex(*writer, hex.view(), ConnectionRole::Writer));
    ASSERT_TRUE(writer->execute_batch("CREATE TABLE unrelated (x)"));
  }
  auto refused = LocalStore::open(db.string(), key_of(5), small_pool(), StoreOpenOptions{{}, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Integrity);
  EXPECT_EQ(refused.error().detail_kind(), "schema_missing");
  EXPECT_TRUE(LocalStore::open(db.string(), key_of(5), small_pool())) << "without the requirement it migrates";
}

}  // namespace
}  // namespace vl::store::test
