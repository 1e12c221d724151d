// The process entry, observed from outside: descriptor repair in a child started with closed
// standard descriptors, the application's life from start to a signal-requested exit, and no core
// file of a process that holds keys.
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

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

pid_t spawn_app(const fs::path& home, int stdin_fd) {
  const char* exe = VL_APP_EXE_PATH;
  if (exe == nullptr) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  std::string home_env = "HOME=" + home.string();
  std::string xdg_env = "XDG_DATA_HOME=" + (home / "data").string();
  char* argv[] = {const_cast<char*>(exe), nullptr};
  // The application opens its window on the display the test runs under.
  std::vector<std::string> env = {home_env, xdg_env};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "NO_AT_BRIDGE"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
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
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);  // standard input at end of file at once
    pid_t pid = spawn_app(home.path(), null_in);
    close(null_in);
    ASSERT_GT(pid, 0);
    // Loading the webview's libraries takes a while before `main` even runs; the application is
    // up once its window has put its website data into the application-data folder.
    auto started = std::chrono::steady_clock::now();
    while (!fs::exists(home.path() / "data") || fs::is_empty(home.path() / "data")) {
      ASSERT_FALSE(wait_for(pid, 20ms)) << "the application ended without being asked to";
      ASSERT_LT(std::chrono::steady_clock::now() - started, 60s) << "the application did not start";
    }
    EXPECT_FALSE(wait_for(pid, 200ms)) << "the application ended without being asked to";
    ASSERT_EQ(kill(pid, c.signal), 0);
    auto status = wait_for(pid, 20s);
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

// The environment for a child: the given entries, plus the sanitizer settings of this run with core
// files allowed (the sanitizer runtimes otherwise set RLIMIT_CORE to 0 at start, which would hide
// what this test looks for).
std::vector<std::string> child_env(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    std::string options = value != nullptr && *value != '\0' ? std::string(value) + ":" : std::string();
    env.push_back(std::string(name) + "=" + options + "disable_coredump=0");
  }
  for (const char* name : {"LSAN_OPTIONS", "DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Starts `argv` (an absolute path first) in `dir` with core files allowed up to CORE_LIMIT;
// `stdin_fd` and `stdout_fd` (when not -1) become its standard input and output.
pid_t spawn_with_cores(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& dir,
                       int stdin_fd = -1, int stdout_fd = -1) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  rlimit limit{};
  getrlimit(RLIMIT_CORE, &limit);
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? CORE_LIMIT : std::min(CORE_LIMIT, limit.rlim_max);
  pid_t pid = fork();
  if (pid == 0) {
    // A test run started in the background of a shell inherits SIGQUIT ignored; the child must
    // meet it with its default action.
    signal(SIGQUIT, SIG_DFL);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    sigprocmask(SIG_UNBLOCK, &quit, nullptr);
    if (stdin_fd >= 0) dup2(stdin_fd, 0);
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &limit) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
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
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGQUIT) << "status " << *status;
  return WIFSIGNALED(*status) && WCOREDUMP(*status);
}

// A process that holds keys is marked non-dumpable at entry: a crash writes no core file, even
// where this machine writes one for an ordinary process (checked first, in the same folder).
TEST(ProcessEntry, NoCoreFileOfAProcessThatHoldsKeys) {
  // With fs.suid_dumpable at 1 or 2 the kernel dumps non-dumpable processes as well (to root, or
  // to a core handler): what this test looks for is then a property of the machine.
  const std::string suid_dumpable = read_first_line("/proc/sys/fs/suid_dumpable");
  if (suid_dumpable != "0") GTEST_SKIP() << "fs.suid_dumpable is " << suid_dumpable;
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
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string h = home.path().string();
    pid_t pid = spawn_with_cores({VL_APP_EXE_PATH}, child_env({"HOME=" + h, "XDG_DATA_HOME=" + h + "/data"}),
                                 home.path(), null_in);
    close(null_in);
    ASSERT_GT(pid, 0);
    // Up once its window has put its website data into the application-data folder, by which time
    // `main` has long run.
    auto started = std::chrono::steady_clock::now();
    while (!fs::exists(home.path() / "data") || fs::is_empty(home.path() / "data")) {
      ASSERT_FALSE(wait_for(pid, 20ms)) << "the application ended without being asked to";
      if (std::chrono::steady_clock::now() - started > 60s) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the application did not start";
      }
    }
    EXPECT_EQ(quit_and_report_core(pid), std::optional<bool>(false));
    EXPECT_FALSE(has_core_file(home.path()));
  }

  {
    SCOPED_TRACE("vl-harness");
    TempDir home;
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string h = home.path().string();
    pid_t pid = spawn_with_cores({VL_HARNESS_PATH},
                                 child_env({"HOME=" + h, "XDG_DATA_HOME=" + h + "/data",
                                            "XDG_CONFIG_HOME=" + h + "/config", "XDG_RUNTIME_DIR=" + h}),
                                 home.path(), in[0], out[1]);
    close(in[0]);
    close(out[1]);
    ASSERT_GT(pid, 0);
    // Its first line says the application is built and its setup has run.
    std::string first;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
    EXPECT_EQ(first, R"({"event":"ready"})");
    EXPECT_EQ(quit_and_report_core(pid), std::optional<bool>(false));
    EXPECT_FALSE(has_core_file(home.path()));
    close(in[1]);
    close(out[0]);
  }
}

}  // namespace
