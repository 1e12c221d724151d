// Real processes killed at their worst moments: at the first page a checkpoint writes into the
// database file, and at random moments of a stream of appends. Every revision a killed process was
// answered must be there on the next unlock, with its hash chain holding.
#include "durability_fixture.hpp"
#include "vl/test/temp_dir.hpp"

#include "answers.hpp"
#include "vl/json/reader.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/repository/recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using testing::Chain;
using vl::test::TempDir;

using testing::UNLOCKED_TEXT;

// The child with its output on a pipe, read a line at a time.
class Child {
public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    args.insert(args.begin(), CRASH_CHILD_PATH);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    m_out = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      (void)wait();
    }
    ::close(m_out);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line, or nothing at the end of the output (or after a minute).
  std::optional<std::string> line() {
    for (;;) {
      auto newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        std::string text = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return text;
      }
      pollfd pfd{m_out, POLLIN, 0};
      if (::poll(&pfd, 1, 60000) <= 0) return std::nullopt;
      char chunk[8192];
      ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill() { ::kill(m_pid, SIGKILL); }
  int wait() {
    int status = 0;
    if (m_pid > 0) ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
  }

private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
};

// "ack N HASH" and "have N HASH" lines into a chain.
bool take_revision(const std::string& line, const char* tag, Chain& chain) {
  std::istringstream in(line);
  std::string word;
  std::int64_t n = 0;
  std::string hash;
  if (!(in >> word >> n >> hash) || word != tag) return false;
  chain[n] = hash;
  return true;
}

class CrashTest : public ::testing::Test {
protected:
  CrashTest() : m_runtime(2) {
    auto prepared = prepare_spatial_home(m_dir.path() / "app");
    if (!prepared) throw std::runtime_error("home not prepared");
    m_paths = *prepared;
  }
  CommandAnswer unlock(SpatialRepositoryState& state) { return spatial_project_unlock(m_runtime, "main", state); }

  TempDir m_dir;
  fw::Runtime m_runtime;
  SpatialPaths m_paths;
};

TEST_F(CrashTest, KillAtTheCheckpointsFirstWriteLosesNothingAndRecoveryImports) {
  Chain acked;
  std::string envelope_text;
  {
    Child child({"checkpoint-kill", (m_dir.path() / "app").string(), "40"});
    while (auto line = child.line()) {
      if (line->starts_with("envelope "))
        envelope_text = line->substr(9);
      else if (!take_revision(*line, "ack", acked))
        ADD_FAILURE() << *line;
    }
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child must die in the checkpoint";
  }
  ASSERT_EQ(acked.size(), 40u);
  ASSERT_FALSE(envelope_text.empty());
  auto envelope = read_recovery_envelope(json::read_json(envelope_text).value()).value();

  // A copy of the killed home: one is unlocked with its key, the other recovered from the envelope.
  const fs::path copy = m_dir.path() / "copy";
  fs::copy(m_dir.path() / "app", copy, fs::copy_options::recursive);
  {
    auto state = testing::state_for(m_paths);
    ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
    Chain stored;
    EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
    EXPECT_EQ(stored, acked);
  }
  SpatialPaths copied = spatial_paths_for(copy);
  fs::remove(copied.root_key);
  auto state = testing::state_for(copied);
  EXPECT_EQ(unlock(*state).error(), LOCKED);
  ASSERT_EQ(spatial_recovery_import(m_runtime, "main", *state, crypto::SecretBytes::from_text("correct horse battery"),
                                    envelope)
                .value(),
            UNLOCKED_TEXT);
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  EXPECT_EQ(stored, acked);
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = vl::test::read_file(entry.path());
  }
  return files;
}

// Appends in a child until `answered` revisions of the home are answered, earlier sessions' among
// them (or the child's own `last` is reached, when given, and it ends by itself); the chain answered.
Chain append_in_child(const fs::path& home, std::size_t answered, std::optional<std::int64_t> last = std::nullopt) {
  Chain acked;
  Child child({"append", home.string(), std::to_string(last.value_or(1000000))});
  while (auto line = child.line()) {
    if (take_revision(*line, "have", acked) || line->starts_with("chain ok ")) continue;
    EXPECT_TRUE(take_revision(*line, "ack", acked)) << *line;
    if (!last && acked.size() == answered) child.kill();
  }
  const int status = child.wait();
  if (last) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_GE(acked.size(), answered);
  return acked;
}

TEST_F(CrashTest, AfterAKillALogDeletedWithOrWithoutItsIndexIsRefusedAndNothingIsTouched) {
  constexpr std::size_t ANSWERED = 20;
  const Chain acked = append_in_child(m_dir.path() / "app", ANSWERED);
  ASSERT_FALSE(HasFailure());
  const fs::path wal = m_paths.database.native() + "-wal";
  const fs::path shm = m_paths.database.native() + "-shm";
  ASSERT_GT(fs::file_size(wal), 0u) << "the answered revisions are in the log";

  // Each case on a copy of the killed home: what a user or a cleaning tool would delete as leftovers.
  struct Case {
    const char* name;
    std::vector<fs::path> deleted;
  };
  const Case cases[] = {
      {"the log", {wal}},
      {"the log and its index", {wal, shm}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = m_dir.path() / "copy";
    fs::remove_all(copy);
    fs::copy(m_dir.path() / "app", copy, fs::copy_options::recursive);
    SpatialPaths copied = spatial_paths_for(copy);
    for (const fs::path& file : c.deleted) {
      ASSERT_TRUE(fs::remove(copy / fs::relative(file, m_dir.path() / "app")));
    }
    const auto before = files_of(copy);
    auto state = testing::state_for(copied);
    auto answer = unlock(*state);
    ASSERT_FALSE(answer) << "an empty-looking repository was handed out";
    EXPECT_EQ(answer.error(), INTEGRITY);
    EXPECT_FALSE(state->repository);
    EXPECT_EQ(files_of(copy), before) << "every file stays byte for byte as it was, and nothing is added";
  }

  // The killed home itself, its log in place, has every answered revision.
  auto state = testing::state_for(m_paths);
  ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  for (const auto& [n, hash] : acked) {
    ASSERT_TRUE(stored.contains(n)) << "answered revision " << n << " is gone";
    EXPECT_EQ(stored.at(n), hash);
  }
}

// Every file of a folder but the log's index (which any open of the database may rewrite), by name,
// with its size and a hash of its bytes.
std::map<std::string, std::string> files_but_index_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto& [name, bytes] : files_of(folder)) {
    if (name.ends_with("-shm")) continue;
    files[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

// A database file put back from an older copy beside the log of a killed session is refused, and
// the refusal writes neither the file nor the log and records no clean end: the right file put
// back beside that same log then opens with every answered revision.
TEST_F(CrashTest, ARefusedUnlockLeavesTheLogWholeForTheRightDatabaseFile) {
  const fs::path home = m_dir.path() / "app";
  // Sessions that end with a lock leave everything in the database file and no log; the killed
  // one after them leaves a log of the pages its appends wrote. The older copy lacks pages that the
  // session between wrote, which only the right file holds, and is near enough in size for the log
  // to be copied into it.
  const auto append_and_lock = [&](std::int64_t last) {
    auto state = testing::state_for(m_paths);
    ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
    Chain chain;
    ASSERT_EQ(testing::read_and_verify_chain(*state, chain), "");
    if (chain.empty()) {
      ASSERT_TRUE(testing::create_test_project(*state));
    }
    for (auto n = static_cast<std::int64_t>(chain.size()) + 1; n <= last; ++n) {
      ASSERT_TRUE(testing::append_test_revision(*state, n, chain));
    }
    ASSERT_TRUE(spatial_project_lock("main", *state));
  };
  append_and_lock(30);
  const std::string older = vl::test::read_file(m_paths.database);
  append_and_lock(40);
  const Chain acked = append_in_child(home, 45);
  ASSERT_FALSE(HasFailure());
  const std::string right = vl::test::read_file(m_paths.database);
  ASSERT_GT(fs::file_size(m_paths.database.native() + "-wal"), 0u) << "the last answered revisions are in the log";

  vl::test::write_file(m_paths.database, older);
  const auto before = files_but_index_of(home);
  {
    auto state = testing::state_for(m_paths);
    auto answer = unlock(*state);
    ASSERT_FALSE(answer) << "a database file that does not match its log was opened";
    EXPECT_EQ(answer.error(), INTEGRITY);
  }
  EXPECT_EQ(files_but_index_of(home), before) << "the refusal wrote the database, its log or the marker";

  vl::test::write_file(m_paths.database, right);
  auto state = testing::state_for(m_paths);
  ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  EXPECT_EQ(stored, acked);
}

// Another program that reads the database holds a snapshot of the log: the unlock neither waits
// for it nor takes it for damage.
TEST_F(CrashTest, AnOutsideReaderOfTheDatabaseIsNotDamage) {
  const fs::path home = m_dir.path() / "app";
  const Chain acked = append_in_child(home, 20);
  ASSERT_FALSE(HasFailure());
  Child reader({"hold-snapshot", home.string()});
  ASSERT_EQ(reader.line().value_or("(no line)"), "holding");
  auto state = testing::state_for(m_paths);
  auto answer = unlock(*state);
  ASSERT_TRUE(answer) << answer.error().code_name();
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  EXPECT_EQ(stored, acked);
}

// A lock while another program holds a read snapshot: the close's copy cannot take the log whole,
// so the log stays and no clean end is recorded, but the repository is locked and says so; the next
// unlock, the reader gone, finds everything answered.
TEST_F(CrashTest, ALockBesideAnOutsideReaderAnswersLockedAndLosesNothing) {
  Chain acked;
  {
    auto state = testing::state_for(m_paths);
    ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
    ASSERT_TRUE(testing::create_test_project(*state));
    for (std::int64_t n = 1; n <= 10; ++n) ASSERT_TRUE(testing::append_test_revision(*state, n, acked));
    Child reader({"hold-snapshot", (m_dir.path() / "app").string()});
    ASSERT_EQ(reader.line().value_or("(no line)"), "holding");
    // Answered while the reader holds its snapshot: only the log has them.
    for (std::int64_t n = 11; n <= 20; ++n) ASSERT_TRUE(testing::append_test_revision(*state, n, acked));
    auto locked = spatial_project_lock("main", *state);
    ASSERT_TRUE(locked) << locked.error().code_name();
    EXPECT_EQ(*locked, testing::LOCKED_TEXT);
    EXPECT_FALSE(state->repository);
    EXPECT_EQ(vl::test::read_file(m_paths.initialised_marker), STORE_IN_USE_TEXT) << "no clean end on record";
    EXPECT_GT(fs::file_size(m_paths.database.native() + "-wal"), 0u) << "the log keeps what was not copied";
  }
  auto state = testing::state_for(m_paths);
  ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  EXPECT_EQ(stored, acked);
  ASSERT_EQ(spatial_project_lock("main", *state).value(), testing::LOCKED_TEXT);
  EXPECT_EQ(vl::test::read_file(m_paths.initialised_marker), STORE_CLOSED_CLEANLY_TEXT);
}

// Where in a round the kill lands: after a random number of the round's answers (up to
// `most_answers_before`), then a random part of `window`, or of one append when no window is given.
struct KillMoments {
  int most_answers_before;
  std::optional<std::chrono::microseconds> window;
};

// Kills children that unlock the home, report the chain they found and append, at random moments;
// every answered revision must be found, unchanged, by each later unlock. Answered revisions so far.
Chain kill_loop(const std::filesystem::path& home, int kills_wanted, KillMoments moments, int& kills) {
  std::mt19937 random(20260214);
  std::uniform_int_distribution<int> answers_before(0, moments.most_answers_before);
  std::uniform_real_distribution<double> part(0.0, 1.0);
  std::chrono::microseconds append_time{5000};  // refined from the answers' spacing
  Chain acked;
  kills = 0;
  for (int round = 0; round <= kills_wanted; ++round) {
    SCOPED_TRACE(round);
    Child child({"append", home.string(), "1000000"});
    // The unlock after the previous kill, and the chain it found.
    Chain found;
    bool chain_ok = false;
    while (auto line = child.line()) {
      if (take_revision(*line, "have", found)) continue;
      chain_ok = line->starts_with("chain ok ");
      EXPECT_TRUE(chain_ok) << *line;
      break;
    }
    if (!chain_ok) return acked;
    for (const auto& [n, hash] : acked) {
      EXPECT_TRUE(found.contains(n) && found.at(n) == hash) << "answered revision " << n << " is gone or changed";
    }
    if (round == kills_wanted) break;

    std::atomic<int> answered{0};
    std::atomic<bool> ended{false};
    const auto wait =
        std::chrono::duration_cast<std::chrono::microseconds>(moments.window.value_or(append_time) * part(random));
    auto killer = std::thread([&child, &answered, &ended, before = answers_before(random), wait] {
      while (answered.load() < before && !ended.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(wait);
      child.kill();
    });
    auto last = std::chrono::steady_clock::now();
    while (auto line = child.line()) {
      if (!take_revision(*line, "ack", acked)) ADD_FAILURE() << *line;
      auto now = std::chrono::steady_clock::now();
      if (answered.fetch_add(1) > 0) {
        append_time = (append_time + std::chrono::duration_cast<std::chrono::microseconds>(now - last)) / 2;
      }
      last = now;
    }
    ended.store(true);
    killer.join();
    int status = child.wait();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;
  }
  return acked;
}

TEST_F(CrashTest, FiftyKillsAtRandomMomentsOfAppendsLoseNothingAnswered) {
  // Moments are measured in appends, not fixed times, so that the kills fall among appends however
  // fast this build appends (a sanitizer build is ten times slower).
  int kills = 0;
  const Chain acked = kill_loop(m_dir.path() / "app", 50, KillMoments{3, std::nullopt}, kills);
  EXPECT_EQ(kills, 50);
  EXPECT_GT(acked.size(), 50u) << "the kills must land among appends";
}

// Kills within the first moments after the unlock has answered, while the session's first appends
// begin and the pool still opens its readers behind the open: their first reads cut the appends'
// checkpoints short, and the next unlock must still find the store sound and whole.
TEST_F(CrashTest, KillsRightAfterTheUnlockLoseNothingAnswered) {
  int kills = 0;
  (void)kill_loop(m_dir.path() / "app", 50, KillMoments{0, std::chrono::microseconds(30'000)}, kills);
  EXPECT_GT(kills, 25) << "most rounds are killed, not ended";
}

// A reader's snapshot cuts a checkpoint short, which may leave pages of the database file as holes
// that the log still holds; killed then, the store is sound and the next unlock must say so.
TEST_F(CrashTest, KillAfterACheckpointCutShortByAReaderLosesNothingAnswered) {
  Chain acked;
  int holes = -1;
  {
    // Few enough appends that the log stays short of the store's own copy behind the commits: the
    // checkpoint the child runs is the only one.
    Child child({"short-checkpoint", (m_dir.path() / "app").string(), "40"});
    while (auto line = child.line()) {
      if (line->starts_with("holes "))
        holes = std::stoi(line->substr(6));
      else if (!take_revision(*line, "ack", acked))
        ADD_FAILURE() << *line;
    }
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ASSERT_EQ(acked.size(), 80u);
  ASSERT_GT(holes, 0) << "the checkpoint must have left the file with holes for this to test anything";
  auto state = testing::state_for(m_paths);
  const auto answer = unlock(*state);
  ASSERT_TRUE(answer) << "a sound store refused: " << answer.error().code_name();
  EXPECT_EQ(*answer, UNLOCKED_TEXT);
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  EXPECT_EQ(stored, acked);
}

// A put that fills the log is answered once it is in the log; the log is copied into the database
// behind it. Killed in the middle of that copy, the store keeps every put that was answered.
TEST_F(CrashTest, KillWhileTheLogIsCopiedBehindALargePutLosesNoAnsweredPut) {
  std::vector<std::string> acked;
  {
    Child child({"large-put-kill", (m_dir.path() / "app").string(), "4"});
    while (auto line = child.line()) {
      if (line->starts_with("ack "))
        acked.push_back(line->substr(4));
      else
        ADD_FAILURE() << *line;
    }
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child must die in the copy";
  }
  ASSERT_FALSE(acked.empty());
  auto state = testing::state_for(m_paths);
  ASSERT_EQ(unlock(*state).value(), UNLOCKED_TEXT);
  const std::string payload = std::string(testing::LARGE_PAYLOAD_BYTES, 'p');
  for (const std::string& id : acked) {
    auto got = spatial_artifact_get("main", *state, std::string(testing::OWNER), id);
    ASSERT_TRUE(got) << id;
    auto artifact = json::read_json(*got).value();
    EXPECT_EQ(artifact["payload"]["text"], payload) << id;
  }
  Chain stored;
  EXPECT_EQ(testing::read_and_verify_chain(*state, stored), "");
  EXPECT_EQ(stored.size(), 1u);
}

TEST_F(CrashTest, UnwritableDatabaseFileIsRepairedOrRefusedNeverOpenedReadOnly) {
  // A repository with data, then handed to "nobody" (the test runs as root in CI) with its
  // database file left read-only, as a copy or a restore may leave it.
  {
    auto state = testing::state_for(m_paths);
    ASSERT_TRUE(unlock(*state));
    ASSERT_TRUE(testing::create_test_project(*state));
    Chain chain;
    ASSERT_TRUE(testing::append_test_revision(*state, 1, chain));
    ASSERT_TRUE(spatial_project_lock("main", *state));
  }
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0711), 0);
    for (const auto& entry : fs::recursive_directory_iterator(m_dir.path() / "app")) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::lchown((m_dir.path() / "app").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(m_paths.database.c_str(), 0400), 0);
  {
    Child child({"unwritable", (m_dir.path() / "app").string()});
    std::vector<std::string> lines;
    while (auto line = child.line()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"unlock ok", "chain ", "append ok", "mode 600"}));
  }

  // A file the user does not own cannot be repaired: refused, never opened read-only.
  if (root) {
    ASSERT_EQ(::lchown(m_paths.database.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(m_paths.database.c_str(), 0444), 0);
    Child child({"unwritable", (m_dir.path() / "app").string()});
    std::vector<std::string> lines;
    while (auto line = child.line()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"unlock INTEGRITY"}));
  }
}

}  // namespace
}  // namespace vl::spatial
