// vl-harness driven with its input kept open, as a tool would: exits end the process at once, a
// restart keeps the process and its protocol (a line sent right after the restart request is
// answered once, by the restarted image), and no child's output reaches the protocol. The harness
// runs from a copy in a temporary folder, so the executable is relocatable.
#include "harness_driver.hpp"

#include "vl/json/reader.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/spawn.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

class TempFolder {
public:
  TempFolder() {
    char name[] = "/tmp/vl-harness-session-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = made;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

// One running harness: lines are written whenever the test likes, and every printed line is kept.
class Session {
public:
  // `path` entries go first on PATH (a stand-in opener).
  explicit Session(const std::filesystem::path& executable, const std::string& path_first = {}) {
    std::string path = path_first.empty() ? std::string(std::getenv("PATH")) : path_first + ":" + std::getenv("PATH");
    os::SpawnRequest request;
    request.program = executable.string();
    request.argv = {request.program};
    request.env = os::inherited_environment({{"HOME", m_home.path().string()},
                                             {"XDG_DATA_HOME", (m_home.path() / "data").string()},
                                             {"XDG_CONFIG_HOME", (m_home.path() / "config").string()},
                                             {"XDG_RUNTIME_DIR", m_home.path().string()},
                                             {"PATH", path}});
    request.stdio = {os::Stdio::Pipe, os::Stdio::Pipe, os::Stdio::Pipe};
    auto child = os::spawn(request);
    if (!child) throw std::runtime_error("could not start the harness");
    m_pid = child->pid;
    m_in = std::move(child->in);
    m_reader = std::thread([this, out = std::move(child->out)] { read_lines(out.get(), m_lines); });
    m_err_reader = std::thread([this, err = std::move(child->err)] { read_lines(err.get(), m_err_lines); });
  }
  ~Session() {
    m_in = os::Fd();
    if (!m_exit) {
      auto status = wait_exit(20s);
      if (!status) {
        ::kill(m_pid, SIGKILL);
        (void)os::wait_pid(m_pid);
      }
    }
    m_reader.join();
    m_err_reader.join();
  }

  pid_t pid() const { return m_pid; }
  void send(const std::string& text) { ASSERT_TRUE(os::write_all(m_in.get(), text)); }

  // Waits (at most 30 s) until a printed line satisfies `match`; its index.
  std::optional<std::size_t> wait_line(const std::function<bool(const std::string&)>& match, std::size_t from = 0) {
    std::unique_lock lock(m_mutex);
    std::optional<std::size_t> found;
    m_changed.wait_for(lock, 30s, [&] {
      for (std::size_t i = from; i < m_lines.size(); ++i) {
        if (match(m_lines[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::size_t> wait_exact(const std::string& line, std::size_t from = 0) {
    return wait_line([&](const std::string& l) { return l == line; }, from);
  }

  // The exit code, once the process has ended (polled, at most `limit`).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto done = os::try_wait_pid(m_pid);
      if (done && *done) {
        m_exit = WIFEXITED(**done) ? WEXITSTATUS(**done) : 128 + WTERMSIG(**done);
        return m_exit;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  std::vector<std::string> err_lines() {
    std::lock_guard lock(m_mutex);
    return m_err_lines;
  }

private:
  void read_lines(int fd, std::vector<std::string>& into) {
    std::string buffer;
    std::uint8_t chunk[4096];
    for (;;) {
      auto n = os::read_some(fd, chunk);
      if (!n || *n == 0) break;
      buffer.append(reinterpret_cast<const char*>(chunk), *n);
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(m_mutex);
          into.push_back(buffer.substr(0, end));
        }
        m_changed.notify_all();
        buffer.erase(0, end + 1);
      }
    }
  }

  TempFolder m_home;
  pid_t m_pid = -1;
  os::Fd m_in;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::vector<std::string> m_err_lines;
  std::thread m_reader;
  std::thread m_err_reader;
  std::optional<int> m_exit;
};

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
    Session session(VL_HARNESS_PATH);
    ASSERT_TRUE(session.wait_exact(READY));
    session.send(c.line + "\n");
    // Input stays open: the end comes from the exit itself, not from the end of input.
    EXPECT_EQ(session.wait_exit(15s), c.code);
    auto lines = session.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], R"({"event":"exit-requested","code":)" + std::to_string(c.code) + "}");
    EXPECT_EQ(lines.back(), R"({"event":"exit","code":)" + std::to_string(c.code) + "}");
  }
}

TEST(HarnessSession, ARestartKeepsTheProcessAndAnswersWhatWasSentAfterIt) {
  TempFolder folder;
  auto copy = folder.path() / "harness-copy";
  std::filesystem::copy_file(VL_HARNESS_PATH, copy);
  auto bin = install_opener(folder.path());
  Session session(copy, bin.string());
  ASSERT_TRUE(session.wait_exact(READY));
  // A child started before the restart, whose output must not reach the protocol.
  session.send(invoke_line({1, "plugin:shell|open", R"({"path":"https://example.com/before"})"}) + "\n");
  ASSERT_TRUE(session.wait_exact(R"({"id":1,"ok":true,"value":null})"));
  // The restart and the next request in one write: the second line is read by the old image.
  session.send(invoke_line({2, "plugin:process|restart", "{}"}) + "\n" + invoke_line({3, "engine_base", "{}"}) +
               "\n" + R"({"op":"sync","id":4})");
  auto second_ready = session.wait_line([](const std::string& l) { return l == READY; }, 1);
  ASSERT_TRUE(second_ready) << "no second ready";
  // The rest of the partial line follows after the restart.
  session.send("\n");
  auto answer3 = session.wait_exact(R"({"id":3,"ok":true,"value":{"base":"in-process","port":0}})");
  ASSERT_TRUE(answer3);
  EXPECT_GT(*answer3, *second_ready);
  ASSERT_TRUE(session.wait_line([](const std::string& l) { return l.find(R"("id":4)") != std::string::npos; }));
  session.send(invoke_line({5, "plugin:shell|open", R"({"path":"https://example.com/after"})"}) + "\n");
  ASSERT_TRUE(session.wait_exact(R"({"id":5,"ok":true,"value":null})"));
  // Same process, still running the relocated copy.
  EXPECT_FALSE(session.wait_exit(0ms).has_value());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(session.pid()) + "/exe"), copy);

  auto lines = session.lines();
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(count(READY), 2);
  EXPECT_EQ(count(R"({"event":"exit-requested","code":0})"), 1);
  EXPECT_EQ(count(R"({"event":"exit","code":0})"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with(R"({"id":3,)"); }),
            1);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("CHILD-"), std::string::npos) << line;
    EXPECT_TRUE(json::read_json(line)) << line;
  }
  // The openers ran, and what they printed went to standard error.
  for (int i = 0; i < 200 && opened(folder.path()).size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opened(folder.path()), (std::vector<std::string>{"https://example.com/before", "https://example.com/after"}));
}

TEST(HarnessSession, ThePagesOpenHandsOnlyAllowedAddressesToTheOpenerOnce) {
  TempFolder folder;
  auto bin = install_opener(folder.path());
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.com/page", true}, {"mailto:someone@example.com", true}, {"tel:4912345", true},
      {"http://a.b", true},               {"file:///etc/passwd", false},        {"javascript:alert(1)", false},
      {"https://", false},                {"https://-x.example", false},        {"-https://example.com", false},
      {"tel:+4912345", false},            {"", false},                          {"HTTPS://example.com", false},
  };
  Session session(VL_HARNESS_PATH, bin.string());
  ASSERT_TRUE(session.wait_exact(READY));
  session.send(R"({"op":"window-open","label":"call-1","url":"index.html"})"
               "\n");
  std::uint64_t id = 10;
  std::vector<std::string> expected_opened;
  for (const char* webview : {"main", "call-1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(webview) + " " + c.path);
      ++id;
      session.send(invoke_line({id, "plugin:shell|open", R"({"path":)" + quoted(c.path) + "}", std::nullopt, webview}) +
                   "\n");
      std::string expected = c.allowed ? R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":null})"
                                       : R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":"open address is not allowed"})";
      EXPECT_TRUE(session.wait_exact(expected));
      if (c.allowed) expected_opened.push_back(c.path);
    }
  }
  // Spawning, killing and writing to children stay out of the page's reach.
  for (const char* cmd : {"plugin:shell|spawn", "plugin:shell|execute", "plugin:shell|kill", "plugin:shell|stdin_write"}) {
    ++id;
    session.send(invoke_line({id, cmd, R"({"program":"sh","args":["-c","echo CHILD-OUTPUT"]})"}) + "\n");
    auto answered = session.wait_line([&](const std::string& l) { return l.starts_with(R"({"id":)" + std::to_string(id) + ","); });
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
