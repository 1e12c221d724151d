// Processes as /proc shows them: a child's state through its life (sleeping, stopped, a zombie,
// reaped), its parent and group, whatever its name holds, and the listing of every process.
#include "vl/os/proc.hpp"
#include "vl/os/spawn.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::os {
namespace {

namespace fs = std::filesystem;
using vl::test::TempDir;

bool listed(pid_t pid) {
  auto pids = list_processes();
  return pids && std::find(pids->begin(), pids->end(), pid) != pids->end();
}

// Blocks until the child reaches `event` (WSTOPPED or WEXITED) without reaping it.
bool await_child(pid_t pid, int event) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, event | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

TEST(OsProc, OurOwnProcessAsTheKernelSeesIt) {
  auto self = process_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, 'R');  // it is reading its own file
  EXPECT_TRUE(self->live());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  EXPECT_TRUE(listed(::getpid()));
  // Its processor time, against the kernel's own count of it taken on either side: a field read
  // from the wrong place of the line (a fault count, the children's time) falls outside.
  const auto used_seconds = [] {
    rusage usage{};
    EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  for (volatile std::uint64_t spin = 0; used_seconds() < 0.3;) spin = spin + 1;
  const double before = used_seconds();
  auto busy = process_stat(::getpid());
  const double after = used_seconds();
  ASSERT_TRUE(busy);
  const double ticked = static_cast<double>(busy->cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_GT(ticked, before - 0.05);
  EXPECT_LT(ticked, after + 0.05);
  for (pid_t none : {0, -1, -::getpid()}) EXPECT_FALSE(process_stat(none)) << none;
}

TEST(OsProc, AChildThroughItsLifeWhateverItsNameHolds) {
  TempDir dir;
  // The kernel names a process after the file it runs. This name reads like the fields that
  // follow it: a reader that stops at the first ')' takes it for a zombie of parent 7, group 8.
  const fs::path tricky = dir.path() / "p) Z 7 8";
  fs::create_symlink(VL_OS_PROBE_PATH, tricky);
  struct Case {
    const char* what;
    fs::path program;
    bool new_group;
  };
  const Case cases[] = {
      {"plain name, our group", VL_OS_PROBE_PATH, false},
      {"plain name, own group", VL_OS_PROBE_PATH, true},
      {"misleading name, own group", tricky, true},
      {"misleading name, our group", tricky, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnRequest request{.program = c.program.string(),
                         .argv = {"probe", "wait-stdin"},
                         .stdio = {Stdio::Pipe, Stdio::Null, Stdio::Null},
                         .new_process_group = c.new_group};
    auto child = spawn(request);
    ASSERT_TRUE(child);
    const pid_t pid = child->pid;
    const pid_t group = c.new_group ? pid : ::getpgrp();

    auto waiting = process_stat(pid);
    ASSERT_TRUE(waiting);
    EXPECT_NE(std::string("RS").find(waiting->state), std::string::npos) << waiting->state;
    EXPECT_TRUE(waiting->live());
    EXPECT_EQ(waiting->parent, ::getpid());
    EXPECT_EQ(waiting->group, group);
    EXPECT_TRUE(listed(pid));

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(await_child(pid, WSTOPPED));
    auto stopped = process_stat(pid);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, 'T');
    EXPECT_TRUE(stopped->live());
    EXPECT_EQ(stopped->group, group);

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(child->in.close());
    ASSERT_TRUE(await_child(pid, WEXITED));
    auto zombie = process_stat(pid);
    ASSERT_TRUE(zombie);
    EXPECT_EQ(zombie->state, 'Z');
    EXPECT_FALSE(zombie->live());
    EXPECT_EQ(zombie->parent, ::getpid());
    EXPECT_TRUE(listed(pid)) << "a zombie is still listed";

    auto status = wait_pid(pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(process_stat(pid)) << "reaped";
    EXPECT_FALSE(listed(pid));
  }
}

}  // namespace
}  // namespace vl::os
