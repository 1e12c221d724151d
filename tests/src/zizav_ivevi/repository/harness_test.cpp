// The repository's home, unlock and lock through the real application on the headless backend.
#include "answers.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using vl::test::exists_no_follow;
using vl::test::HarnessClient;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// Drives the real application binary through HarnessClient on a temporary root and checks how
// startup prepares the spatial repository's folders and how the unlock, status and lock commands
// answer. Each test builds the expected answer with ok or failed and compares it to the real
// answer after outcome strips the per-call id, so only the ok flag and the value or error must
// match. All paths come from the one TempDir, so files left by one started process are seen by the
// next in the same test.
const json::Document UNLOCKED = json::object({{"state", "UNLOCKED"}});
const json::Document LOCKED_STATE = json::object({{"state", "LOCKED"}});
using testing::LOCKED_ERROR;
const json::Document INTEGRITY_ERROR =
    json::object({{"code", "INTEGRITY"}, {"message", "spatial repository integrity check failed"}});

// Expected answers are whole documents, so success and failure must match the harness envelope
// exactly: an ok flag plus either value or error.
json::Document ok(const json::Value& value) { return json::object({{"ok", true}, {"value", value}}); }
json::Document failed(const json::Value& error) { return json::object({{"ok", false}, {"error", error}}); }
// Removes the "/id" member by JSON pointer, because each invoke's answer carries an id that the
// expected documents never include.
json::Document outcome(json::Document answer) {
  answer.erase("/id");
  return answer;
}

class RepositoryHarness : public ::testing::Test {
protected:
  // The home folder exists before any test starts so that the links made below have a real folder
  // to point at.
  RepositoryHarness() { fs::create_directories(m_dir.path() / "home"); }

  // These paths must match where the application, given m_dir as root, places its data; the tests
  // read, loosen and damage them directly on disk.
  fs::path app_data() const { return m_dir.path() / "data" / "app.kestrava.desktop"; }
  fs::path spatial() const { return app_data() / "spatial"; }
  fs::path staging() const { return spatial() / "temporary"; }
  fs::path database() const { return spatial() / "zizav-ivevi.db"; }
  fs::path root_key() const { return spatial() / "zizav-ivevi.rootkey"; }

  // Each call launches a new process on the same root, so a test can stop one and start another
  // over the files the first one left.
  std::unique_ptr<HarnessClient> start() {
    return std::make_unique<HarnessClient>(
        vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH, .root = m_dir.path()});
  }

  TempDir m_dir;
};

// One entry of each kind is planted in staging: regular files and links named with the
// ".spatial-staging-" prefix must go, while the bare ".spatial-staging" (one byte short of the
// prefix), other names and folders must stay.
TEST_F(RepositoryHarness, SetupPreparesThePrivateHomeAndCleansOnlyStagingLeftovers) {
  fs::create_directories(staging());
  ::chmod(spatial().c_str(), 0755);
  write_file(staging() / ".spatial-staging-upload", "stale");
  fs::create_symlink(m_dir.path() / "home", staging() / ".spatial-staging-link");
  write_file(staging() / ".spatial-staging", "not a leftover: one byte short");
  write_file(staging() / "draft.json", "kept");
  fs::create_directory(staging() / ".spatial-staging-folder");

  auto harness = start();
  ASSERT_TRUE(harness->wait_ready()) << harness->stderr_text();
  // Spatial was loosened to 0755 above, so 0700 here shows that setup tightens folders that
  // already exist instead of only creating them.
  EXPECT_EQ(mode_of(app_data()), 0700u);
  EXPECT_EQ(mode_of(spatial()), 0700u);
  EXPECT_EQ(mode_of(staging()), 0700u);
  EXPECT_FALSE(exists_no_follow(staging() / ".spatial-staging-upload"));
  EXPECT_FALSE(exists_no_follow(staging() / ".spatial-staging-link"));
  EXPECT_TRUE(fs::is_directory(m_dir.path() / "home")) << "a link's target is never removed";
  EXPECT_TRUE(exists_no_follow(staging() / ".spatial-staging"));
  EXPECT_TRUE(exists_no_follow(staging() / "draft.json"));
  EXPECT_TRUE(exists_no_follow(staging() / ".spatial-staging-folder"));
  EXPECT_FALSE(exists_no_follow(database())) << "setup never opens the database";
  EXPECT_FALSE(exists_no_follow(root_key()));

  // Before any unlock, status reports LOCKED rather than an error.
  EXPECT_EQ(outcome(harness->invoke("spatial_repository_status")), ok(LOCKED_STATE));
  // The page learns that no engine is reachable yet.
  harness->send(json::object({{"op", "evals"}, {"webview", "main"}}));
  // The ASSERT stops the test before dereferencing when no message arrives.
  auto evals = harness->next();
  ASSERT_TRUE(evals);
  // The check searches the encoded text, so it holds wherever the script sits inside the evals
  // reply.
  EXPECT_NE(json::encode_json_value(*evals).value().find(
                "delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = 'in-process';"),
            std::string::npos);
}

// Each case leaves the data folder in a shape that setup refuses; the application must then never
// report ready, must not exit cleanly, and must write the initialization failure to stderr.
TEST_F(RepositoryHarness, SetupRefusesLinksAndFilesWhereFoldersBelong) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"spatial is a link",
       [&] {
         fs::create_directories(app_data());
         fs::create_directory_symlink(m_dir.path() / "home", spatial());
       }},
      {"spatial is a file",
       [&] {
         fs::create_directories(app_data());
         write_file(spatial(), "x");
       }},
      {"staging is a link",
       [&] {
         fs::create_directories(spatial());
         fs::create_directory_symlink(m_dir.path() / "home", staging());
       }},
      {"database is a folder", [&] { fs::create_directories(database()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one TempDir, so the data folder is wiped before each arrangement.
    fs::remove_all(m_dir.path() / "data");
    c.arrange();
    auto harness = start();
    EXPECT_FALSE(harness->wait_ready());
    int status = harness->wait_exit();
    // A death by signal fails WIFEXITED and also passes, since only a normal exit with status 0
    // counts as clean.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(harness->stderr_text().find("spatial repository initialization failed"), std::string::npos);
  }
}

TEST_F(RepositoryHarness, UnlockCreatesTheKeyAndDatabaseOnceThenLocks) {
  auto harness = start();
  ASSERT_TRUE(harness->wait_ready()) << harness->stderr_text();
  // The first unlock creates the root key and the database.
  EXPECT_EQ(outcome(harness->invoke("spatial_project_unlock")), ok(UNLOCKED));
  std::string key = read_file(root_key());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(mode_of(root_key()), 0600u);
  EXPECT_EQ(mode_of(database()), 0600u);
  // A plain SQLite file begins with this 15-byte header, so its absence shows the database is not
  // stored as plain SQLite.
  EXPECT_NE(read_file(database()).substr(0, 15), "SQLite format 3");
  EXPECT_EQ(outcome(harness->invoke("spatial_repository_status")), ok(UNLOCKED));

  struct stat before {};
  // A second unlock is compared by modification time to the nanosecond; unchanged times together
  // with an unchanged key show that unlocking an existing repository writes nothing new.
  ASSERT_EQ(::stat(database().c_str(), &before), 0);
  EXPECT_EQ(outcome(harness->invoke("spatial_project_unlock")), ok(UNLOCKED));
  struct stat after {};
  ASSERT_EQ(::stat(database().c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(root_key()), key);

  // Locking twice answers LOCKED both times, so lock is idempotent.
  EXPECT_EQ(outcome(harness->invoke("spatial_project_lock")), ok(LOCKED_STATE));
  EXPECT_EQ(outcome(harness->invoke("spatial_repository_status")), ok(LOCKED_STATE));
  EXPECT_EQ(outcome(harness->invoke("spatial_project_lock")), ok(LOCKED_STATE));
}

TEST_F(RepositoryHarness, WrongOrDamagedKeyFiles) {
  {
    // This process unlocks, locks, and is destroyed at the closing brace before the next one
    // starts; the database bytes captured after it are the baseline that every failed unlock below
    // must leave untouched.
    auto harness = start();
    ASSERT_TRUE(harness->wait_ready()) << harness->stderr_text();
    ASSERT_EQ(outcome(harness->invoke("spatial_project_unlock")), ok(UNLOCKED));
    ASSERT_EQ(outcome(harness->invoke("spatial_project_lock")), ok(LOCKED_STATE));
  }
  std::string database_bytes = read_file(database());
  auto harness = start();
  ASSERT_TRUE(harness->wait_ready()) << harness->stderr_text();

  // A key of the right length that does not match gives INTEGRITY, while a wrong length or a
  // missing file gives LOCKED_ERROR instead.
  write_file(root_key(), std::string(32, '\x5a'));  // another key of the right size
  EXPECT_EQ(outcome(harness->invoke("spatial_project_unlock")), failed(INTEGRITY_ERROR));
  write_file(root_key(), std::string(31, '\x5a'));  // damaged
  EXPECT_EQ(outcome(harness->invoke("spatial_project_unlock")), failed(LOCKED_ERROR));
  fs::remove(root_key());  // lost: the database is never given a new key
  EXPECT_EQ(outcome(harness->invoke("spatial_project_unlock")), failed(LOCKED_ERROR));
  // A failed unlock never writes a replacement key.
  EXPECT_FALSE(exists_no_follow(root_key()));
  EXPECT_EQ(outcome(harness->invoke("spatial_repository_status")), ok(LOCKED_STATE));
  EXPECT_EQ(read_file(database()), database_bytes);
}

// A second webview labelled "call-1" is opened; every repository command from it is refused with
// LOCKED_ERROR, even after main has unlocked, so refusal depends on the window label and not on
// the repository state.
TEST_F(RepositoryHarness, OnlyTheMainWindowIsServed) {
  auto harness = start();
  ASSERT_TRUE(harness->wait_ready()) << harness->stderr_text();
  harness->send(json::object({{"op", "window-open"}, {"label", "call-1"}, {"url", "index.html"}}));
  // Reads the harness's reply to window-open before any invoke is sent.
  ASSERT_TRUE(harness->next());
  for (const char* cmd : {"spatial_project_unlock", "spatial_repository_status", "spatial_project_lock"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(outcome(harness->invoke(cmd, json::object(), "call-1")), failed(LOCKED_ERROR));
  }
  EXPECT_FALSE(exists_no_follow(root_key())) << "a refused unlock touches nothing";
  EXPECT_EQ(outcome(harness->invoke("spatial_project_unlock")), ok(UNLOCKED));
  // After main has unlocked, the other window is still refused while main sees UNLOCKED.
  EXPECT_EQ(outcome(harness->invoke("spatial_repository_status", json::object(), "call-1")), failed(LOCKED_ERROR));
  EXPECT_EQ(outcome(harness->invoke("spatial_repository_status")), ok(UNLOCKED));
}

}  // namespace
}  // namespace vl::spatial
