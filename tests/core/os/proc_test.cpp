// Processes as /proc shows them: a child's state through its life (sleeping, stopped, a zombie,
// reaped), its parent and group, whatever its name holds, and the listing of every process.
#include "vl/os/proc.hpp"
#include "vl/os/spawn.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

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
