// The process entry, observed from outside: descriptor repair in a child started with closed
// standard descriptors, and the application's life from start to a signal-requested exit.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vl-shell-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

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
    std::string report = run_probe_with_closed(c.closed, dir.path / "report");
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
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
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
    pid_t pid = spawn_app(home.path, null_in);
    close(null_in);
    ASSERT_GT(pid, 0);
    // Loading the webview's libraries takes a while before `main` even runs; the application is
    // up once its window has put its website data into the application-data folder.
    auto started = std::chrono::steady_clock::now();
    while (!fs::exists(home.path / "data") || fs::is_empty(home.path / "data")) {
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

}  // namespace
