// vl-harness driven with its input kept open, as a tool would: exits end the process at once, a
// restart keeps the process and its protocol (a line sent right after the restart request is
// answered once, by the restarted image), and no child's output reaches the protocol. The harness
// runs from a copy in a temporary folder, so the executable is relocatable.
#include "harness_driver.hpp"

#include "vl/json/reader.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// One running harness, written to whenever the test likes. `path_first` goes first on PATH (a
// stand-in opener).
HarnessClient start_session(const std::filesystem::path& executable, const std::string& path_first = {}) {
  const std::string path = std::getenv("PATH");
  return HarnessClient(
      {.program = executable.string(), .env = {{"PATH", path_first.empty() ? path : path_first + ":" + path}}});
}

// The exit code of a process that exited by itself; -1 for anything else (a signal, a timeout).
int exit_code(std::optional<int> status) { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }

constexpr const char* READY = R"({"event":"ready"})";

// A stand-in opener that prints on its standard output and error and notes each argument.
std::filesystem::path install_opener(const std::filesystem::path& folder) {
  auto bin = folder / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream script(bin / "xdg-open");
  script << "#!/bin/sh\necho CHILD-OUTPUT-$$\necho CHILD-ERROR >&2\nprintf '%s\\n' \"$1\" >> '"
         << (folder / "opened").string() << "'\n";
  script.close();
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  return bin;
}

std::vector<std::string> opened(const std::filesystem::path& folder) {
  std::ifstream in(folder / "opened");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(HarnessSession, ExitsEndTheProcessAtOnceWithTheirCodeWhileInputStaysOpen) {
  struct Case {
    std::string line;
    int code;
  };
  const Case cases[] = {
      {R"({"op":"exit","code":7})", 7},
      {invoke_line({1, "plugin:process|exit", R"({"code":9})"}), 9},
      {invoke_line({1, "plugin:process|exit", "{}"}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto session = start_session(VL_HARNESS_PATH);
    ASSERT_TRUE(session.wait_exact(READY));
    session.send_raw(c.line);
    // Input stays open: the end comes from the exit itself, not from the end of input.
    EXPECT_EQ(exit_code(session.wait_exit_for(15s)), c.code);
    auto lines = session.read_to_end();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], R"({"event":"exit-requested","code":)" + std::to_string(c.code) + "}");
    EXPECT_EQ(lines.back(), R"({"event":"exit","code":)" + std::to_string(c.code) + "}");
  }
}

TEST(HarnessSession, ARestartKeepsTheProcessAndAnswersWhatWasSentAfterIt) {
  TempDir folder("vl-harness-session");
  auto copy = folder.path() / "harness-copy";
  std::filesystem::copy_file(VL_HARNESS_PATH, copy);
  auto bin = install_opener(folder.path());
  auto session = start_session(copy, bin.string());
  ASSERT_TRUE(session.wait_exact(READY));
  // A child started before the restart, whose output must not reach the protocol.
  session.send_raw(invoke_line({1, "plugin:shell|open", R"({"path":"https://example.com/before"})"}));
  ASSERT_TRUE(session.wait_exact(R"({"id":1,"ok":true,"value":null})"));
  // The restart and the next request in one write: the second line is read by the old image.
  session.write_raw(invoke_line({2, "plugin:process|restart", "{}"}) + "\n" + invoke_line({3, "engine_base", "{}"}) +
                    "\n" + R"({"op":"sync","id":4})");
  auto second_ready = session.wait_line([](const std::string& l) { return l == READY; }, 1);
  ASSERT_TRUE(second_ready) << "no second ready";
  // The rest of the partial line follows after the restart.
  session.write_raw("\n");
  auto answer3 = session.wait_exact(R"({"id":3,"ok":true,"value":{"base":"in-process","port":0}})");
  ASSERT_TRUE(answer3);
  EXPECT_GT(*answer3, *second_ready);
  ASSERT_TRUE(session.wait_line([](const std::string& l) { return l.find(R"("id":4)") != std::string::npos; }));
  session.send_raw(invoke_line({5, "plugin:shell|open", R"({"path":"https://example.com/after"})"}));
  ASSERT_TRUE(session.wait_exact(R"({"id":5,"ok":true,"value":null})"));
  // Same process, still running the relocated copy.
  EXPECT_FALSE(session.wait_exit_for(0ms).has_value());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(session.pid()) + "/exe"), copy);

  // The openers ran, and what they printed went to standard error. Once both have run, a sync
  // answered after them closes the transcript: any line of theirs on the protocol came before it.
  for (int i = 0; i < 200 && opened(folder.path()).size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opened(folder.path()),
            (std::vector<std::string>{"https://example.com/before", "https://example.com/after"}));
  session.send_raw(R"({"op":"sync","id":6})");
  ASSERT_TRUE(session.wait_line([](const std::string& l) { return l.find(R"("id":6)") != std::string::npos; }));
  const std::string errors = session.stderr_text();
  EXPECT_NE(errors.find("CHILD-OUTPUT-"), std::string::npos) << errors;
  EXPECT_NE(errors.find("CHILD-ERROR"), std::string::npos) << errors;

  const auto& lines = session.lines();
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(count(READY), 2);
  EXPECT_EQ(count(R"({"event":"exit-requested","code":0})"), 1);
  EXPECT_EQ(count(R"({"event":"exit","code":0})"), 1);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(R"({"id":3,)"); }), 1);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("CHILD-"), std::string::npos) << line;
    EXPECT_TRUE(json::read_json(line)) << line;
  }
}

TEST(HarnessSession, ThePagesOpenHandsOnlyAllowedAddressesToTheOpenerOnce) {
  TempDir folder("vl-harness-session");
  auto bin = install_opener(folder.path());
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.com/page", true},
      {"mailto:someone@example.com", true},
      {"tel:4912345", true},
      {"http://a.b", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://-x.example", false},
      {"-https://example.com", false},
      {"tel:+4912345", false},
      {"", false},
      {"HTTPS://example.com", false},
      {"https://\u2192x", false},
      {"https://\u00e9t\u00e9", true},
      {"mailto:a\u00e9", true},
  };
  auto session = start_session(VL_HARNESS_PATH, bin.string());
  ASSERT_TRUE(session.wait_exact(READY));
  session.send_raw(R"({"op":"window-open","label":"call-1","url":"index.html"})");
  std::uint64_t id = 10;
  std::vector<std::string> expected_opened;
  for (const char* webview : {"main", "call-1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(webview) + " " + c.path);
      ++id;
      session.send_raw(
          invoke_line({id, "plugin:shell|open", R"({"path":)" + quoted(c.path) + "}", std::nullopt, webview}));
      std::string expected =
          c.allowed ? R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":null})"
                    : R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":"open address is not allowed"})";
      EXPECT_TRUE(session.wait_exact(expected));
      if (c.allowed) expected_opened.push_back(c.path);
    }
  }
  // Spawning, killing and writing to children stay out of the page's reach.
  for (const char* cmd :
       {"plugin:shell|spawn", "plugin:shell|execute", "plugin:shell|kill", "plugin:shell|stdin_write"}) {
    ++id;
    session.send_raw(invoke_line({id, cmd, R"({"program":"sh","args":["-c","echo CHILD-OUTPUT"]})"}));
    auto answered =
        session.wait_line([&](const std::string& l) { return l.starts_with(R"({"id":)" + std::to_string(id) + ","); });
    ASSERT_TRUE(answered);
    EXPECT_NE(session.lines()[*answered].find(R"("ok":false)"), std::string::npos) << cmd;
  }
  for (int i = 0; i < 200 && opened(folder.path()).size() < expected_opened.size(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);  // nothing else arrives late
  auto seen = opened(folder.path());
  std::sort(seen.begin(), seen.end());
  std::sort(expected_opened.begin(), expected_opened.end());
  EXPECT_EQ(seen, expected_opened);
}

}  // namespace
}  // namespace vl::test
