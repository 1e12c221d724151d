// The install identifier on real files, the media rule, the translocation marker and every step
// of the repair with stand-in sources.
#include "vl/host/desktop.hpp"
#include "limits.hpp"
#include "vl/host/commands.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::host {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// STORED is a well-formed identifier that the Kept cases write into the file. FRESH matches a
// newly made one: lower-case hex in 8-4-4-4-12 groups, '4' as the first digit of the third group,
// and 8, 9, a or b as the first digit of the fourth.
const std::string STORED = "3f2a1c9e-0b7d-4e21-9a5f-6c8d7e1f2a3b";
const std::regex FRESH(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

// Kept: the trimmed stored text is returned. Replaced: a new identifier is written and returned.
// Empty: an empty string comes back every time.
enum class Outcome { Kept, Replaced, Empty };

struct InstallCase {
  const char* name;
  std::function<void(const fs::path& file)> lay_out;
  Outcome outcome;
  // Read only by Kept cases and left empty in the others.
  std::string kept = {};  // the answer when kept
};

TEST(InstallId, StoredContentsAreKeptReplacedOrRefused) {
  const std::string upper = "3F2A1C9E-0B7D-4E21-9A5F-6C8D7E1F2A3B";
  // Builds a lay_out that writes the given content at the identifier's path. The inner lambda
  // holds its own copy of content, so it outlives the call to text.
  const auto text = [](std::string content) { return [content](const fs::path& file) { write_file(file, content); }; };
  const std::vector<InstallCase> cases = {
      {"missing", [](const fs::path&) {}, Outcome::Replaced},
      {"kept as stored", text(STORED + "\n"), Outcome::Kept, STORED},
      {"upper case kept unchanged", text(upper), Outcome::Kept, upper},
      {"surrounding white space trimmed", text(" \n\t" + STORED + " \n\n"), Outcome::Kept, STORED},
      {"Unicode white space trimmed", text("\u00a0" + STORED + "\u2003\n"), Outcome::Kept, STORED},
      {"version and variant not checked", text("00000000-0000-0000-0000-000000000000"), Outcome::Kept,
       "00000000-0000-0000-0000-000000000000"},
      {"35 characters", text(STORED.substr(1)), Outcome::Replaced},
      {"37 characters", text(STORED + "a"), Outcome::Replaced},
      {"dash misplaced", text("3f2a1c9e0-b7d-4e21-9a5f-6c8d7e1f2a3b"), Outcome::Replaced},
      {"dash in position 9", text("3f2a1c9e0-7d-4e21-9a5f-6c8d7e1f2a3bb"), Outcome::Replaced},
      {"not hexadecimal", text("3f2a1c9e-0b7d-4e21-9a5f-6c8d7e1f2a3g"), Outcome::Replaced},
      {"inner white space", text("3f2a1c9e-0b7d-4e21-9a5f 6c8d7e1f2a3b"), Outcome::Replaced},
      {"not UTF-8", text(STORED + "\xff"), Outcome::Replaced},
      {"empty", text(""), Outcome::Replaced},
      {"longer than any identifier", text(std::string(8192, ' ') + STORED), Outcome::Replaced},
      {"a folder in its place", [](const fs::path& file) { fs::create_directories(file); }, Outcome::Empty},
      {"a link in its place",
       [](const fs::path& file) {
         write_file(file.parent_path() / "elsewhere", STORED + "\n");
         fs::create_symlink("elsewhere", file);
       },
       Outcome::Empty},
      {"a dangling link in its place",
       [](const fs::path& file) { fs::create_symlink(file.parent_path() / "nowhere", file); }, Outcome::Empty},
      {"a FIFO in its place", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, Outcome::Empty},
  };
  // Each case gets a fresh folder. The second call shows that a replacement was stored and is read
  // back, and that Kept and Empty answers stay the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "data" / "app";
    fs::create_directories(folder);
    const fs::path file = folder / "install-id";
    c.lay_out(file);
    const std::string first = install_id_in(folder);
    const std::string second = install_id_in(folder);
    switch (c.outcome) {
      case Outcome::Kept:
        EXPECT_EQ(first, c.kept);
        EXPECT_EQ(second, c.kept);
        break;
      case Outcome::Replaced:
        EXPECT_TRUE(std::regex_match(first, FRESH)) << first;
        EXPECT_EQ(second, first);
        // The replacement is stored with exactly one trailing newline.
        EXPECT_EQ(read_file(file), first + "\n");
        break;
      case Outcome::Empty:
        EXPECT_EQ(first, "");
        EXPECT_EQ(second, "");
        break;
    }
  }
}

TEST(InstallId, AStoredIdentifierIsNeverRewritten) {
  TempDir dir;
  const fs::path file = dir.path() / "install-id";
  write_file(file, "  " + STORED + "\n\n");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ::chmod(file.c_str(), 0400);  // a write would fail; a read does not
  // Surrounding spaces and blank lines are trimmed from the answer. The read-back below shows the
  // file stays byte for byte as written, so a valid identifier is never normalised on disk.
  EXPECT_EQ(install_id_in(dir.path()), STORED);
  EXPECT_EQ(read_file(file), "  " + STORED + "\n\n");
}

// As a regular file, the target's text would count as Replaced. Behind a link the answer is empty,
// and neither the target nor the link changes.
TEST(InstallId, NothingIsWrittenThroughALinkOrIntoAFifo) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  write_file(target, "not an identifier");
  fs::create_symlink(target, dir.path() / "install-id");
  EXPECT_EQ(install_id_in(dir.path()), "");
  EXPECT_EQ(read_file(target), "not an identifier");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "install-id"));

  // A FIFO with a reader waiting: still never written into.
  TempDir other;
  const fs::path fifo = other.path() / "install-id";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return without a writer. Because a reader is waiting, an open for
  // writing would succeed, so the read getting 0 or -1 shows that no byte was sent.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(install_id_in(other.path()), "");
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
}

TEST(InstallId, MissingFoldersAreCreatedAndAnUnusableOneGivesEmptyEveryTime) {
  TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "app";
  // Three missing folder levels are created before the file is written there.
  const std::string id = install_id_in(deep);
  EXPECT_TRUE(std::regex_match(id, FRESH)) << id;
  EXPECT_EQ(read_file(deep / "install-id"), id + "\n");

  // A file where the folder should be: nothing can be made there, however privileged we are.
  const fs::path blocked = dir.path() / "blocked";
  write_file(blocked, "a file");
  // The call is made twice and once below the file. Each answer is empty and the blocking file
  // keeps its contents.
  EXPECT_EQ(install_id_in(blocked), "");
  EXPECT_EQ(install_id_in(blocked), "");
  EXPECT_EQ(install_id_in(blocked / "below"), "");
  EXPECT_EQ(read_file(blocked), "a file");
}

TEST(InstallId, FreshIdentifiersCarryVersionAndVariant) {
  // The version and variant bits are forced whatever the random bytes are.
  for (unsigned fill : {0x00u, 0xFFu, 0x5Au, 0xA5u}) {
    // Every byte holds the same value. For each fill, including all zeros and all ones, the result
    // is 36 characters, matches FRESH and has the version digit '4' at index 14.
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(static_cast<std::uint8_t>(fill));
    const std::string id = format_install_id(bytes);
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, FRESH));
    EXPECT_EQ(id[14], '4');
  }
  std::array<std::uint8_t, 16> counting{};
  // Byte i is i*17, so the bytes run 0x00, 0x11, … 0xff. Byte 6 (0x66) has its high nibble forced
  // to 4, giving "46". Byte 8 (0x88) already has its top bits 10 and stays "88".
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_install_id(counting), "00112233-4455-4677-8899-aabbccddeeff");
  // Many fresh files: every one well formed, every variant digit among the four.
  std::set<char> variants;
  // Sixteen fresh folders each give a random identifier. Index 19 is the variant digit, so finding
  // at least two values there shows its low bits come from random bytes rather than a constant.
  for (int i = 0; i < 16; ++i) {
    TempDir dir;
    const std::string id = install_id_in(dir.path());
    ASSERT_TRUE(std::regex_match(id, FRESH)) << id;
    variants.insert(id[19]);
  }
  EXPECT_GE(variants.size(), 2u);
}

TEST(MediaRule, MainAndCallWindowsOnly) {
  // Accepted: exactly "main", or anything starting with "call-", even with nothing after the dash.
  // vl_grant_call_media answers the same rule as JSON true or false.
  for (const char* label : {"main", "call-", "call-1", "call-abc-def"}) {
    EXPECT_TRUE(may_use_media(label)) << label;
    EXPECT_EQ(vl_grant_call_media(label).json, "true") << label;
  }
  // Rejected: other letter case, "call" without its dash, leading characters or space, a prefix of
  // "main", and the empty label.
  for (const char* label : {"Main", "main-2", "call", "Call-1", "", " main", "xcall-1", "mai"}) {
    EXPECT_FALSE(may_use_media(label)) << label;
    EXPECT_EQ(vl_grant_call_media(label).json, "false") << label;
  }
}

TEST(Translocation, MarkersAndBundleNames) {
  // Each path maps to the ".app" component that follows an "/AppTranslocation/" component, or to
  // none. The first such component wins, as in "A.app/B.app", and a component that is just ".app"
  // still counts.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/private/var/folders/x/T/AppTranslocation/1234/d/Veloran.app/Contents/MacOS/veloran", "Veloran.app"},
      {"/AppTranslocation/A.app/B.app/x", "A.app"},
      {"/x/AppTranslocation/y/.app/z", ".app"},
      {"/Applications/Veloran.app/Contents/MacOS/veloran", std::nullopt},
      {"/x/AppTranslocation/y/Veloran/bin", std::nullopt},        // the marker, no bundle
      {"/x/AppTranslocation/y/Veloran.APP/bin", std::nullopt},    // case-sensitive
      {"/x/AppTranslocation/y/Veloran.app.d/bin", std::nullopt},  // must end the component
      {"/x/apptranslocation/y/Veloran.app/bin", std::nullopt},
      {"/x/AppTranslocation", std::nullopt},  // no trailing "/": no marker
      {"AppTranslocation/Veloran.app", std::nullopt},
      {"", std::nullopt},
      {"/usr/lib/veloran-kestrava/veloran-kestrava", std::nullopt},
  };
  for (const auto& [path, bundle] : cases) EXPECT_EQ(find_translocation_marker(path), bundle) << path;
}

// Stand-in sources that record every step they are asked for.
struct FakeRepair {
  // The defaults describe a repair that succeeds: a translocated path, the /Applications copy
  // present, the attribute tool exiting 0, and the relaunch starting. Each case changes one of
  // them.
  std::optional<std::string> path = "/private/var/T/AppTranslocation/42/d/Veloran.app/Contents/MacOS/veloran";
  bool target_exists = true;
  std::optional<int> tool_status = 0;  // a wait status; none: the tool cannot be started
  bool relaunch_starts = true;

  // State shared by the sources and the test through a shared_ptr, so a delayed request_exit can
  // still record into it after its FakeRepair is gone. The mutex guards every field, and changed
  // wakes the waiting test.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> steps;
    std::optional<std::chrono::steady_clock::time_point> exit_at;
    int exits = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  // Declared const because sources() is const; the change goes through the shared pointer.
  void record(std::string step) const {
    std::lock_guard lock(shared->mutex);
    shared->steps.push_back(std::move(step));
  }
  // For example, "/usr/bin/open" with {"/Applications/Veloran.app"} gives
  // "/usr/bin/open|/Applications/Veloran.app".
  static std::string joined(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    for (const auto& arg : args) out += "|" + arg;
    return out;
  }

  // The first four sources capture this and are valid only while this FakeRepair lives.
  // request_exit copies the shared pointer because the test expects it to run only after the
  // answer has returned.
  RepairSources sources() const {
    RepairSources s;
    s.executable_path = [this] {
      record("path");
      return path;
    };
    s.exists = [this](const fs::path& target) {
      record("stat " + target.string());
      return target_exists;
    };
    s.run_and_wait = [this](const std::string& program, const std::vector<std::string>& args) {
      record("run " + joined(program, args));
      return tool_status;
    };
    s.start = [this](const std::string& program, const std::vector<std::string>& args) {
      record("start " + joined(program, args));
      return relaunch_starts;
    };
    s.request_exit = [shared = shared] {
      std::lock_guard lock(shared->mutex);
      shared->exit_at = std::chrono::steady_clock::now();
      ++shared->exits;
      shared->changed.notify_all();
    };
    return s;
  }
};

// Each case stops at a different step. steps lists every call in order, so any step run after a
// failure would show up as an extra entry.
TEST(Translocation, EveryRepairStepWithItsTextAndNothingAfterAFailure) {
  const std::string target = "/Applications/Veloran.app";
  const std::string stat = "stat " + target;
  const std::string xattr = "run /usr/bin/xattr|-dr|com.apple.quarantine|" + target;
  const std::string open = "start /usr/bin/open|" + target;
  struct Case {
    const char* name;
    std::function<void(FakeRepair&)> set_up;
    std::string error;  // empty: the repair succeeds
    std::vector<std::string> steps;
  };
  // 1 << 8 is the wait status of a tool that exited with code 1, and SIGKILL alone is the status
  // of one killed by that signal. Both give the same failure text.
  const std::vector<Case> cases = {
      {"path unknown",
       [](FakeRepair& f) { f.path = std::nullopt; },
       "Could not resolve the running app path",
       {"path"}},
      {"not translocated",
       [](FakeRepair& f) { f.path = "/Applications/Veloran.app/Contents/MacOS/veloran"; },
       "The app is not running from a translocated path",
       {"path"}},
      {"marker without bundle",
       [](FakeRepair& f) { f.path = "/x/AppTranslocation/y/bin/veloran"; },
       "The app is not running from a translocated path",
       {"path"}},
      {"copy missing",
       [](FakeRepair& f) { f.target_exists = false; },
       "Veloran.app was not found in /Applications \u2014 drag the app there from the installer first",
       {"path", stat}},
      {"attribute tool not started",
       [](FakeRepair& f) { f.tool_status = std::nullopt; },
       "Could not run xattr to clear the quarantine flag",
       {"path", stat, xattr}},
      {"attribute tool exits 1",
       [](FakeRepair& f) { f.tool_status = 1 << 8; },
       "Clearing the quarantine flag failed",
       {"path", stat, xattr}},
      {"attribute tool killed",
       [](FakeRepair& f) { f.tool_status = SIGKILL; },
       "Clearing the quarantine flag failed",
       {"path", stat, xattr}},
      {"relaunch not started",
       [](FakeRepair& f) { f.relaunch_starts = false; },
       "Could not relaunch the repaired app",
       {"path", stat, xattr, open}},
      {"repaired", [](FakeRepair&) {}, "", {"path", stat, xattr, open}},
  };
  // Holds each failed case's shared state so its exit count can still be checked once every
  // delayed exit would have fired.
  std::vector<std::shared_ptr<FakeRepair::Shared>> failed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRepair fake;
    c.set_up(fake);
    // The times taken around the call bound the exit: at least DELAYED_EXIT after the call began,
    // and at least a second after the answer.
    const auto before = std::chrono::steady_clock::now();
    const fw::Answer answer = repair_translocation_with_sources(fake.sources());
    const auto answered = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(fake.shared->mutex);
      EXPECT_EQ(fake.shared->steps, c.steps);
      EXPECT_EQ(fake.shared->exits, 0) << "no exit is asked for before the answer";
    }
    if (!c.error.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, "\"" + c.error + "\"");
      failed.push_back(fake.shared);
      continue;
    }
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    std::unique_lock lock(fake.shared->mutex);
    // Waits up to ten seconds. The predicate covers both spurious wakeups and an exit that arrives
    // before the wait begins.
    ASSERT_TRUE(fake.shared->changed.wait_for(lock, std::chrono::seconds(10), [&] { return fake.shared->exits > 0; }));
    EXPECT_GE(*fake.shared->exit_at - before, DELAYED_EXIT);
    EXPECT_GE(*fake.shared->exit_at - answered, std::chrono::milliseconds(1000));
    lock.unlock();
    // The lock is released while sleeping so that a second exit, if any, could be recorded; the
    // count must still be one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.lock();
    EXPECT_EQ(fake.shared->exits, 1);
  }
  // Long after any delayed exit would have come: a failed repair never ends the application.
  std::this_thread::sleep_for(DELAYED_EXIT + std::chrono::milliseconds(300));
  for (const auto& shared : failed) {
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->exits, 0);
  }
}

TEST(Translocation, ThisPlatformNeverRunsTheTools) {
  // The real sources on this platform, with an exit callback that fails the test if it is ever
  // called. The tool runners refuse even /bin/true, while exists looks at the real file system.
  const auto sources = system_repair_sources([] { ADD_FAILURE() << "no exit may be asked for"; });
  EXPECT_EQ(sources.run_and_wait("/bin/true", {}), std::nullopt);
  EXPECT_FALSE(sources.start("/bin/true", {}));
  EXPECT_TRUE(sources.exists("/"));
  EXPECT_FALSE(sources.exists("/nonexistent/Veloran.app"));
  // The test program runs from no translocated folder.
  const auto path = running_executable_path();
  ASSERT_TRUE(path.has_value());
  // The test binary's path ends in host_test and holds no translocation marker. So install_health
  // reports false and the repair stops at its first check with the not-translocated text.
  EXPECT_TRUE(path->ends_with("host_test")) << *path;
  EXPECT_EQ(install_health().json, R"({"translocated":false})");
  const fw::Answer repaired = repair_translocation_with_sources(sources);
  EXPECT_EQ(repaired.json, "\"The app is not running from a translocated path\"");
}

}  // namespace
}  // namespace vl::host
