// The repository across full disks, failing reads and syncs, damage to its files and orderly ends:
// every failure answered as an error, everything answered before it present on the next unlock,
// damage refused with the files left as they were, and an orderly lock leaving the data in the
// database file.
#include "durability_fixture.hpp"
#include "vl/test/temp_dir.hpp"

#include "fault_vfs.hpp"

#include "answers.hpp"
#include "bringup.hpp"  // the store's private connection set-up, to open the file read-only
#include "open.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/json/reader.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/repository/recovery.hpp"
#include "vl/store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using store::test::FaultAction;
using store::test::FaultOp;
using store::test::FaultPlan;
using store::test::FaultVfs;
using testing::Chain;
using vl::test::exists_no_follow;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

using testing::LOCKED_TEXT;
using testing::PASSPHRASE;
using testing::UNLOCKED_TEXT;

std::string digest_of(const fs::path& file) {
  if (!exists_no_follow(file)) return "absent";
  auto digest = crypto::sha256(read_file(file));
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The answer's text, or its error's code.
std::string answered(const CommandAnswer& answer) { return answer ? *answer : std::string(answer.error().code_name()); }

fs::path companion(const SpatialPaths& paths, const char* suffix) { return paths.database.native() + suffix; }

// What the files of a home hash to, the marker and the key included.
std::string hashes_of(const SpatialPaths& paths) {
  return digest_of(paths.database) + digest_of(companion(paths, "-wal")) + digest_of(companion(paths, "-shm")) +
         digest_of(paths.root_key) + digest_of(paths.initialised_marker);
}

// A home whose repository is opened, used and closed through fresh states, as successive runs of
// the application would.
class Durability : public ::testing::Test {
protected:
  Durability() : m_runtime(2) { FaultVfs::instance(); }

  SpatialPaths make_home(const fs::path& app) {
    auto prepared = prepare_spatial_home(app);
    if (!prepared) throw std::runtime_error("home not prepared");
    return *prepared;
  }
  std::unique_ptr<SpatialRepositoryState> open_state(const SpatialPaths& paths) {
    auto state = testing::state_for(paths);
    state->store_options.vfs = FaultVfs::NAME;
    return state;
  }
  CommandAnswer unlock(SpatialRepositoryState& state) { return spatial_project_unlock(m_runtime, "main", state); }

  // Appends revisions from..to onto `chain`, which records each one answered.
  void append(SpatialRepositoryState& state, Chain& chain, std::int64_t from, std::int64_t to) {
    for (std::int64_t n = from; n <= to; ++n) {
      ASSERT_TRUE(testing::append_test_revision(state, n, chain)) << n;
    }
  }

  // A fresh state's unlock must answer UNLOCKED with a chain that holds and contains `answered`.
  void expect_survived(const SpatialPaths& paths, const Chain& answered, const char* what) {
    SCOPED_TRACE(what);
    auto state = testing::state_for(paths);
    auto unlocked = unlock(*state);
    ASSERT_TRUE(unlocked) << "unlock after the failure answered " << unlocked.error().code_name();
    Chain stored;
    EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
    for (const auto& [n, hash] : answered) {
      ASSERT_TRUE(stored.contains(n)) << "answered revision " << n << " is gone";
      EXPECT_EQ(stored.at(n), hash);
    }
    EXPECT_TRUE(spatial_project_lock("main", *state));
  }

  TempDir m_dir;
  fw::Runtime m_runtime;
};

TEST_F(Durability, FirstUnlockPutsTheSchemaIntoTheDatabaseFileAndMarksIt) {
  SpatialPaths paths = make_home(m_dir.path() / "app");
  auto state = testing::state_for(paths);
  ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
  EXPECT_EQ(vl::test::mode_of(paths.initialised_marker), 0600u);
  EXPECT_FALSE(exists_no_follow(fs::path(paths.initialised_marker.native() + ".tmp")));
  const fs::path wal = companion(paths, "-wal");
  EXPECT_TRUE(!exists_no_follow(wal) || fs::file_size(wal) == 0) << "the schema is in the database file";

  Chain chain;
  ASSERT_TRUE(testing::create_test_project(*state));
  append(*state, chain, 1, 4);
  ASSERT_GT(fs::file_size(wal), 0u);
  ASSERT_EQ(spatial_project_lock("main", *state).value(), R"({"state":"LOCKED"})");
  EXPECT_TRUE(!exists_no_follow(wal) || fs::file_size(wal) == 0) << "an orderly lock leaves the data in the file";

  // The database file alone holds the four revisions.
  auto root_key = RootKeyFileStore(paths.root_key).load().value().value();
  auto key = derive_sqlcipher_dek(root_key).value();
  auto immutable = store::Connection::open(store::verification_uri(fs::canonical(paths.database).string(), true),
                                           store::VERIFY_OPEN_FLAGS);
  ASSERT_TRUE(immutable);
  auto hex = store::encode_key_hex(key.span());
  ASSERT_TRUE(store::apply_store_key(*immutable, hex.view()));
  EXPECT_EQ(immutable->query_one("SELECT count(*) FROM spatial_revisions", {}, store::map_int64).value(), 4);
  EXPECT_EQ(immutable->query_one("SELECT MAX(version) FROM schema_version", {}, store::map_int64).value(), 2);

  // A repository from before the marker is opened as before and marked.
  fs::remove(paths.initialised_marker);
  expect_survived(paths, chain, "without the marker");
  EXPECT_TRUE(exists_no_follow(paths.initialised_marker));
}

// A store past 4 GiB, as years of artifacts make it: a clean lock leaves it to unlock again (the
// page check reads each page at its own offset, the ones past 4 GiB included), and one flipped
// byte in a page out there is damage.
TEST_F(Durability, AStorePastFourGiBUnlocksAfterACleanLockAndDamageThereIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "writes and reads 4 GiB through the cipher, which a sanitizer slows by minutes";
#endif
  constexpr std::uintmax_t FOUR_GIB = std::uintmax_t{4} << 30;
  constexpr std::uintmax_t PAGE = 4096;
  SpatialPaths paths = make_home(m_dir.path() / "app");
  Chain chain;
  {
    auto state = testing::state_for(paths);
    ASSERT_TRUE(unlock(*state));
    ASSERT_TRUE(testing::create_test_project(*state));
    append(*state, chain, 1, 2);
    ASSERT_EQ(answered(spatial_project_lock("main", *state)), LOCKED_TEXT);
  }
  // Grown past 4 GiB by a connection of the database key, straight into the database file (no
  // log to write it twice): blobs of zeros, each of their pages encrypted and authenticated as
  // any other.
  {
    auto key = derive_sqlcipher_dek(RootKeyFileStore(paths.root_key).load().value().value()).value();
    auto connection = store::Connection::open(paths.database.string(), store::WRITER_OPEN_FLAGS);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(store::apply_store_key(*connection, store::encode_key_hex(key.span()).view()));
    ASSERT_TRUE(connection->execute_batch(
        "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; CREATE TABLE bulk (body BLOB NOT NULL)"));
    while (fs::file_size(paths.database) < FOUR_GIB + 16 * 1024 * PAGE) {
      ASSERT_TRUE(connection->execute_batch("INSERT INTO bulk (body) VALUES (zeroblob(512 * 1024 * 1024))"));
    }
    ASSERT_TRUE(connection->execute_batch("PRAGMA journal_mode = WAL"));
  }
  {
    auto state = testing::state_for(paths);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(answered(unlock(*state)), UNLOCKED_TEXT);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("unlock of %ju MiB: %lld ms\n", fs::file_size(paths.database) >> 20,
                static_cast<long long>(took.count()));
    Chain stored;
    EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
    EXPECT_EQ(stored, chain);
    ASSERT_EQ(answered(spatial_project_lock("main", *state)), LOCKED_TEXT);
    EXPECT_EQ(read_file(paths.initialised_marker), STORE_CLOSED_CLEANLY_TEXT);
  }
  // One byte inside the encrypted body of a page 8 MiB past 4 GiB.
  {
    std::fstream file(paths.database, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(FOUR_GIB + 2048 * PAGE + 100);
    file.seekg(at);
    char byte = 0;
    ASSERT_TRUE(file.get(byte));
    file.seekp(at);
    ASSERT_TRUE(file.put(static_cast<char>(byte ^ 0x01)));
  }
  auto state = testing::state_for(paths);
  auto answer = unlock(*state);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), INTEGRITY);
}

// The files of an open repository copied as a kill would leave them: the revisions in the log,
// its index naming them, the marker saying the store is in use.
struct Snapshot {
  std::string main, wal, shm, marker;
};

TEST_F(Durability, DamageAfterInitialisationIsRefusedAndTouchesNothing) {
  SpatialPaths paths = make_home(m_dir.path() / "app");
  Chain chain;
  Snapshot snap;
  {
    auto state = testing::state_for(paths);
    ASSERT_TRUE(unlock(*state));
    ASSERT_TRUE(testing::create_test_project(*state));
    append(*state, chain, 1, 6);
    snap = {read_file(paths.database), read_file(companion(paths, "-wal")), read_file(companion(paths, "-shm")),
            read_file(paths.initialised_marker)};
    ASSERT_GT(snap.wal.size(), 4096u);
    ASSERT_TRUE(spatial_project_lock("main", *state));
  }
  const fs::path wal = companion(paths, "-wal");
  const fs::path shm = companion(paths, "-shm");
  auto restore = [&](bool with_shm) {
    write_file(paths.database, snap.main);
    write_file(paths.initialised_marker, snap.marker);
    write_file(wal, snap.wal);
    fs::remove(shm);
    if (with_shm) write_file(shm, snap.shm);
  };
  auto flip = [&](std::size_t at) {
    std::string bytes = read_file(wal);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x08);
    write_file(wal, bytes);
  };

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"database file empty", [&] { write_file(paths.database, ""); }},
      {"database file absent", [&] { fs::remove(paths.database); }},
      {"log header byte", [&] { flip(5); }},
      {"log first frame", [&] { flip(32 + 24 + 1000); }},
      {"log random bytes",
       [&] {
         std::string bytes(snap.wal.size(), '\0');
         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2246822519u) >> 11);
         write_file(wal, bytes);
       }},
      {"log absent", [&] { fs::remove(wal); }},
  };
  for (bool with_shm : {true, false}) {
    for (const Case& c : cases) {
      // Without the index too, a missing log is damage: the session it belonged to never ended
      // cleanly, and only a clean end lets the log go.
      SCOPED_TRACE(std::string(c.name) + (with_shm ? ", index kept" : ", index removed"));
      restore(with_shm);
      c.damage();
      const std::string before = hashes_of(paths);
      auto state = testing::state_for(paths);
      auto answer = unlock(*state);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), INTEGRITY);
      EXPECT_EQ(hashes_of(paths), before) << "the files stay as they were";
      EXPECT_FALSE(state->repository);
    }
  }
  // The undamaged files, with or without their index, hold every revision.
  restore(true);
  expect_survived(paths, chain, "index kept");
  restore(false);
  expect_survived(paths, chain, "index removed");
}

std::string marker_text(const SpatialPaths& paths) { return read_file(paths.initialised_marker); }

TEST_F(Durability, TheMarkerSaysInUseWhileUnlockedAndClosedCleanlyOnlyAfterAWholeCheckpoint) {
  SpatialPaths paths = make_home(m_dir.path() / "app");
  const fs::path wal = companion(paths, "-wal");
  Chain chain;
  {
    auto state = testing::state_for(paths);
    ASSERT_TRUE(unlock(*state));
    EXPECT_EQ(marker_text(paths), STORE_IN_USE_TEXT);
    ASSERT_TRUE(testing::create_test_project(*state));
    append(*state, chain, 1, 3);
    ASSERT_TRUE(spatial_project_lock("main", *state));
    EXPECT_EQ(marker_text(paths), STORE_CLOSED_CLEANLY_TEXT);
    EXPECT_FALSE(exists_no_follow(wal)) << "a clean end lets the log go, as it always did";
  }
  // A lock whose checkpoint fails is a lock all the same: it records nothing and keeps the log
  // file, and the next unlock finds every answered revision in it.
  {
    auto state = open_state(paths);
    ASSERT_TRUE(unlock(*state));
    append(*state, chain, 4, 5);
    // Only the lock's own checkpoint fails: the close after it would checkpoint and, unkept, take
    // the log away.
    FaultVfs::instance().arm({FaultOp::Sync, 1, FaultAction::IoErr, store::test::FAULT_ALL_FILES, false});
    auto locked = spatial_project_lock("main", *state);
    const bool injected = FaultVfs::instance().injected() > 0;
    FaultVfs::instance().disarm();
    ASSERT_TRUE(injected);
    ASSERT_TRUE(locked) << locked.error().code_name();
    EXPECT_EQ(*locked, LOCKED_TEXT);
    EXPECT_FALSE(state->repository);
    EXPECT_EQ(marker_text(paths), STORE_IN_USE_TEXT);
    EXPECT_TRUE(exists_no_follow(wal));
  }
  expect_survived(paths, chain, "after a failed lock");
  EXPECT_EQ(marker_text(paths), STORE_CLOSED_CLEANLY_TEXT);
  // A state dropped without a lock (no orderly end) keeps its log too.
  {
    auto state = testing::state_for(paths);
    ASSERT_TRUE(unlock(*state));
    append(*state, chain, 6, 6);
  }
  EXPECT_EQ(marker_text(paths), STORE_IN_USE_TEXT);
  EXPECT_TRUE(exists_no_follow(wal));
  expect_survived(paths, chain, "after a state dropped unlocked");
}

TEST_F(Durability, AStoreMarkedByAnEarlierBuildStillUnlocksAndIsMarkedFromThenOn) {
  SpatialPaths paths = make_home(m_dir.path() / "app");
  Chain chain;
  {
    auto state = testing::state_for(paths);
    ASSERT_TRUE(unlock(*state));
    ASSERT_TRUE(testing::create_test_project(*state));
    append(*state, chain, 1, 2);
    ASSERT_TRUE(spatial_project_lock("main", *state));
  }
  // What an earlier build left after its orderly end: its one-line marker, no log, no index.
  write_file(paths.initialised_marker, std::string(INITIALISED_MARKER_TEXT));
  ASSERT_FALSE(exists_no_follow(companion(paths, "-wal")));
  ASSERT_FALSE(exists_no_follow(companion(paths, "-shm")));
  auto state = testing::state_for(paths);
  ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
  EXPECT_EQ(marker_text(paths), STORE_IN_USE_TEXT);
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  EXPECT_EQ(stored, chain);
  ASSERT_TRUE(spatial_project_lock("main", *state));
  EXPECT_EQ(marker_text(paths), STORE_CLOSED_CLEANLY_TEXT);
}

TEST_F(Durability, ALogWithoutItsDatabaseIsNeverAFreshStart) {
  SpatialPaths paths = make_home(m_dir.path() / "app");
  {
    auto state = testing::state_for(paths);
    ASSERT_TRUE(unlock(*state));
    ASSERT_TRUE(testing::create_test_project(*state));
    ASSERT_TRUE(spatial_project_lock("main", *state));
  }
  // A repository from before the marker whose database file went missing beside its log.
  fs::remove(paths.initialised_marker);
  fs::remove(paths.database);
  write_file(companion(paths, "-wal"), std::string(4096, 'w'));
  const std::string before = hashes_of(paths);
  auto state = testing::state_for(paths);
  EXPECT_EQ(unlock(*state).error(), INTEGRITY);
  EXPECT_EQ(hashes_of(paths), before);
}

// One operation under a fault at its Nth matching I/O, for every N until it runs clear of the
// fault. Each N starts from a copy of a home with a project and two answered revisions.
struct Operation {
  const char* name;
  // Runs the operation on an unlocked state; `chain` gains what it answered.
  std::function<CommandAnswer(SpatialRepositoryState&, Chain&)> run;
  // Runs before the fault is armed.
  std::function<void(SpatialRepositoryState&, Chain&)> setup = {};
  // Answers whatever its I/O meets (the lock: what its copy could not write stays in the log).
  bool answers_through_faults = false;
};

TEST_F(Durability, EveryFailureIsAnErrorAndLosesNothingAnswered) {
  const fs::path template_app = m_dir.path() / "template";
  SpatialPaths template_paths = make_home(template_app);
  Chain base;
  {
    auto state = testing::state_for(template_paths);
    ASSERT_TRUE(unlock(*state));
    ASSERT_TRUE(testing::create_test_project(*state));
    append(*state, base, 1, 2);
    ASSERT_TRUE(spatial_project_lock("main", *state));
  }

  const Operation operations[] = {
      {"append",
       [](SpatialRepositoryState& state, Chain& chain) { return testing::append_test_revision(state, 3, chain); }},
      {"artifact put",
       [](SpatialRepositoryState& state, Chain&) {
         return spatial_artifact_put("main", state, testing::test_artifact("a-1", 2, 64 * 1024));
       }},
      {"project create",
       [](SpatialRepositoryState& state, Chain&) {
         SpatialProjectCreateInput other;
         other.project_id = "proj-2";
         other.owner_id = "owner-1";
         other.title = "Second";
         other.property_program = "residential";
         other.locale = "en";
         other.display_unit = "metre";
         other.created_at = "2026-01-05T00:00:00Z";
         return spatial_project_create("main", state, other);
       }},
      {"lock", [](SpatialRepositoryState& state, Chain&) { return spatial_project_lock("main", state); },
       // Something in the log for the lock's checkpoint to copy.
       [](SpatialRepositoryState& state, Chain& chain) { ASSERT_TRUE(testing::append_test_revision(state, 3, chain)); },
       /*answers_through_faults=*/true},
  };
  const FaultPlan plans[] = {
      {FaultOp::Write, 0, FaultAction::Full, store::test::FAULT_ALL_FILES, /*sticky=*/true},
      {FaultOp::Sync, 0, FaultAction::IoErr, store::test::FAULT_ALL_FILES, false},
      {FaultOp::Read, 0, FaultAction::IoErr, store::test::FAULT_ALL_FILES, false},
  };
  int round = 0;
  for (const FaultPlan& kind : plans) {
    for (const Operation& op : operations) {
      int refused = 0;
      int reached = 0;
      // Every point of the first ones, then every third: each run is a whole unlock and check.
      for (std::uint64_t n = 1;; n += (n < 24 ? 1 : 3)) {
        SCOPED_TRACE(std::string(op.name) + " fault " + std::to_string(static_cast<int>(kind.op)) + " at " +
                     std::to_string(n));
        const fs::path app = m_dir.path() / ("run-" + std::to_string(++round));
        fs::copy(template_app, app, fs::copy_options::recursive);
        SpatialPaths paths = spatial_paths_for(app);
        Chain chain = base;
        bool injected = false;
        {
          auto state = open_state(paths);
          ASSERT_TRUE(unlock(*state));
          if (op.setup) op.setup(*state, chain);
          FaultPlan plan = kind;
          plan.nth = n;
          FaultVfs::instance().arm(plan);
          auto answer = op.run(*state, chain);
          injected = FaultVfs::instance().injected() > 0;
          FaultVfs::instance().disarm();
          reached += injected ? 1 : 0;
          if (op.answers_through_faults) {
            EXPECT_EQ(answered(answer), LOCKED_TEXT);
          } else if (!answer) {
            ++refused;
            EXPECT_TRUE(injected) << "only an injected fault may fail it";
            EXPECT_EQ(answer.error(), INTEGRITY);
          }
          (void)spatial_project_lock("main", *state);
        }
        expect_survived(paths, chain, op.name);
        fs::remove_all(app);
        if (!injected || n > 400) break;
      }
      if (kind.op == FaultOp::Write) {
        EXPECT_GT(op.answers_through_faults ? reached : refused, 0) << op.name << ": a full disk must reach it";
      }
    }
  }
}

TEST_F(Durability, FullDiskDuringTheFirstUnlockIsUsableOnceSpaceReturns) {
  // Every point of the first ones, then every fourth: each run is two whole unlocks.
  for (std::uint64_t n = 1;; n += (n < 24 ? 1 : 4)) {
    SCOPED_TRACE(n);
    SpatialPaths paths = make_home(m_dir.path() / ("first-" + std::to_string(n)));
    bool injected = false;
    {
      auto state = open_state(paths);
      FaultVfs::instance().arm({FaultOp::Write, n, FaultAction::Full, store::test::FAULT_ALL_FILES, true});
      auto answer = unlock(*state);
      injected = FaultVfs::instance().injected() > 0;
      FaultVfs::instance().disarm();
      if (!answer) {
        EXPECT_TRUE(injected);
        EXPECT_EQ(answer.error(), INTEGRITY);
        EXPECT_FALSE(exists_no_follow(paths.initialised_marker)) << "marked only once the schema is in the file";
      }
      (void)spatial_project_lock("main", *state);
    }
    EXPECT_FALSE(exists_no_follow(fs::path(paths.root_key.native() + ".tmp")));
    expect_survived(paths, Chain{}, "first unlock");
    EXPECT_TRUE(exists_no_follow(paths.initialised_marker));
    if (!injected || n > 600) break;
  }
}

TEST_F(Durability, FullDiskAtLockKeepsEverythingAndRecoveryStillImports) {
  SpatialPaths paths = make_home(m_dir.path() / "app");
  Chain chain;
  RecoveryEnvelope envelope;
  {
    auto state = open_state(paths);
    ASSERT_TRUE(unlock(*state));
    ASSERT_TRUE(testing::create_test_project(*state));
    append(*state, chain, 1, 5);
    auto exported = spatial_recovery_export(m_runtime, "main", *state, crypto::SecretBytes::from_text(PASSPHRASE));
    ASSERT_TRUE(exported);
    envelope = read_recovery_envelope(json::read_json(*exported).value()).value();
    // The checkpoint of the lock finds the disk full at its first page.
    FaultVfs::instance().arm({FaultOp::Write, 1, FaultAction::Full, store::test::FAULT_MAIN_DB, true});
    auto locked = spatial_project_lock("main", *state);
    const bool injected = FaultVfs::instance().injected() > 0;
    FaultVfs::instance().disarm();
    ASSERT_TRUE(injected);
    EXPECT_EQ(answered(locked), LOCKED_TEXT) << "locked all the same";
    EXPECT_FALSE(state->repository);
    EXPECT_EQ(read_file(paths.initialised_marker), STORE_IN_USE_TEXT) << "no clean end on record";
  }
  // The key file is lost; the envelope made before the failure brings everything back.
  fs::remove(paths.root_key);
  auto state = testing::state_for(paths);
  EXPECT_EQ(unlock(*state).error(), LOCKED);
  ASSERT_EQ(
      spatial_recovery_import(m_runtime, "main", *state, crypto::SecretBytes::from_text(PASSPHRASE), envelope).value(),
      UNLOCKED_TEXT);
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  EXPECT_EQ(stored, chain);
}

TEST_F(Durability, ALeftoverTemporaryKeyFileIsRemoved) {
  SpatialPaths paths = make_home(m_dir.path() / "app");
  const fs::path temp = root_key_temp_path_for(paths.root_key);
  write_file(temp, std::string(32, 'k'));
  auto state = testing::state_for(paths);
  ASSERT_TRUE(unlock(*state));
  EXPECT_FALSE(exists_no_follow(temp));
  EXPECT_NE(read_file(paths.root_key), std::string(32, 'k'));
}

}  // namespace
}  // namespace vl::spatial
