// The host services through the page bridge: every command reached by name from the main window
// and from a call window alike, with the answers and the files on disk that the page relies on;
// the desktop's opener started (and reaped) for each folder.
#include "harness_driver.hpp"

#include "vl/json/reader.hpp"
#include "vl/os/proc.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// One invocation and the exact answer it must get.
struct Step {
  std::string webview;
  std::string cmd;
  std::string args;
  bool ok;
  std::string answer;  // the exact JSON text; empty: checked by the test itself
};

class HostBridge : public ::testing::Test {
protected:
  HostBridge() { fs::create_directories(home()); }

  fs::path home() const { return m_dir.path() / "home"; }
  fs::path root() const { return home() / "Documents" / "Veloran Kestrava"; }
  fs::path state() const { return root() / ".state"; }

  // Runs the steps (a call window "call-1" is opened first) and checks every answer given.
  HarnessRun run_steps(const std::vector<Step>& steps, HarnessOptions options = {}) {
    options.home = home();
    std::vector<std::string> requests = {R"({"op":"window-open","label":"call-1","url":"index.html"})"};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      requests.push_back(invoke_line({i + 1, steps[i].cmd, steps[i].args, std::nullopt, steps[i].webview}));
    }
    auto run = run_harness(requests, options);
    EXPECT_EQ(run.exit_code, 0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(std::to_string(i + 1) + ": " + step.cmd + " " + step.args + " from " + step.webview);
      auto at = run.position(i + 1);
      if (!at) {
        ADD_FAILURE() << "no answer";
        continue;
      }
      if (step.answer.empty()) {
        EXPECT_EQ(run.lines[*at]["ok"].as_bool(), step.ok) << run.raw[*at];
      } else {
        EXPECT_EQ(run.raw[*at], answer_line(i + 1, step.ok, step.answer));
      }
    }
    return run;
  }

  static std::string value_of(const HarnessRun& run, std::uint64_t id) {
    auto at = run.position(id);
    if (!at) return {};
    const std::string& line = run.raw[*at];
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":";
    if (!line.starts_with(prefix)) return {};
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }

private:
  TempDir m_dir;
};

TEST_F(HostBridge, EveryWindowIsServedAlike) {
  const std::string chart_v1 = R"({"meta":{"schemaVersion":1,"b":2,"a":1},"input":{"name":"A"},"extra":[1]})";
  const std::string chart_v2 = R"({"meta":{"schemaVersion":2},"input":{"name":"A"}})";
  const std::string stub_v2 = R"({"input":{"name":"A"},"meta":{"schemaVersion":2},"rosterStub":true})";
  const std::string chart_path = quoted((root() / "Charts" / "_Client A.json").string());
  const std::string session_path = quoted((root() / "ClientSessions" / "s.json").string());
  const std::string paths = "{\"root\":" + quoted(root().string()) +
                            ",\"charts\":" + quoted((root() / "Charts").string()) +
                            ",\"reports\":" + quoted((root() / "Reports").string()) + "}";
  const std::string session_key = R"("key":"vl-astrologer-session")";
  const std::string data_key = R"("key":"vl-client-data-key")";
  const std::vector<Step> steps = {
      {"main", "vl_paths", "{}", true, paths},
      {"call-1", "vl_paths", "{}", true, paths},
      // A name climbing out of its folder stays inside it; the second save keeps a backup of the first.
      {"call-1", "save_chart_file", R"({"name":"../Client A","json":)" + quoted(chart_v1) + "}", true, chart_path},
      {"main", "save_chart_file", R"({"name":"../Client A","json":)" + quoted(chart_v2) + "}", true, chart_path},
      {"call-1", "list_chart_files", "{}", true, "[" + quoted(chart_v2) + "]"},
      {"main", "list_chart_roster_files", "{}", true, "[" + quoted(stub_v2) + "]"},
      {"main", "save_session_file", R"({"name":"s","json":"x"})", true, session_path},
      {"call-1", "list_session_files", "{}", true, R"(["x"])"},
      {"call-1", "delete_session_file", R"({"name":"s"})", true, "true"},
      {"main", "delete_session_file", R"({"name":"s"})", true, "false"},
      {"main", "list_session_files", "{}", true, "[]"},
      // The key-value store.
      {"call-1", "vl_store_set", "{" + session_key + R"(,"value":"token-1"})", true, "true"},
      {"main", "vl_store_get", "{" + session_key + "}", true, R"("token-1")"},
      {"main", "vl_store_set", "{" + session_key + R"(,"value":"token-2"})", true, "true"},
      {"call-1", "vl_store_get", "{" + session_key + "}", true, R"("token-2")"},
      {"call-1", "vl_store_set", "{" + session_key + R"(,"value":""})", true, "false"},
      {"main", "vl_store_set", R"({"key":"other","value":"v"})", true, "false"},
      {"call-1", "vl_store_get", R"({"key":"other"})", true, "null"},
      {"main", "vl_secret_get_or_create", "{}", true, ""},    // 19: a new key
      {"call-1", "vl_secret_get_or_create", "{}", true, ""},  // 20: the same key
      {"call-1", "vl_store_delete", "{" + data_key + "}", true, "true"},
      {"main", "vl_store_delete", "{" + data_key + "}", true, "false"},
      {"main", "vl_store_delete", R"({"key":"other"})", false, quoted("Secure storage key is not allowed")},
      {"call-1", "vl_store_delete", R"({"key":"Vl-client-data-key"})", false,
       quoted("Secure storage key is not allowed")},
      // Refusals come from the frame, before any body runs, whatever the window.
      {"call-1", "vl_store_set", "{" + session_key + "}", false, missing("vl_store_set", "value")},
      {"main", "vl_store_get", "{}", false, missing("vl_store_get", "key")},
      {"call-1", "save_session_file", R"({"json":"x"})", false, missing("save_session_file", "name")},
      {"main", "delete_chart_file", R"({"name":null})", false,
       quoted("invalid args `name` for command `delete_chart_file`: invalid type: null, expected a string")},
      {"call-1", "vl_store_delete", R"({"key":5})", false,
       quoted("invalid args `key` for command `vl_store_delete`: invalid type: unsigned integer, expected a string")},
      // Last: the chart goes with its backup.
      {"call-1", "delete_chart_file", R"({"name":"../Client A"})", true, "true"},
      {"main", "list_chart_files", "{}", true, "[]"},
  };
  auto run = run_steps(steps);

  const std::string key = value_of(run, 19);
  EXPECT_TRUE(std::regex_match(key, std::regex(R"("[A-Za-z0-9_-]{43}")"))) << key;
  EXPECT_EQ(value_of(run, 20), key);

  // What the commands left on disk: the session alone in an owner-only store, no chart, and the
  // backup of the first save gone with the chart.
  EXPECT_EQ(read_file(state() / "secure-store.json"), "{\n  \"vl-astrologer-session\": \"token-2\"\n}");
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(state() / "secure-store.json"), 0600u);
  std::vector<std::string> charts;
  for (const auto& entry : fs::directory_iterator(root() / "Charts"))
    charts.push_back(entry.path().filename().string());
  EXPECT_EQ(charts, std::vector<std::string>{});
  EXPECT_TRUE(run.opened.empty());
}

TEST_F(HostBridge, ADamagedStoreIsAnsweredAndNeverWrittenOver) {
  fs::create_directories(state());
  const std::string damaged = R"({"vl-client-data-key":"kept-key",)";  // cut short
  write_file(state() / "secure-store.json", damaged);
  const std::vector<Step> steps = {
      {"main", "vl_store_get", R"({"key":"vl-client-data-key"})", true, "null"},
      {"call-1", "vl_store_set", R"({"key":"vl-client-data-key","value":"new"})", true, "false"},
      {"main", "vl_secret_get_or_create", "{}", true, "null"},
      {"call-1", "vl_secret_get_or_create", "{}", true, "null"},
      {"main", "vl_store_delete", R"({"key":"vl-client-data-key"})", false,
       quoted("Native secure storage deletion failed")},
      {"call-1", "vl_store_delete", R"({"key":"vl-astrologer-session"})", false,
       quoted("Native secure storage deletion failed")},
  };
  run_steps(steps);
  EXPECT_EQ(read_file(state() / "secure-store.json"), damaged);
  EXPECT_FALSE(fs::exists(state() / "secure-store.json.tmp"));
}

constexpr std::uintmax_t MIB = 1024u * 1024u;
// What one listing may read in all, and what it may answer: its JSON text, brackets and commas
// included.
constexpr std::uintmax_t LISTING_BUDGET = 256 * MIB;

// A file of `bytes` that takes no disk: a hole, which reads back as zeros.
void make_sparse(const fs::path& path, std::uintmax_t bytes) {
  write_file(path, "");
  fs::resize_file(path, bytes);
}

// Marks a file as last read long ago: a read from now on moves its access time (unless the file
// system keeps none, see records_reads).
void mark_unread(const fs::path& path) {
  const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool read_since_marked(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_atim.tv_sec != 1;
}

// Whether the file system under `folder` records reads (a noatime mount does not).
bool records_reads(const fs::path& folder) {
  const fs::path probe = folder / "read-probe";
  write_file(probe, "p");
  mark_unread(probe);
  (void)read_file(probe);
  const bool recorded = read_since_marked(probe);
  fs::remove(probe);
  return recorded;
}

// The strings of a listing's answer, sorted: the folder's order is the file system's own.
std::vector<std::string> sorted_texts(const std::string& answer) {
  std::vector<std::string> texts;
  auto doc = json::read_json(answer);
  EXPECT_TRUE(doc && doc->is_array()) << answer.substr(0, 200);
  if (!doc || !doc->is_array()) return texts;
  for (const json::Value& v : doc->items()) texts.emplace_back(v.as_string());
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST_F(HostBridge, ListingsPassOverFilesPastTheBoundWithoutReadingThem) {
  const std::string chart = R"({"meta":{"schemaVersion":2},"input":{"name":"A"}})";
  const std::string stub = R"({"input":{"name":"A"},"meta":{"schemaVersion":2},"rosterStub":true})";
  fs::create_directories(root() / "Charts");
  fs::create_directories(root() / "ClientSessions");
  write_file(root() / "Charts" / "a.json", chart);
  write_file(root() / "ClientSessions" / "s.json", "x");
  // 10 GiB linked in forty times to each folder: each link is past the 128 MiB bound. Read up to
  // the bound before being refused, they would cost each listing 5 GiB of reading.
  const fs::path huge = home() / "huge";
  make_sparse(huge, 10240 * MIB);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "huge-" + std::to_string(i) + ".json";
    fs::create_symlink(huge, root() / "Charts" / name);
    fs::create_symlink(huge, root() / "ClientSessions" / name);
  }
  mark_unread(huge);
  run_steps({
      {"main", "list_chart_files", "{}", true, "[" + quoted(chart) + "]"},
      {"call-1", "list_chart_roster_files", "{}", true, "[" + quoted(stub) + "]"},
      {"call-1", "list_session_files", "{}", true, R"(["x"])"},
  });
  if (records_reads(home())) {
    EXPECT_FALSE(read_since_marked(huge)) << "a file past the bound was read";
  }
}

TEST_F(HostBridge, OneListingReadsNoMoreThanItsBudget) {
#if defined(__SANITIZE_THREAD__)
  // Nothing of a listing is threaded, and its instrumented reads of four times 86 MiB and an answer
  // of 172 MiB keep the application running for minutes under ThreadSanitizer.
  GTEST_SKIP() << "single-threaded reads of 344 MiB, which ThreadSanitizer slows past a minute";
#endif
  const std::string small = R"({"meta":{"schemaVersion":2},"input":{"name":"A"}})";
  const std::string small_stub = R"({"input":{"name":"A"},"meta":{"schemaVersion":2},"rosterStub":true})";
  const std::string large_stub = R"({"input":{"name":"B"},"meta":{"schemaVersion":2},"rosterStub":true})";
  fs::create_directories(root() / "Charts");
  write_file(root() / "Charts" / "a.json", small);
  // A chart the roster condenses to a few bytes, padded with spaces (bytes on disk: a hole would
  // read as zeros, which end the JSON text) to a little more than a third of the budget, and
  // linked in three times: any two of them and the small chart are read, never the third, whether
  // the entries are the whole texts or the roster's stubs.
  const fs::path large = home() / "large";
  std::string large_text = R"({"meta":{"schemaVersion":2},"input":{"name":"B"}})";
  large_text.append((LISTING_BUDGET / 3 / MIB + 1) * MIB, ' ');
  write_file(large, large_text);
  for (int i = 0; i < 3; ++i) fs::create_symlink(large, root() / "Charts" / ("large-" + std::to_string(i) + ".json"));
  auto run =
      run_steps({{"main", "list_chart_roster_files", "{}", true, ""}, {"main", "list_chart_files", "{}", true, ""}});
  EXPECT_EQ(sorted_texts(value_of(run, 1)), (std::vector<std::string>{small_stub, large_stub, large_stub}));
  const std::string whole = value_of(run, 2);
  EXPECT_LE(whole.size(), LISTING_BUDGET);
  const std::vector<std::string> texts = sorted_texts(whole);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], small);
  EXPECT_TRUE(texts[1] == large_text && texts[2] == large_text);
}

// The answer line of invocation `id`, read (past any event) until `deadline`: valid until the next
// read; nothing when the output ended or the deadline passed first.
std::optional<std::string_view> answer_line_of(HarnessClient& harness, std::uint64_t id,
                                               std::chrono::steady_clock::time_point deadline) {
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = harness.next_line_view(left);
    if (!line || line->starts_with(prefix)) return line;
  }
}

TEST_F(HostBridge, AListingThatWouldEscapePastItsBudgetIsAnsweredAtOnceAndTheNextCommandWaitsNoLonger) {
#if defined(__SANITIZE_THREAD__)
  // Nothing of a listing is threaded, and its instrumented reads and scans of four times 100 MiB
  // keep the application busy for minutes under ThreadSanitizer.
  GTEST_SKIP() << "single-threaded reads of 400 MiB, which ThreadSanitizer slows past minutes";
#endif
  // What the application spends on the listing and the command behind it is counted in its own
  // processor time: beside a full suite the clock also counts the turns of every other test, and a
  // second of work alone took over five on the clock in CI. The listing that wrote its 1.26 GB
  // answer took over a minute of it.
#if defined(__SANITIZE_ADDRESS__)
  // Each listing still reads and scans 200 MiB, which the instrumented build takes some three times
  // as long over.
  constexpr auto NEXT_WITHIN = std::chrono::seconds(15);
#else
  constexpr auto NEXT_WITHIN = std::chrono::seconds(5);
#endif
  // Six links to 100 MiB of zeros (a hole: no disk used). A file that size is well within both
  // bounds on file bytes, but every zero is six characters of its JSON string (\u0000): each
  // text would take 600 MiB of the answer, more than the whole of it may.
  fs::create_directories(root() / "Charts");
  const fs::path zeros = home() / "zeros";
  make_sparse(zeros, 100 * MIB);
  for (int i = 0; i < 6; ++i) fs::create_symlink(zeros, root() / "Charts" / ("zeros-" + std::to_string(i) + ".json"));

  HarnessClient harness({.program = VL_HARNESS_PATH, .root = home().parent_path()});
  ASSERT_EQ(harness.root() / "home", home());
  ASSERT_TRUE(harness.invoke("vl_paths")["ok"].as_bool());
  std::uint64_t id = 100;
  for (const char* command : {"list_chart_files", "list_chart_roster_files"}) {
    SCOPED_TRACE(command);
    // A small command sent right behind the listing waits for it on the main thread.
    const std::uint64_t listing = ++id;
    const std::uint64_t next = ++id;
    const auto busy_before = vl::test::cpu_time_of(harness.pid());
    ASSERT_TRUE(busy_before);
    harness.send_raw(invoke_line({listing, command, "{}"}));
    harness.send_raw(invoke_line({next, "vl_paths", "{}"}));
    const auto sent = std::chrono::steady_clock::now();
    // Past this the page would long have given up; the answer is checked all the same.
    const auto deadline = sent + std::chrono::seconds(60);
    auto answer = answer_line_of(harness, listing, deadline);
    ASSERT_TRUE(answer) << "no answer to the listing within 60 s";
    const std::string prefix = "{\"id\":" + std::to_string(listing) + ",\"ok\":true,\"value\":";
    ASSERT_TRUE(answer->starts_with(prefix)) << answer->substr(0, 200);
    // The value is the answer's text exactly as the command gave it: no slack to allow for.
    const std::string_view value = answer->substr(prefix.size(), answer->size() - prefix.size() - 1);
    EXPECT_LE(value.size(), LISTING_BUDGET);
    EXPECT_EQ(value.substr(0, 200), "[]") << "every text escapes past the budget";
    auto small = answer_line_of(harness, next, deadline);
    const auto answered = std::chrono::steady_clock::now();
    const auto busy_after = vl::test::cpu_time_of(harness.pid());
    ASSERT_TRUE(small) << "no answer to the command after the listing within 60 s";
    EXPECT_TRUE(small->starts_with("{\"id\":" + std::to_string(next) + ",\"ok\":true,")) << *small;
    ASSERT_TRUE(busy_after);
    const auto busy = *busy_after - *busy_before;
    EXPECT_LT(busy, NEXT_WITHIN) << std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()
                                 << " ms of processor time, "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(answered - sent).count()
                                 << " ms on the clock";
  }
  const int status = harness.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The bytes of address space `pid` has mapped.
std::uintmax_t address_space_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024u;
  }
  return 0;
}

TEST_F(HostBridge, AListingThatDoesNotFitInMemoryIsAnErrorAndTheApplicationGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process on a failed allocation";
#endif
  // A link to 42 MiB of zeros: every zero byte is six characters of the answer (\u0000), 252 MiB
  // in all, which the listing's budget allows.
  fs::create_directories(root() / "Charts");
  const fs::path zeros = home() / "zeros";
  make_sparse(zeros, 42 * MIB);
  fs::create_symlink(zeros, root() / "Charts" / "zeros.json");

  HarnessClient harness({.program = VL_HARNESS_PATH, .root = home().parent_path()});
  ASSERT_EQ(harness.root() / "home", home());
  ASSERT_TRUE(harness.invoke("vl_paths")["ok"].as_bool());
  // From here on the application may map only 192 MiB more: plenty for anything but that answer.
  rlimit limit{};
  ASSERT_EQ(::prlimit(harness.pid(), RLIMIT_AS, nullptr, &limit), 0);
  const std::uintmax_t mapped = address_space_of(harness.pid());
  ASSERT_GT(mapped, 0u);
  limit.rlim_cur = std::min<rlim_t>(mapped + 192 * MIB, limit.rlim_max);
  ASSERT_EQ(::prlimit(harness.pid(), RLIMIT_AS, &limit, nullptr), 0);

  for (const char* command : {"list_chart_files", "list_chart_roster_files"}) {
    SCOPED_TRACE(command);
    auto answer = harness.invoke(command);
    EXPECT_FALSE(answer["ok"].as_bool());
    EXPECT_EQ(answer["error"].as_string(), "the listing does not fit in memory");
  }
  auto sessions = harness.invoke("list_session_files");
  EXPECT_TRUE(sessions["ok"].as_bool());
  EXPECT_TRUE(sessions["value"].is_array() && sessions["value"].size() == 0);
  const int status = harness.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Whether the opener `call` has been waited for: its process is gone, or its number now belongs
// to a process that the application did not start. A zombie keeps its parent until reaped.
bool reaped(const OpenerCall& call) {
  auto stat = os::process_stat(call.pid);
  return !stat || stat->parent != call.parent;
}

TEST_F(HostBridge, EachFolderGoesToTheDesktopsOpenerWhichIsReaped) {
  const std::vector<std::pair<std::string, fs::path>> subs = {
      {R"({"sub":"charts"})", root() / "Charts"},
      {R"({"sub":"reports"})", root() / "Reports"},
      {R"({"sub":"sessions"})", root() / "ClientSessions"},
      {R"({"sub":"Charts"})", root()},
      {R"({"sub":null})", root()},
      {"{}", root()},
  };
  std::vector<Step> steps;
  std::vector<std::string> expected;
  for (const auto& window : {"main", "call-1"}) {
    for (const auto& [args, folder] : subs) {
      steps.push_back({window, "open_vl_folder", args, true, "true"});
      expected.push_back(folder.string());
    }
  }
  // Checked while the application still runs: each opener has ended and been waited for.
  std::vector<OpenerCall> seen;
  std::vector<OpenerCall> unreaped;
  HarnessOptions options;
  options.before_close = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      seen = opener_calls(home());
      unreaped.clear();
      for (const auto& call : seen) {
        if (!reaped(call)) unreaped.push_back(call);
      }
      if (seen.size() >= expected.size() && unreaped.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto run = run_steps(steps, options);
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(unreaped.empty()) << unreaped.size() << " openers not waited for, the first " << unreaped[0].pid;
  std::vector<std::string> targets;
  for (const auto& call : run.opened) {
    targets.push_back(call.target);
    EXPECT_EQ(call.parent, run.opened[0].parent) << "every opener is the application's own child";
  }
  // The openers run side by side, so their records may come in any order.
  std::sort(targets.begin(), targets.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);
}

TEST_F(HostBridge, WithoutAnOpenerTheFolderIsNotOpened) {
  HarnessOptions options;
  options.opener_on_path = false;
  auto run = run_steps({{"main", "open_vl_folder", R"({"sub":"charts"})", true, "false"},
                        {"call-1", "open_vl_folder", "{}", true, "false"},
                        {"call-1", "list_chart_files", "{}", true, "[]"}},
                       options);
  EXPECT_TRUE(run.opened.empty());
}

TEST_F(HostBridge, InstallIdentifierMediaRuleAndTranslocation) {
  const fs::path file = home() / "data" / VL_TEST_IDENTIFIER / "install-id";
  const std::string not_translocated = quoted("The app is not running from a translocated path");
  const std::vector<Step> steps = {
      {"main", "vl_install_id", "{}", true, ""},    // 1: made now
      {"call-1", "vl_install_id", "{}", true, ""},  // 2: the same
      // The answer concerns the label given, not the window asking.
      {"call-1", "vl_grant_call_media", R"({"label":"main"})", true, "true"},
      {"main", "vl_grant_call_media", R"({"label":"call-7"})", true, "true"},
      {"main", "vl_grant_call_media", R"({"label":"call-"})", true, "true"},
      {"main", "vl_grant_call_media", R"({"label":"Main"})", true, "false"},
      {"call-1", "vl_grant_call_media", R"({"label":"call"})", true, "false"},
      {"main", "vl_grant_call_media", R"({"label":""})", true, "false"},
      {"main", "vl_grant_call_media", "{}", false, missing("vl_grant_call_media", "label")},
      {"main", "install_health", "{}", true, R"({"translocated":false})"},
      {"call-1", "install_health", "{}", true, R"({"translocated":false})"},
      {"main", "repair_translocation", "{}", false, not_translocated},
      {"call-1", "repair_translocation", "{}", false, not_translocated},
  };
  auto run = run_steps(steps);
  const std::string id = value_of(run, 1);
  EXPECT_TRUE(
      std::regex_match(id, std::regex(R"("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")")))
      << id;
  EXPECT_EQ(value_of(run, 2), id);
  EXPECT_EQ(read_file(file), id.substr(1, 36) + "\n");
  // A failed repair asks for no exit: the only request is the one at the end of the input.
  std::size_t exits = 0;
  for (const auto& line : run.lines) exits += line["event"].as_string() == "exit-requested" ? 1u : 0u;
  EXPECT_EQ(exits, 1u);
  EXPECT_TRUE(run.opened.empty());
}

TEST_F(HostBridge, AnInstallIdentifierInPlaceIsKeptAndALinkIsNeverWrittenThrough) {
  const fs::path data = home() / "data" / VL_TEST_IDENTIFIER;
  fs::create_directories(data);
  write_file(data / "install-id", " 3F2A1C9E-0B7D-4E21-9A5F-6C8D7E1F2A3B\n");
  run_steps({{"main", "vl_install_id", "{}", true, quoted("3F2A1C9E-0B7D-4E21-9A5F-6C8D7E1F2A3B")}});
  EXPECT_EQ(read_file(data / "install-id"), " 3F2A1C9E-0B7D-4E21-9A5F-6C8D7E1F2A3B\n");

  fs::remove(data / "install-id");
  write_file(data / "elsewhere", "kept");
  fs::create_symlink("elsewhere", data / "install-id");
  run_steps({{"main", "vl_install_id", "{}", true, R"("")"}, {"call-1", "vl_install_id", "{}", true, R"("")"}});
  EXPECT_EQ(read_file(data / "elsewhere"), "kept");
  EXPECT_TRUE(fs::is_symlink(data / "install-id"));
}

}  // namespace
}  // namespace vl::test
