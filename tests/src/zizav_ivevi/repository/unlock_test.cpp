/*
 * Tests the lock, unlock and status commands on a home that starts with no root key and no
 * database. The first unlock mints a 32-byte key, creates an encrypted database and an initialised
 * marker, and later unlocks reopen the same database with the same key. The refusals cover every
 * damaged or mismatched layout: a database whose key is gone, a key that does not open the
 * database, malformed key files, a lost database after the marker exists, wrong file types or
 * links at the database path, and a missing staging folder. In each case no key is minted and
 * nothing is rewritten. Concurrent unlocks must open once and all succeed.
 */
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/home.hpp"

#include "answers.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using vl::test::exists_no_follow;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

using testing::UNLOCKED_TEXT;
// The answer text of a locked repository, compared byte for byte like the unlocked one.
constexpr const char* LOCKED_TEXT = R"({"state":"LOCKED"})";

// A prepared home with its repository state, as the setup hook leaves them.
class UnlockTest : public ::testing::Test {
protected:
  UnlockTest() : m_runtime(2) {
    ::umask(022);
    auto prepared = prepare_spatial_home(m_dir.path() / "app");
    if (!prepared) throw std::runtime_error("home not prepared");
    m_paths = *prepared;
    m_state = std::make_unique<SpatialRepositoryState>(m_paths.database, m_paths.staging_dir,
                                                       std::make_shared<RootKeyFileStore>(m_paths.root_key));
  }

  CommandAnswer unlock() { return spatial_project_unlock(m_runtime, "main", *m_state); }
  CommandAnswer lock() { return spatial_project_lock("main", *m_state); }
  CommandAnswer status() { return spatial_repository_status("main", *m_state); }

  TempDir m_dir;
  fw::Runtime m_runtime;
  SpatialPaths m_paths;
  std::unique_ptr<SpatialRepositoryState> m_state;
};

TEST_F(UnlockTest, FirstUnlockCreatesKeyAndEncryptedDatabase) {
  EXPECT_EQ(status().value(), LOCKED_TEXT);
  ASSERT_EQ(unlock().value(), UNLOCKED_TEXT);
  EXPECT_EQ(status().value(), UNLOCKED_TEXT);

  std::string key = read_file(m_paths.root_key);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(mode_of(m_paths.root_key), 0600u);
  EXPECT_EQ(mode_of(m_paths.database), 0600u);
  EXPECT_EQ(mode_of(m_paths.spatial_dir), 0700u);
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = m_paths.database.native() + suffix;
    // The WAL and shared-memory files may not exist at this point; their mode is only checked when
    // they do.
    if (exists_no_follow(companion)) {
      EXPECT_EQ(mode_of(companion), 0600u) << suffix;
    }
  }
  std::string header = read_file(m_paths.database).substr(0, 16);
  // An unencrypted SQLite file starts with this 16-byte header, so its absence shows the file is
  // not plain text.
  EXPECT_NE(header, std::string("SQLite format 3\0", 16)) << "the database must be encrypted";

  // A second unlock opens nothing and touches neither file.
  struct stat before {};
  ASSERT_EQ(::stat(m_paths.database.c_str(), &before), 0);
  ASSERT_EQ(unlock().value(), UNLOCKED_TEXT);
  struct stat after {};
  ASSERT_EQ(::stat(m_paths.database.c_str(), &after), 0);
  // The same inode and modification time show the second unlock neither recreated nor wrote to the
  // database.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(m_paths.root_key), key);

  ASSERT_EQ(lock().value(), LOCKED_TEXT);
  EXPECT_EQ(status().value(), LOCKED_TEXT);
  EXPECT_EQ(lock().value(), LOCKED_TEXT) << "locking a locked repository is no error";

  // The same key opens the same database again.
  ASSERT_EQ(unlock().value(), UNLOCKED_TEXT);
  EXPECT_EQ(read_file(m_paths.root_key), key);
}

TEST_F(UnlockTest, DatabaseWithoutItsKeyIsNeverRekeyed) {
  ASSERT_TRUE(unlock());
  ASSERT_TRUE(lock());
  std::string database = read_file(m_paths.database);
  fs::remove(m_paths.root_key);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Without its key the database stays locked on every attempt; a new key would make it
    // unreadable for good.
    EXPECT_EQ(unlock().error(), LOCKED);
    EXPECT_FALSE(exists_no_follow(m_paths.root_key));
  }
  // The database bytes are compared to show that no failed attempt rekeyed or rewrote it.
  EXPECT_EQ(read_file(m_paths.database), database);
  EXPECT_EQ(status().value(), LOCKED_TEXT);
}

TEST_F(UnlockTest, AnotherKeyIsAnIntegrityFailureAndChangesNothing) {
  ASSERT_TRUE(unlock());
  ASSERT_TRUE(lock());
  std::string database = read_file(m_paths.database);
  write_file(m_paths.root_key, std::string(32, 'w'));
  // 32 bytes of the wrong value pass the file check but fail to open the database, which is an
  // integrity failure and not LOCKED.
  EXPECT_EQ(unlock().error(), INTEGRITY);
  EXPECT_EQ(status().value(), LOCKED_TEXT);
  EXPECT_EQ(read_file(m_paths.database), database);
  EXPECT_EQ(read_file(m_paths.root_key), std::string(32, 'w'));
}

TEST_F(UnlockTest, DamagedKeyFilesAnswerLocked) {
  ASSERT_TRUE(unlock());
  ASSERT_TRUE(lock());
  std::string key = read_file(m_paths.root_key);
  // Empty, one byte short and one byte long: every wrong length answers LOCKED.
  for (std::string damaged : {std::string(), std::string(31, 'k'), key + "x"}) {
    write_file(m_paths.root_key, damaged);
    EXPECT_EQ(unlock().error(), LOCKED) << damaged.size();
  }
  // Without a database a damaged key file is still not replaced.
  fs::remove(m_paths.database);
  write_file(m_paths.root_key, std::string(31, 'k'));
  EXPECT_EQ(unlock().error(), LOCKED);
  EXPECT_EQ(read_file(m_paths.root_key), std::string(31, 'k'));
}

TEST_F(UnlockTest, KeyFileWithoutDatabaseIsAFreshStartOnlyBeforeTheFirstDatabase) {
  ASSERT_TRUE(unlock());
  ASSERT_TRUE(lock());
  std::string key = read_file(m_paths.root_key);
  // The marker records that a database was created under this key, which is what tells a lost
  // database apart from a first run.
  ASSERT_TRUE(exists_no_follow(m_paths.initialised_marker)) << "the first unlock proves the database was made";
  EXPECT_EQ(mode_of(m_paths.initialised_marker), 0600u);

  // Once a database was made under this key, its loss is damage: nothing new is created.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(m_paths.database.native() + suffix);
  // With the marker present, a missing database is damage, so no empty database is created in its
  // place.
  EXPECT_EQ(unlock().error(), INTEGRITY);
  EXPECT_FALSE(exists_no_follow(m_paths.database));
  EXPECT_EQ(read_file(m_paths.root_key), key);

  // A key written by a first unlock that ended before its database was made: a new, empty one.
  fs::remove(m_paths.initialised_marker);
  ASSERT_EQ(unlock().value(), UNLOCKED_TEXT);
  EXPECT_EQ(read_file(m_paths.root_key), key);
  EXPECT_TRUE(exists_no_follow(m_paths.database));
  EXPECT_TRUE(exists_no_follow(m_paths.initialised_marker));
}

TEST_F(UnlockTest, WrongTypesBesideTheDatabaseStopTheOpen) {
  // A folder where the WAL file belongs must stop the open before the database file is even
  // created.
  fs::create_directory(m_paths.database.native() + "-wal");
  EXPECT_EQ(unlock().error(), INTEGRITY);
  EXPECT_FALSE(exists_no_follow(m_paths.database)) << "refused before the database is opened";
  fs::remove(m_paths.database.native() + "-wal");

  write_file(m_dir.path() / "elsewhere.db", "x");
  // A database path that is a link is refused, and the file it points to is left untouched.
  fs::create_symlink(m_dir.path() / "elsewhere.db", m_paths.database);
  EXPECT_EQ(unlock().error(), INTEGRITY);
  EXPECT_EQ(read_file(m_dir.path() / "elsewhere.db"), "x");
}

TEST_F(UnlockTest, UnreadableDatabaseStatusIsNotAMissingDatabase) {
  // A link that loops cannot be looked at ("too many levels of links"), which is not "absent":
  // no root key may be minted for it.
  fs::create_symlink(m_paths.database.filename(), m_paths.database);
  EXPECT_EQ(unlock().error(), LOCKED);
  EXPECT_FALSE(exists_no_follow(m_paths.root_key));
}

TEST_F(UnlockTest, StagingFolderIsCleanedAndMustExist) {
  // Leftover staging files are removed by both unlock and lock.
  write_file(m_paths.staging_dir / ".spatial-staging-1", "stale");
  ASSERT_TRUE(unlock());
  EXPECT_FALSE(exists_no_follow(m_paths.staging_dir / ".spatial-staging-1"));
  write_file(m_paths.staging_dir / ".spatial-staging-2", "stale");
  ASSERT_TRUE(lock());
  EXPECT_FALSE(exists_no_follow(m_paths.staging_dir / ".spatial-staging-2"));

  // Removed while running: unlock fails before any key work, lock fails but still locks.
  ASSERT_TRUE(unlock());
  fs::remove_all(m_paths.staging_dir);
  // Lock still takes effect when the staging folder is missing; it only reports the integrity
  // error.
  EXPECT_EQ(lock().error(), INTEGRITY);
  EXPECT_EQ(status().value(), LOCKED_TEXT);
  fs::remove(m_paths.root_key);
  // Unlock checks the staging folder before any key work, so with the key removed no new key is
  // minted.
  EXPECT_EQ(unlock().error(), INTEGRITY);
  EXPECT_FALSE(exists_no_follow(m_paths.root_key));
}

TEST_F(UnlockTest, ConcurrentUnlocksOpenOnce) {
  std::vector<std::future<CommandAnswer>> answers;
  // Six unlocks race on the same state; all must answer unlocked, and only one 32-byte key may be
  // written.
  for (int i = 0; i < 6; ++i) answers.push_back(std::async(std::launch::async, [this] { return unlock(); }));
  for (auto& answer : answers) EXPECT_EQ(answer.get().value(), UNLOCKED_TEXT);
  EXPECT_EQ(read_file(m_paths.root_key).size(), 32u);
}

}  // namespace
}  // namespace vl::spatial
