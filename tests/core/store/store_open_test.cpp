// Opening the encrypted store: keying, the files it leaves, read-only verification, integrity
// checks, the pool and the writer lock.
#include <sqlite3.h>
#include "vl/json/writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "store_internals.hpp"

namespace vl::store::test {
namespace {

std::vector<std::string> names_of(Connection& db, const char* type) {
  return *db.query_all("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name",
                       {std::string_view(type)}, map_text);
}

using vl::test::mode_of;

// Runs `body` with stderr sent to a file and answers what was written there.
template <class F>
std::string capture_stderr(const fs::path& into, F&& body) {
  std::fflush(stderr);
  int saved = ::dup(2);
  int sink = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(sink, 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(sink);
  return read_file(into);
}

std::shared_ptr<LocalStore> open_ok(const fs::path& file, std::uint8_t seed, std::uint32_t pool_size = 2) {
  auto store = LocalStore::open(file.string(), key_of(seed), pool_size);
  if (!store)
    ADD_FAILURE() << store.error().message << " " << (store.error().detail ? detail_json(*store.error().detail) : "");
  return store ? *store : nullptr;
}

TEST(StoreOpen, FreshOpenBuildsTheWholeSchemaEncryptedAndPrivate) {
  ::umask(022);  // a permissive mask: the store's files must still come out private
  TempDir dir;
  fs::path file = dir.path() / "spatial" / "zizav-ivevi.db";
  auto store = open_ok(file, 1, REPOSITORY_POOL_SIZE);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->pool().wait_until_full(std::chrono::seconds(20)));
  EXPECT_EQ(store->pool().open_connections(), 8u);
  EXPECT_EQ(store->path(), file.string());

  {
    auto writer = store->lock_writer();
    Connection& db = writer.connection();
    EXPECT_EQ(names_of(db, "table"), (std::vector<std::string>{"ai_messages_local",
                                                               "astrology_charts_cache",
                                                               "astrology_profile_local",
                                                               "attachments_local",
                                                               "audit_log_local",
                                                               "conflict_queue",
                                                               "dead_letter_queue",
                                                               "journal_entries_local",
                                                               "meditation_logs_local",
                                                               "mood_entries_local",
                                                               "notification_cache",
                                                               "schema_version",
                                                               "spatial_analyses",
                                                               "spatial_artifacts",
                                                               "spatial_commands",
                                                               "spatial_migration_backups",
                                                               "spatial_migration_items",
                                                               "spatial_migration_runs",
                                                               "spatial_project_key_envelopes",
                                                               "spatial_project_key_rotations",
                                                               "spatial_revisions",
                                                               "sync_state",
                                                               "telemetry_consent_log",
                                                               "write_ahead_queue",
                                                               "zizav_ivevi_projects"}));
    EXPECT_EQ(names_of(db, "index"), (std::vector<std::string>{"idx_ai_conversation",
                                                               "idx_attachments_upload_state",
                                                               "idx_audit_unexported",
                                                               "idx_chart_user",
                                                               "idx_conflict_unresolved",
                                                               "idx_consent_unexported",
                                                               "idx_dlq_user_unack",
                                                               "idx_journal_sync_state",
                                                               "idx_journal_user_updated",
                                                               "idx_meditation_user_created",
                                                               "idx_mood_sync_state",
                                                               "idx_mood_user_created",
                                                               "idx_notif_unread",
                                                               "idx_waq_due",
                                                               "idx_waq_target",
                                                               "spatial_analyses_project_revision_owner_idx",
                                                               "spatial_artifacts_project_revision_owner_idx",
                                                               "spatial_commands_project_revision_idx",
                                                               "spatial_project_key_current_key",
                                                               "spatial_revisions_project_created_idx",
                                                               "uq_waq_user_seq",
                                                               "zizav_ivevi_projects_organization_updated_idx",
                                                               "zizav_ivevi_projects_owner_updated_idx"}));
    EXPECT_EQ(names_of(db, "trigger"),
              (std::vector<std::string>{"spatial_commands_reject_update", "spatial_revisions_reject_update"}));
    EXPECT_EQ(*db.query_all("SELECT version FROM schema_version ORDER BY version", {}, map_int64),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(*db.query_one("PRAGMA journal_mode", {}, map_text), "wal");
    EXPECT_EQ(*db.query_one("PRAGMA foreign_keys", {}, map_int64), 1);
    EXPECT_EQ(*db.query_one("PRAGMA secure_delete", {}, map_int64), 1);
    EXPECT_EQ(*db.query_one("PRAGMA synchronous", {}, map_int64), 1);  // NORMAL
    EXPECT_EQ(*db.query_one("PRAGMA cipher_page_size", {}, map_text), "4096");
    // Every table of the first schema stays empty.
    EXPECT_EQ(*db.query_one("SELECT count(*) FROM journal_entries_local", {}, map_int64), 0);
  }
  EXPECT_TRUE(fs::exists(file.string() + "-wal"));
  EXPECT_TRUE(fs::exists(file.string() + "-shm"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
  }
  store.reset();

  // Released: the last connection folded the log away, and the file is ciphertext throughout.
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  std::string bytes = read_file(file);
  ASSERT_GE(bytes.size(), 4096u);
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("zizav_ivevi_projects"), std::string::npos);
  EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);

  // Reopening applies nothing more.
  store = open_ok(file, 1);
  ASSERT_TRUE(store);
  auto writer = store->lock_writer();
  auto outcome = run_migrations(writer.connection());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->applied.empty());
  EXPECT_EQ(outcome->from_version, 2u);
  EXPECT_EQ(outcome->to_version, 2u);
}

TEST(StoreOpen, WrongKeyIsAnIntegrityErrorAndPrintsNothing) {
  TempDir dir;
  fs::path file = dir.path() / "store.db";
  ASSERT_TRUE(open_ok(file, 1));

  std::expected<void, StoreError> verified;
  std::expected<std::shared_ptr<LocalStore>, StoreError> opened;
  std::string printed = capture_stderr(dir.path() / "stderr.txt", [&] {
    verified = verify_store_readonly(file.string(), key_of(2));
    opened = LocalStore::open(file.string(), key_of(2), 2);
  });
  EXPECT_EQ(printed, "");
  for (const StoreError& error : {verified.error(), opened.error()}) {
    EXPECT_EQ(error.kind, StoreErrorKind::Integrity);
    EXPECT_EQ(error.message, "local store integrity error");
    EXPECT_EQ(detail_json(*error.detail), R"({"sqlite_code":"SQLITE_NOTADB"})");
  }
  // The right key still opens it: the failed attempt changed nothing.
  EXPECT_TRUE(open_ok(file, 1));
}

TEST(StoreOpen, ReadOnlyVerificationTouchesNothingOnDisk) {
  TempDir dir;
  fs::path folder = dir.path() / "with space #1";
  fs::path file = folder / "store.db";
  ASSERT_TRUE(open_ok(file, 3));
  ASSERT_FALSE(fs::exists(file.string() + "-wal"));
  std::string before = read_file(file);

  EXPECT_TRUE(verify_store_readonly(file.string(), key_of(3)));
  EXPECT_FALSE(verify_store_readonly(file.string(), key_of(4)));
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  EXPECT_FALSE(fs::exists(file.string() + "-shm"));
  EXPECT_EQ(read_file(file), before);

  // What is not a regular file at the path itself fails without detail; a link to a good
  // database included.
  fs::create_symlink(file, dir.path() / "link.db");
  fs::create_directory(dir.path() / "folder.db");
  for (const fs::path& bad : {dir.path() / "link.db", dir.path() / "folder.db", dir.path() / "missing.db"}) {
    auto failed = verify_store_readonly(bad.string(), key_of(3));
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().kind, StoreErrorKind::Integrity);
    EXPECT_EQ(failed.error().message, "local store integrity error");
    EXPECT_FALSE(failed.error().detail) << bad;
  }
  // A file that is no database at all.
  { std::ofstream(dir.path() / "junk.db") << std::string(8192, 'j'); }
  auto junk = verify_store_readonly((dir.path() / "junk.db").string(), key_of(3));
  ASSERT_FALSE(junk);
  EXPECT_EQ(sqlite_code(junk.error()), "SQLITE_NOTADB");
}

TEST(StoreOpen, VerificationUriEscapesEveryComponent) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/a/b.db", "file:///a/b.db"},
      {"/x y/z.db", "file:///x%20y/z.db"},
      {"/q?#%/\"<>\\`{}", "file:///q%3F%23%25/%22%3C%3E%5C%60%7B%7D"},
      {"/\xc3\xa9\x7f/\x01", "file:///%C3%A9%7F/%01"},
      {"/", "file:///"},
      {"relative/x.db", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verification_uri(c.path, false), c.uri) << c.path;
    EXPECT_EQ(verification_uri(c.path, true), *c.uri ? std::string(c.uri) + "?immutable=1" : "") << c.path;
  }
}

TEST(StoreOpen, WriterRefusesAFinalSymbolicLinkAndCreatesMissingFolders) {
  TempDir dir;
  fs::path real = dir.path() / "real.db";
  ASSERT_TRUE(open_ok(real, 5));
  std::string before = read_file(real);
  fs::create_symlink(real, dir.path() / "link.db");
  auto linked = LocalStore::open((dir.path() / "link.db").string(), key_of(5), 1);
  ASSERT_FALSE(linked);
  EXPECT_EQ(sqlite_code(linked.error()), "SQLITE_CANTOPEN");
  EXPECT_EQ(read_file(real), before);

  // A dangling link is not followed to create its target either.
  fs::create_symlink(dir.path() / "target.db", dir.path() / "dangling.db");
  EXPECT_FALSE(LocalStore::open((dir.path() / "dangling.db").string(), key_of(5), 1));
  EXPECT_FALSE(fs::exists(dir.path() / "target.db"));

  // A link in a folder above the file is an ordinary path.
  fs::create_directory_symlink(dir.path(), dir.path() / "via");
  EXPECT_TRUE(open_ok(dir.path() / "via" / "real.db", 5));

  // Missing parents are created; a parent that is a file cannot be.
  EXPECT_TRUE(open_ok(dir.path() / "a" / "b" / "c" / "x.db", 5));
  { std::ofstream(dir.path() / "plain") << "x"; }
  auto blocked = LocalStore::open((dir.path() / "plain" / "sub" / "x.db").string(), key_of(5), 1);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "local store parent dir create failed");
  EXPECT_EQ(detail_json(*blocked.error().detail), R"({"io_kind":"NotADirectory"})");

  auto short_key = LocalStore::open((dir.path() / "k.db").string(), crypto::SecretBytes(31), 1);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().kind, StoreErrorKind::Validation);
}

TEST(StoreOpen, CorruptedPagesAreCountedByTheCipherCheck) {
  TempDir dir;
  fs::path file = dir.path() / "store.db";
  std::int64_t page_count = 0;
  {
    auto store = open_ok(file, 6);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->check_integrity());
    auto writer = store->lock_writer();
    ASSERT_TRUE(writer->execute_batch("CREATE TABLE filler(v BLOB)"));
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(writer->execute("INSERT INTO filler VALUES (randomblob(3000))"));
    }
    // Everything into the main file, and the database's own page count: the file may be longer
    // than the database while the pool's connections are still closing.
    ASSERT_TRUE(writer->query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, map_int64));
    auto pages = writer->query_one("PRAGMA page_count", {}, map_int64);
    ASSERT_TRUE(pages);
    page_count = *pages;
  }
  ASSERT_GE(page_count, 40);
  {
    // Invert one byte in each of the last three pages (the filler table's, away from the
    // schema). Inverting, not overwriting: a fixed value equals the random byte one time in 256.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    for (std::int64_t page = page_count; page > page_count - 3; --page) {
      auto offset = static_cast<std::streamoff>((page - 1) * 4096 + 100);
      out.seekg(offset);
      char byte = 0;
      out.get(byte);
      out.seekp(offset);
      out.put(static_cast<char>(~byte));
    }
  }
  auto store = open_ok(file, 6);
  ASSERT_TRUE(store);
  auto checked = store->check_integrity();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, StoreErrorKind::Integrity);
  EXPECT_EQ(checked.error().message, "local store integrity error");
  EXPECT_EQ(detail_json(*checked.error().detail), R"({"kind":"cipher_integrity_check","row_count":3})");
}

// A checkpoint that a reader's snapshot cuts short copies the pages it may and skips a page that
// was written again since, which can leave that page a hole in the database file while the log
// still holds it: a sound store, and the check must say so. A kill at that moment leaves the
// files so for the next unlock to judge.
TEST(StoreOpen, CipherCheckJudgesTheStoreNotAFileInTheMiddleOfItsCheckpoint) {
  TempDir dir;
  fs::path file = dir.path() / "store.db";
  auto store = open_ok(file, 8);
  ASSERT_TRUE(store);
  {
    auto writer = store->lock_writer();
    ASSERT_TRUE(writer->execute_batch("CREATE TABLE early(v BLOB); CREATE TABLE late(v BLOB)"));
    ASSERT_TRUE(writer->query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, map_int64));
    // A page each, all past the end of the database file until a checkpoint copies them.
    for (const char* table : {"early", "late"}) {
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(writer->execute(std::string("INSERT INTO ") + table + " VALUES (randomblob(3000))"));
      }
    }
  }
  {
    auto reader = store->pool().get();
    ASSERT_TRUE(reader);
    ASSERT_TRUE((*reader)->execute_batch("BEGIN; SELECT count(*) FROM late;"));
    auto writer = store->lock_writer();
    ASSERT_TRUE(writer->execute("UPDATE early SET v = randomblob(3000) WHERE rowid = 1"));
    // Cut short by the reader: one row, whether it was blocked, the log's frames, the frames copied.
    auto copied = writer->query_all("PRAGMA wal_checkpoint(PASSIVE)", {},
                                    [](const Row& row) -> SqlResult<std::pair<std::int64_t, std::int64_t>> {
                                      return std::pair(row.int64(1).value_or(-1), row.int64(2).value_or(-1));
                                    });
    ASSERT_TRUE(copied && copied->size() == 1);
    EXPECT_GT((*copied)[0].second, 0);
    EXPECT_LT((*copied)[0].second, (*copied)[0].first) << "the checkpoint must stop short of the log's end";
    ASSERT_TRUE((*reader)->execute_batch("COMMIT"));
  }
  auto checked = store->check_integrity();
  EXPECT_TRUE(checked) << (checked ? "" : detail_json(*checked.error().detail));
  auto rows = store->lock_writer()->query_one("SELECT (SELECT count(*) FROM early) + (SELECT count(*) FROM late)", {},
                                              map_int64);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 40);
}

TEST(StoreOpen, PoolConnectionsAreKeyedAndReadOnly) {
  TempDir dir;
  fs::path file = dir.path() / "store.db";
  auto store = LocalStore::open(file.string(), key_of(7), 0);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->pool().open_connections(), 1u);
  {
    auto writer = (*store)->lock_writer();
    ASSERT_TRUE(writer->execute_batch("CREATE TABLE seen(v TEXT); INSERT INTO seen VALUES ('from writer');"));
  }
  auto lease = (*store)->pool().get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(*(*lease)->query_one("SELECT v FROM seen", {}, map_text), "from writer");
  auto write = (*lease)->execute("INSERT INTO seen VALUES ('from pool')");
  ASSERT_FALSE(write);
  EXPECT_EQ(sqlite_code(store_error_from_sqlite(write.error())), "SQLITE_READONLY");
}

TEST(StoreOpen, PoolWhoseFirstConnectionCannotOpenTimesOut) {
  PoolSettings settings;
  settings.max_size = 4;
  settings.connection_timeout = std::chrono::milliseconds(300);
  std::atomic<int> attempts{0};
  const auto started = std::chrono::steady_clock::now();
  auto pool = ReadPool::build(
      [&]() -> std::expected<Connection, std::string> {
        ++attempts;
        return std::unexpected(std::string("local store integrity error"));
      },
      settings);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().description, "timed out waiting for connection: local store integrity error");
  EXPECT_GE(attempts.load(), 2);  // failures are retried until the timeout
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // and no longer
  StoreError error = store_error_from_pool(pool.error());
  EXPECT_EQ(detail_json(*error.detail), R"({"pool_kind":"pool_timeout"})");
}

// What a test sees of the process from outside: its threads, and its descriptors open on files
// under a folder.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}
std::size_t files_open_under(const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(prefix)) ++count;
  }
  return count;
}

// Opens held back until released, counted, on a plain database file.
class HeldOpens {
public:
  explicit HeldOpens(fs::path file) : m_file(std::move(file)) {}

  // A source that opens the first connection at once and holds every later one until release();
  // while `failing`, a later one fails instead of opening.
  ConnectionSource source() {
    return [this]() -> std::expected<Connection, std::string> {
      std::unique_lock guard(m_mutex);
      const int n = ++m_asked;
      m_changed.notify_all();
      if (n > 1) m_changed.wait(guard, [&] { return m_released; });
      if (n > 1 && m_failing) return std::unexpected(std::string("local store error"));
      guard.unlock();
      auto connection = Connection::open(m_file.string(), POOL_OPEN_FLAGS);
      guard.lock();
      ++m_finished;
      m_changed.notify_all();
      if (!connection) return std::unexpected(std::string("open failed"));
      return std::move(*connection);
    };
  }
  bool wait_asked(int n) {
    std::unique_lock guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_asked >= n; });
  }
  void release(bool failing = false) {
    std::lock_guard guard(m_mutex);
    m_released = true;
    m_failing = failing;
    m_changed.notify_all();
  }
  int asked() {
    std::lock_guard guard(m_mutex);
    return m_asked;
  }
  int finished() {
    std::lock_guard guard(m_mutex);
    return m_finished;
  }

private:
  fs::path m_file;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_asked = 0;
  int m_finished = 0;
  bool m_released = false;
  bool m_failing = false;
};

TEST(StoreOpen, PoolIsBuiltWithItsFirstConnectionAndFillsBehind) {
  TempDir dir;
  fs::path file = dir.path() / "plain.db";
  { plain_connection(file); }
  HeldOpens opens(file);
  PoolSettings settings;
  settings.max_size = 4;
  auto pool = ReadPool::build(opens.source(), settings);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(opens.wait_asked(2)) << "the pool's thread opens the second";
  EXPECT_EQ((*pool)->open_connections(), 1u);
  {
    // The pool serves with what it has meanwhile.
    auto lease = (*pool)->get();
    ASSERT_TRUE(lease);
    EXPECT_TRUE((*lease)->query_one("SELECT count(*) FROM sqlite_master", {}, map_int64));
  }
  opens.release();
  ASSERT_TRUE((*pool)->wait_until_full(std::chrono::seconds(20)));
  EXPECT_EQ((*pool)->open_connections(), 4u);
  EXPECT_EQ((*pool)->idle_connections(), 4u);
  EXPECT_EQ(opens.asked(), 4) << "exactly its size, no more";
}

// A connection that fails to open after the first never fails the pool: it is tried again, the
// pool serves with the connections it has, and a checkout that finds none idle reports the last
// error when it gives up.
TEST(StoreOpen, LaterConnectionsThatFailAreTriedAgainWithoutFailingThePool) {
  TempDir dir;
  fs::path file = dir.path() / "plain.db";
  { plain_connection(file); }
  std::mutex mutex;
  std::condition_variable changed;
  int attempts = 0;
  bool failing = true;
  PoolSettings settings;
  settings.max_size = 3;
  settings.connection_timeout = std::chrono::milliseconds(200);
  settings.maintenance_interval = std::chrono::milliseconds(20);
  auto pool = ReadPool::build(
      [&]() -> std::expected<Connection, std::string> {
        std::unique_lock guard(mutex);
        const bool fail = ++attempts > 1 && failing;
        changed.notify_all();
        guard.unlock();
        if (fail) return std::unexpected(std::string("local store error"));
        auto connection = Connection::open(file.string(), POOL_OPEN_FLAGS);
        if (!connection) return std::unexpected(std::string("open failed"));
        return std::move(*connection);
      },
      settings);
  ASSERT_TRUE(pool);
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return attempts >= 4; }))
        << "failures are tried again";
  }
  EXPECT_EQ((*pool)->open_connections(), 1u);
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease);
  auto none = (*pool)->get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().description, "timed out waiting for connection: local store error");
  {
    std::lock_guard guard(mutex);
    failing = false;
  }
  // Past the pool's own retries by now: its maintenance passes restore the rest.
  EXPECT_TRUE((*pool)->wait_until_full(std::chrono::seconds(20)));
  EXPECT_EQ((*pool)->open_connections(), 3u);
}

// Ending the pool while its thread is opening a connection waits for that open and closes what it
// opened: when the end returns, no thread of the pool runs and none of its connections is open.
TEST(StoreOpen, PoolEndedWhileItFillsLeavesNoThreadAndNoConnection) {
  TempDir dir;
  fs::path file = dir.path() / "plain.db";
  { plain_connection(file); }
  // A sanitizer's runtime starts a thread of its own along with the first one the process starts.
  std::thread([] {}).join();
  const std::size_t threads_before = thread_count();
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the held open fails" : "the held open succeeds");
    HeldOpens opens(file);
    PoolSettings settings;
    settings.max_size = 4;
    auto pool = ReadPool::build(opens.source(), settings);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(opens.wait_asked(2));
    EXPECT_EQ(files_open_under(dir.path()), 1u);
    auto ended = std::async(std::launch::async, [&] {
      pool->reset();
      return opens.finished();
    });
    // Nothing of the pool can be looked at while it ends: that it is still waiting shows only in
    // its not returning while the open is held.
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    opens.release(failing);
    EXPECT_EQ(ended.get(), failing ? 1 : 2) << "the end returned only after the held open";
    EXPECT_EQ(opens.asked(), 2) << "nothing opened after the end began";
    EXPECT_EQ(files_open_under(dir.path()), 0u);
    EXPECT_EQ(thread_count(), threads_before);
  }
}

// The store ended (closed, or dropped as a lock drops it) at once after it opened, while its pool
// may still be filling: nothing of it stays open or running, and every write is kept.
TEST(StoreOpen, StoreEndedRightAfterItsOpenLeavesNothingBehind) {
  TempDir dir;
  fs::path file = dir.path() / "store.db";
  ASSERT_TRUE(open_ok(file, 9, REPOSITORY_POOL_SIZE));
  const std::size_t threads_before = thread_count();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto store = open_ok(file, 9, REPOSITORY_POOL_SIZE);
    ASSERT_TRUE(store);
    {
      auto writer = store->lock_writer();
      ASSERT_TRUE(writer->execute_batch("CREATE TABLE IF NOT EXISTS rounds (n INTEGER)"));
      ASSERT_TRUE(writer->execute("INSERT INTO rounds VALUES (?1)", {std::int64_t{round}}));
    }
    if (round % 2 == 0) {
      EXPECT_TRUE(store->close());
    }
    store.reset();
    EXPECT_EQ(files_open_under(dir.path()), 0u);
    EXPECT_EQ(thread_count(), threads_before);
  }
  auto store = open_ok(file, 9);
  ASSERT_TRUE(store);
  auto writer = store->lock_writer();
  EXPECT_EQ(*writer->query_one("SELECT count(*) FROM rounds", {}, map_int64), 8);
}

TEST(StoreOpen, MaintenanceRenewsExpiredConnections) {
  TempDir dir;
  std::atomic<int> opened{0};
  fs::path file = dir.path() / "plain.db";
  { plain_connection(file); }
  PoolSettings settings;
  settings.max_size = 3;
  settings.max_lifetime = std::chrono::milliseconds(50);
  settings.maintenance_interval = std::chrono::milliseconds(20);
  auto pool = ReadPool::build(
      [&]() -> std::expected<Connection, std::string> {
        ++opened;
        auto connection = Connection::open(file.string(), POOL_OPEN_FLAGS);
        if (!connection) return std::unexpected(std::string("open failed"));
        return std::move(*connection);
      },
      settings);
  ASSERT_TRUE(pool);
  for (int i = 0; i < 1000 && opened.load() < 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(opened.load(), 9);
  EXPECT_LE((*pool)->open_connections(), 3u);
}

TEST(StoreOpen, WriterLockAdmitsWaitersInArrivalOrder) {
  sync::FifoMutex mutex;
  mutex.lock();
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard guard(mutex);
      order.push_back(i);
    });
    // Admit the next waiter only once this one holds its ticket.
    while (mutex.waiting() != static_cast<std::uint64_t>(i + 1)) std::this_thread::yield();
  }
  mutex.unlock();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace vl::store::test
