// Real children: what they inherit (signals, mask, descriptors, folder, group, environment), what
// their standard descriptors are, and waiting for exactly one of them.
#include "vl/os/spawn.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::os {
namespace {

namespace fs = std::filesystem;
using vl::test::read_file;
using vl::test::TempDir;

// Empty on purpose: it gives SIGUSR1 a disposition other than the default, which the child must
// not keep. In the wait test it also makes a signal interrupt the waiting thread's call instead of
// ending the process.
extern "C" void on_usr1(int) {}

// The probe's report, one "key: value" line each.
std::map<std::string, std::string> describe(SpawnRequest request, const fs::path& report) {
  // The request arrives by value, so the caller's stdio, environment, folder and group settings
  // stay while program and arguments become the probe's describe mode.
  request.program = VL_OS_PROBE_PATH;
  request.argv = {"probe", "describe", report.string()};
  auto child = spawn(request);
  if (!child) {
    ADD_FAILURE() << "spawn: " << child.error().message();
    return {};
  }
  // The probe writes its report beside the target and renames it into place, then exits 0 only if
  // that rename worked. A clean exit therefore means the report is whole.
  auto status = wait_pid(child->pid);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << "the probe failed";
    return {};
  }
  std::map<std::string, std::string> lines;
  std::istringstream in(read_file(report));
  for (std::string line; std::getline(in, line);) {
    // Only the first colon splits, so a value holding colons (an environment entry, a path) stays
    // whole; a line without one gives npos, and npos + 1 wraps to 0.
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // One space is dropped: "handled: 13" gives "13", and "handled:" with nothing after it gives
    // "".
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    lines[line.substr(0, colon)] = value;
  }
  return lines;
}

// Runs `body` with SIGPIPE ignored, a handler on SIGUSR1, the exit signals blocked and a
// descriptor open without close-on-exec: all things the application's own threads have.
template <class Body>
void with_inheritable_state(Body body) {
  // The old dispositions and mask are kept so that every change is undone after `body`, leaving
  // later tests in this process unaffected.
  struct sigaction ignore {
  }, handle{}, old_pipe{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = on_usr1;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR1, &handle, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // The descriptor is passed in so the test can check it lies above 2, where it can only appear in
  // the child's "fds" line as a leak.
  body(leaked);
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(OsSpawn, TheChildStartsCleanWhateverWeHold) {
  TempDir dir;
  with_inheritable_state([&](int leaked) {
    // Were a standard descriptor closed, the leak would fill that slot and look like an ordinary
    // 0-2 in the report.
    ASSERT_GT(leaked, 2);
    SpawnRequest request;
    // The probe prints its environment in order, so the expected "env" line also checks that the
    // entries keep the order given.
    request.env = {"ONLY=this", "AND=that"};
    request.stdio = {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe};
    request.working_dir = dir.path();
    request.new_process_group = true;
    auto report = describe(request, dir.path() / "report");
    EXPECT_EQ(report["handled"], "") << "every disposition back at its default (SIGPIPE too)";
    EXPECT_EQ(report["blocked"], "") << "an empty signal mask";
    EXPECT_EQ(report["fds"], "0 1 2") << "nothing of ours beyond the three standard descriptors";
    EXPECT_EQ(report["stdio"], "pipe pipe pipe");
    // getcwd returns the resolved path, while the temporary folder's path may pass through a link.
    EXPECT_EQ(report["cwd"], fs::canonical(dir.path()).string());
    EXPECT_EQ(report["leader"], "yes");
    EXPECT_EQ(report["env"], "ONLY=this AND=that") << "exactly the environment given";
  });
}

TEST(OsSpawn, StandardDescriptorsAsAsked) {
  TempDir dir;
  // Ours, for the inherited case: a regular file on 0-2 is easy to recognise in the child.
  struct Case {
    std::array<Stdio, 3> stdio;
    const char* seen;
  } cases[] = {
      {{Stdio::Null, Stdio::Null, Stdio::Null}, "null null null"},
      {{Stdio::Pipe, Stdio::Null, Stdio::Inherit}, "pipe null file"},
      {{Stdio::Inherit, Stdio::Pipe, Stdio::Null}, "file pipe null"},
  };
  int saved[3];
  // The test process's own 0-2 are saved and then all pointed at one regular file. dup2 does not
  // copy close-on-exec, so the copies are inheritable although `file` is not.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::dup(fd);
  int file = ::open((dir.path() / "ours").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  for (int fd = 0; fd < 3; ++fd) ::dup2(file, fd);
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    SpawnRequest request;
    request.stdio = c.stdio;
    // Each case writes the same report path; results are only gathered here and checked after 0-2
    // are restored, so failure messages reach the real output.
    seen.push_back(describe(request, dir.path() / "report")["stdio"]);
  }
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ::close(file);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen[i], cases[i].seen);
}

TEST(OsSpawn, PipesCarryTheChildsInputAndOutput) {
  SpawnRequest request;
  request.program = VL_OS_PROBE_PATH;
  request.argv = {"probe", "echo"};
  request.stdio = {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe};
  auto child = spawn(request);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->out && child->err && child->in);
  std::string big(300 * 1024, 'q');  // more than a pipe holds: the child must be reading
  // Written from another thread, because the child echoes as it reads: writing everything first
  // would fill both pipes and leave each side waiting on the other.
  std::thread writer([&] {
    ASSERT_TRUE(write_all(child->in.get(), big));
    ASSERT_TRUE(child->in.close());
  });
  std::string out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = read_some(child->out.get(), buf);
    ASSERT_TRUE(n);
    // End of file comes only once the writer has closed stdin and the probe has finished echoing.
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  std::uint8_t err[64] = {};
  // By the time stdout has ended, the probe has already written its 9-byte stderr line, which fits
  // this buffer.
  auto n = read_full(child->err.get(), err);
  ASSERT_TRUE(n);
  auto status = wait_pid(child->pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(out, big);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(err), *n), "to stderr");
}

TEST(OsSpawn, FailuresStartNothing) {
  struct Case {
    const char* name;
    SpawnRequest request;
    int error;
  } cases[] = {
      {"missing program", {.program = "/nonexistent/program", .argv = {"x"}}, ENOENT},
      {"not on PATH", {.program = "vl-no-such-program", .search_path = true, .argv = {"x"}}, ENOENT},
      {"missing folder", {.program = VL_OS_PROBE_PATH, .argv = {"x"}, .working_dir = "/nonexistent/folder"}, ENOENT},
      {"no argv", {.program = VL_OS_PROBE_PATH}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.request);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), c.error);
  }
  // Nothing was left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A bare name is found through PATH when search_path is set.
  auto found = spawn({.program = "true", .search_path = true, .argv = {"true"}});
  ASSERT_TRUE(found) << found.error().message();
  auto status = wait_pid(found->pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(OsSpawn, WaitTakesOnlyItsOwnChildAndSurvivesSignals) {
  // The first child waits for its stdin to close; the second ends by a signal our own threads
  // block (the child has the default disposition and no mask, so it dies of it).
  SpawnRequest waiting{
      .program = VL_OS_PROBE_PATH, .argv = {"probe", "wait-stdin"}, .stdio = {Stdio::Pipe, Stdio::Null, Stdio::Null}};
  auto first = spawn(waiting);
  ASSERT_TRUE(first);
  SpawnRequest grouped = waiting;
  // Its own group lets kill(-pid) reach only that child and not the test process's group.
  grouped.new_process_group = true;
  auto second = spawn(grouped);
  ASSERT_TRUE(second);

  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  struct sigaction handle {
  }, old_usr1{};
  handle.sa_handler = on_usr1;  // no SA_RESTART: the wait is interrupted
  ::sigaction(SIGUSR1, &handle, &old_usr1);

  pthread_t waiter_handle{};
  std::atomic<bool> waiting_started{false};
  // Starts holding a value, so any error seen later came from wait_pid itself.
  std::expected<int, std::error_code> second_status = 0;
  std::thread waiter([&] {
    waiter_handle = ::pthread_self();
    // Set after the handle is stored; the atomic store makes the handle visible to the loop that
    // waits on this flag.
    waiting_started = true;
    second_status = wait_pid(second->pid);
  });
  while (!waiting_started.load()) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) {
    ::pthread_kill(waiter_handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::kill(-second->pid, SIGTERM), 0);  // the whole group of the second child
  waiter.join();
  ASSERT_TRUE(second_status) << second_status.error().message();
  EXPECT_TRUE(WIFSIGNALED(*second_status) && WTERMSIG(*second_status) == SIGTERM);

  // An empty optional means the first child is still running: waiting for the second neither
  // reaped nor disturbed it.
  auto still = try_wait_pid(first->pid);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the first child was neither reaped nor ended";
  ASSERT_TRUE(first->in.close());
  auto first_status = wait_pid(first->pid);
  ASSERT_TRUE(first_status);
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0);
  // The second wait fails because the child was already reaped by the first.
  EXPECT_FALSE(wait_pid(first->pid)) << "reaped once";

  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(OsSpawn, InheritedEnvironmentNamesEachVariableOnce) {
  ::setenv("VL_KEEP", "kept", 1);
  ::setenv("VL_REPLACE", "old", 1);
  ::setenv("VL_DROP", "dropped", 1);
  // VL_ADDED is given twice and VL_REPLACE already exists, so both are chances to produce a name
  // twice.
  auto env = inherited_environment({{"VL_REPLACE", "new"}, {"VL_ADDED", "added"}, {"VL_ADDED", "second"}}, {"VL_DROP"});
  std::map<std::string, int> counts;
  std::map<std::string, std::string> values;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    ASSERT_NE(eq, std::string::npos) << entry;
    // Counting by name catches duplicates that a map of values would hide, such as an old and a
    // new VL_REPLACE.
    ++counts[entry.substr(0, eq)];
    values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, count] : counts) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(values["VL_KEEP"], "kept");
  EXPECT_EQ(values["VL_REPLACE"], "new");
  EXPECT_EQ(values["VL_ADDED"], "added") << "the first value given wins";
  EXPECT_FALSE(values.contains("VL_DROP"));
  // Variables that no argument names pass through unchanged.
  EXPECT_EQ(values["PATH"], std::getenv("PATH"));
}

}  // namespace
}  // namespace vl::os
