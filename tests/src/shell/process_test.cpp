// The process entry, observed from outside: descriptor repair in a child started with closed
// standard descriptors, the application's life from start to a signal-requested exit, and no core
// file of a process that holds keys.
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vl::test::HarnessClient;
using vl::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forks, closes the given standard descriptors in the child and execs the probe.
std::string run_probe_with_closed(std::initializer_list<int> closed, const fs::path& report) {
  const char* probe = VL_FD_PROBE_PATH;
  if (probe == nullptr) return "no probe";
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : closed) close(fd);
    execl(probe, probe, report.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "probe failed";
  std::ifstream in(report);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ProcessEntry, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  TempDir dir;
  struct Case {
    std::initializer_list<int> closed;
    const char* expected;
  } cases[] = {
      {{0}, "0:null:rw "},
      {{0, 1, 2}, "0:null:rw 1:null:rw 2:null:rw "},
      {{1}, "1:null:rw "},
      {{2}, "2:null:rw "},
  };
  for (const auto& c : cases) {
    std::string report = run_probe_with_closed(c.closed, dir.path() / "report");
    EXPECT_NE(report.find(c.expected), std::string::npos) << report;
    auto next = report.substr(report.find("next:") + 5);
    EXPECT_GE(std::stoi(next), 3) << report;  // no new file lands on 0..2
  }
}

// The application in its window, from the one launcher of the tests: homes and a runtime folder of
// its own under `home`, standard input at its end at once, standard error ours.
std::unique_ptr<HarnessClient> start_app(const fs::path& home, std::map<std::string, std::string> env = {}) {
  auto app = std::make_unique<HarnessClient>(HarnessClient::Options{
      .program = VL_APP_EXE_PATH, .root = home, .env = std::move(env), .capture_stderr = false, .working_dir = home});
  app->close_stdin();
  return app;
}

::testing::AssertionResult wait_until_up(HarnessClient& app, const fs::path& home) {
  // Loading the webview's libraries takes a while before `main` even runs, and the window's
  // website data lands in the application-data folder well before the window is made (under
  // AddressSanitizer on a loaded machine, 20 s before). The application is up once its setup hook,
  // which runs after the windows are made and just before the event loop, has prepared the
  // spatial repository's folders.
  const fs::path set_up = home / "data" / VL_TEST_IDENTIFIER / "spatial" / "temporary";
  auto started = std::chrono::steady_clock::now();
  while (!fs::is_directory(set_up)) {
    if (app.wait_exit_for(20ms)) return ::testing::AssertionFailure() << "the application ended without being asked to";
    if (std::chrono::steady_clock::now() - started > 60s)
      return ::testing::AssertionFailure() << "the application did not start";
  }
  return ::testing::AssertionSuccess();
}

// Waits for the child up to `limit`; nullopt while it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ProcessEntry, RunsUntilSignalledAndLeavesThroughTheExitPath) {
  struct Case {
    int signal;
  } cases[] = {{SIGTERM}, {SIGINT}, {SIGHUP}};
  for (const auto& c : cases) {
    TempDir home;
    auto app = start_app(home.path());
    ASSERT_TRUE(wait_until_up(*app, home.path()));
    EXPECT_FALSE(app->wait_exit_for(200ms)) << "the application ended without being asked to";
    app->signal(c.signal);
    auto status = app->wait_exit_for(20s);
    ASSERT_TRUE(status) << "no exit after signal " << c.signal;
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by a signal instead of the exit path";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

// --- Core files ---------------------------------------------------------------------------------

constexpr rlim_t CORE_LIMIT = 64u << 20;  // enough for a core of `sleep`; bounds one written by mistake

std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The sanitizer settings of this run with core files allowed (the sanitizer runtimes otherwise set
// RLIMIT_CORE to 0 at start, which would hide what this test looks for).
std::map<std::string, std::string> core_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    std::string options = value != nullptr && *value != '\0' ? std::string(value) + ":" : std::string();
    env[name] = options + "disable_coredump=0";
  }
  return env;
}

// The same as entries for a plain child, with the display and the leak settings.
std::vector<std::string> child_env(std::vector<std::string> env) {
  for (auto& [name, value] : core_env()) env.push_back(name + "=" + value);
  for (const char* name : {"LSAN_OPTIONS", "DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Core files up to CORE_LIMIT for this process and every child it starts from now on.
bool allow_cores() {
  rlimit limit{};
  if (getrlimit(RLIMIT_CORE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? CORE_LIMIT : std::min(CORE_LIMIT, limit.rlim_max);
  return setrlimit(RLIMIT_CORE, &limit) == 0;
}

// Starts `argv` (an absolute path first) in `dir`; it inherits our core-file limit.
pid_t spawn_with_cores(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& dir) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A test run started in the background of a shell inherits SIGQUIT ignored; the child must
    // meet it with its default action.
    signal(SIGQUIT, SIG_DFL);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    sigprocmask(SIG_UNBLOCK, &quit, nullptr);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

std::optional<bool> core_reported(int status) {
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << "status " << status;
  return WIFSIGNALED(status) && WCOREDUMP(status);
}

bool has_core_file(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("core")) return true;
  }
  return false;
}

// Ends the child with SIGQUIT, whose default action writes a core file, and reports whether the
// kernel wrote one (the wait status says so wherever the core pattern puts it).
std::optional<bool> quit_and_report_core(pid_t pid) {
  kill(pid, SIGQUIT);
  auto status = wait_for(pid, 30s);
  if (!status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "the child did not end on SIGQUIT";
    return std::nullopt;
  }
  return core_reported(*status);
}

// The same for the application started by the launcher.
std::optional<bool> quit_and_report_core(HarnessClient& app) {
  app.signal(SIGQUIT);
  auto status = app.wait_exit_for(30s);
  if (!status) {
    app.signal(SIGKILL);
    ADD_FAILURE() << "the application did not end on SIGQUIT";
    return std::nullopt;
  }
  return core_reported(*status);
}

// A process that holds keys is marked non-dumpable at entry: a crash writes no core file, even
// where this machine writes one for an ordinary process (checked first, in the same folder).
TEST(ProcessEntry, NoCoreFileOfAProcessThatHoldsKeys) {
  // With fs.suid_dumpable at 1 or 2 the kernel dumps non-dumpable processes as well (to root, or
  // to a core handler): what this test looks for is then a property of the machine.
  const std::string suid_dumpable = read_first_line("/proc/sys/fs/suid_dumpable");
  if (suid_dumpable != "0") GTEST_SKIP() << "fs.suid_dumpable is " << suid_dumpable;
  // Every child started from here on inherits this process's limit; the launcher gives them every
  // signal at its default, SIGQUIT included.
  ASSERT_TRUE(allow_cores());
  {
    TempDir control;
    pid_t pid = spawn_with_cores({"/bin/sleep", "30"}, child_env({}), control.path());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(200ms);
    auto dumped = quit_and_report_core(pid);
    ASSERT_TRUE(dumped);
    if (!*dumped) {
      GTEST_SKIP() << "this machine writes no core file for an ordinary process (core_pattern "
                   << read_first_line("/proc/sys/kernel/core_pattern") << ")";
    }
  }

  {
    SCOPED_TRACE("the application");
    TempDir home;
    auto app = start_app(home.path(), core_env());
    ASSERT_TRUE(wait_until_up(*app, home.path()));  // by then `main` has long run
    EXPECT_EQ(quit_and_report_core(*app), std::optional<bool>(false));
    EXPECT_FALSE(has_core_file(home.path()));
  }

  {
    SCOPED_TRACE("vl-harness");
    TempDir home;
    HarnessClient harness(HarnessClient::Options{
        .program = VL_HARNESS_PATH, .root = home.path(), .env = core_env(), .working_dir = home.path()});
    // Its first line says the application is built and its setup has run.
    EXPECT_EQ(harness.next_line().value_or(""), R"({"event":"ready"})");
    EXPECT_EQ(quit_and_report_core(harness), std::optional<bool>(false));
    EXPECT_FALSE(has_core_file(home.path()));
  }
}

}  // namespace
