// The owned process tree with real processes: the connector's group is reaped and killed as a
// whole, a leader that left its group is still killed, nothing of ours is left unreaped, and the
// spawned leader starts with clean signal state.
#include "vl/whatsapp/process_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standin.hpp"
#include "vl/os/proc.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

namespace {

using namespace vl::whatsapp;
namespace standin = vl::whatsapp::standin;
using namespace std::chrono_literals;
using vl::test::process_alive;
using vl::whatsapp::standin::LineReader;

OwnedProcessTree spawn_shell(const std::string& script) {
  auto tree = spawn_owned_tree("/bin/sh", {"-c", script});
  if (!tree) ADD_FAILURE() << "spawn: " << tree.error().message();
  return tree ? std::move(*tree) : OwnedProcessTree{};
}

// Polls until the whole tree is gone; its status, or nothing at the deadline.
std::optional<int> wait_gone(OwnedProcessTree& tree, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto status = try_wait_tree(tree);
    if (!status) {
      ADD_FAILURE() << status.error().message();
      return std::nullopt;
    }
    if (*status) return *status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Every case must leave no child of ours behind, running or unreaped.
class ProcessTree : public ::testing::Test {
protected:
  void TearDown() override { EXPECT_TRUE(vl::test::children_of_self().empty()) << "a child of the test was left"; }
};

TEST_F(ProcessTree, SpawnMakesAGroupWithPipesAndCleanSignalState) {
  // The host ignores SIGPIPE and blocks the exit signals; none of it may reach the connector.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t exit_signals, old_mask;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGTERM);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGHUP);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &exit_signals, &old_mask), 0);

  auto spawned = spawn_owned_tree("/bin/cat", {});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(spawned) << spawned.error().message();
  OwnedProcessTree tree = std::move(*spawned);

  EXPECT_EQ(tree.process_group_id, tree.leader_pid);
  EXPECT_EQ(::getpgid(tree.leader_pid), tree.leader_pid);
  // Our ends never reach a later child.
  for (const auto* fd : {&tree.stdin_pipe, &tree.stdout_pipe, &tree.stderr_pipe}) {
    ASSERT_TRUE(fd->valid());
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // Once cat echoes a line it is past its start-up (the loader's files are closed) and waits.
  ASSERT_TRUE(vl::os::write_all(tree.stdin_pipe.get(), "ping\n"));
  LineReader out(tree.stdout_pipe.get());
  ASSERT_EQ(out.next().line, "ping");
  // No standard signal (1-31) ignored, SIGPIPE above all, and none blocked. The C library's two internal
  // real-time signals, which its spawn leaves ignored and every program of it sets up again, are
  // not ours to judge.
  const auto ignored = std::stoull(vl::test::status_field(tree.leader_pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << "ignored standard signals: " << std::hex << ignored;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(vl::test::status_field(tree.leader_pid, "SigBlk"), "0000000000000000");
  // Exactly its three standard descriptors, pipes from us.
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(tree.leader_pid) + "/fd")) {
    fds.push_back(e.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

  // Its input ends when we close our end: cat exits 0 by itself.
  tree.stdin_pipe = {};
  auto status = wait_gone(tree);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// A leader that already ended on its own: terminate sends nothing and reports how it ended.
TEST_F(ProcessTree, LeaderThatAlreadyExited) {
  struct Case {
    const char* script;
    bool succeeded;
  };
  for (const Case& c : {Case{"exit 0", true}, Case{"exit 1", false}, Case{"kill -KILL $$", false}}) {
    SCOPED_TRACE(c.script);
    OwnedProcessTree tree = spawn_shell(c.script);
    auto status = wait_gone(tree);
    ASSERT_TRUE(status);
    EXPECT_EQ(wait_status_succeeded(*status), c.succeeded);
    EXPECT_TRUE(tree.group_gone);
    // Known gone: the group id is neither probed nor signalled again.
    auto again = try_wait_tree(tree);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, status);
    auto signalled = kill_process_group(tree);
    ASSERT_TRUE(signalled);
    EXPECT_FALSE(*signalled);

    auto killed = terminate_tree(tree);
    if (c.succeeded) {
      ASSERT_TRUE(killed) << killed.error().message();
      EXPECT_FALSE(*killed);
    } else {
      ASSERT_FALSE(killed);
      EXPECT_EQ(killed.error().failure, TreeFailure::leader_failed);
      EXPECT_EQ(killed.error().message(), "owned process leader exited unsuccessfully");
    }
  }
}

TEST_F(ProcessTree, RunningLeaderIsKilled) {
  OwnedProcessTree tree = spawn_shell("exec sleep 30");
  auto killed = terminate_tree(tree);
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_TRUE(*killed);
  ASSERT_TRUE(tree.final_status);
  EXPECT_TRUE(WIFSIGNALED(*tree.final_status));
  EXPECT_EQ(WTERMSIG(*tree.final_status), SIGKILL);
  EXPECT_FALSE(process_alive(tree.leader_pid));
}

// The browser outlives the connector: the tree is not gone while any process of its group lives,
// and the kill takes the whole group, even though the grandchild is no child of ours and its
// zombie is left to the system's init (which may reap it only seconds later).
TEST_F(ProcessTree, GrandchildKeepsTheTreeUntilTheGroupIsKilled) {
  OwnedProcessTree tree = spawn_shell("sleep 30 & echo $!; exit 0");
  LineReader out(tree.stdout_pipe.get());
  auto line = out.next();
  ASSERT_EQ(line.status, LineReader::Status::line);
  const pid_t grandchild = static_cast<pid_t>(std::stol(line.line));
  ASSERT_TRUE(process_alive(grandchild));

  // The leader has exited, the tree stays, and the leader is kept unreaped: its pid is the group's
  // id, which must not pass to anyone else while the group may still be signalled.
  auto leader_state = [&] {
    auto stat = vl::os::process_stat(tree.leader_pid);
    return stat ? stat->state : '?';
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (leader_state() != 'Z' && std::chrono::steady_clock::now() < deadline) {
    auto status = try_wait_tree(tree);
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status);
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 5; ++i) {
    auto status = try_wait_tree(tree);
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status) << "a live grandchild keeps the tree";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(leader_state(), 'Z');
  EXPECT_FALSE(tree.leader_status);

  auto killed = terminate_tree(tree);
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_TRUE(*killed);
  EXPECT_FALSE(process_alive(grandchild));
  EXPECT_TRUE(vl::test::live_members_of(tree.process_group_id).empty());
  ASSERT_TRUE(tree.leader_status);
  EXPECT_EQ(*tree.leader_status, 0) << "the leader had exited by itself";
  // The grandchild held the output: it ends now.
  EXPECT_TRUE(out.ends_within(5s));
}

// A connector that ignores SIGTERM is not asked politely here: after the grace it gets SIGKILL.
TEST_F(ProcessTree, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  OwnedProcessTree tree = spawn_shell("trap '' TERM; echo ready; while :; do sleep 1; done");
  LineReader out(tree.stdout_pipe.get());
  ASSERT_EQ(out.next().line, "ready");
  ASSERT_EQ(::killpg(tree.process_group_id, SIGTERM), 0);
  std::this_thread::sleep_for(50ms);
  auto status = try_wait_tree(tree);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status) << "SIGTERM is ignored";

  const auto start = std::chrono::steady_clock::now();
  auto killed = terminate_tree(tree, TerminateTiming{.grace = 200ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_TRUE(*killed);
  EXPECT_GE(took, 200ms);
  EXPECT_TRUE(vl::test::live_members_of(tree.process_group_id).empty());
}

// A tree that ends inside the grace is not killed.
TEST_F(ProcessTree, TreeEndingWithinTheGraceIsNotKilled) {
  OwnedProcessTree tree = spawn_shell("sleep 0.1; exit 0");
  auto killed = terminate_tree(tree, TerminateTiming{.grace = 5s});
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_FALSE(*killed);
}

TEST_F(ProcessTree, NothingLeftToSignal) {
  OwnedProcessTree tree = spawn_shell("exit 0");
  auto status = wait_gone(tree);
  ASSERT_TRUE(status);
  // A record of the same reaped tree that has not yet learnt that its group is gone: killpg finds
  // nothing (ESRCH) and the reaped leader's pid is never signalled.
  OwnedProcessTree stale;
  stale.leader_pid = tree.leader_pid;
  stale.process_group_id = tree.process_group_id;
  stale.leader_status = status;
  stale.final_status = status;
  auto signalled = kill_process_group(stale);
  ASSERT_TRUE(signalled) << signalled.error().message();
  EXPECT_FALSE(*signalled);
}

TEST_F(ProcessTree, InvalidGroupIdsAreNeverSignalled) {
  // 0 would be our own group, 1 (as -1) every process we may signal.
  for (pid_t id : {-5, -1, 0, 1}) {
    SCOPED_TRACE(id);
    OwnedProcessTree tree;
    tree.leader_pid = id;
    tree.process_group_id = id;
    auto status = try_wait_tree(tree);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "invalid process group id");
    auto signalled = kill_process_group(tree);
    ASSERT_FALSE(signalled);
    EXPECT_EQ(signalled.error().failure, TreeFailure::invalid_group);
    EXPECT_FALSE(terminate_tree(tree));
  }
}

// A leader that moved into another group (here: ours) makes killpg find nothing; it is killed by
// its own pid, and our group is never signalled.
TEST_F(ProcessTree, LeaderThatChangedGroupIsKilledAndReaped) {
  vl::test::TempDir scratch;
  standin::Control control(scratch.path() / "control");
  control.set("change-group");
  control.export_to_environment();
  auto spawned = spawn_owned_tree(standin::program_path().string(),
                                  standin::arguments(standin::script_path(), scratch.path() / "data"));
  ASSERT_TRUE(spawned) << spawned.error().message();
  OwnedProcessTree tree = std::move(*spawned);
  ASSERT_TRUE(control.wait_for_log("start"));
  auto start = control.log_of("start").front();
  EXPECT_EQ(start["pid"], static_cast<std::uint64_t>(tree.leader_pid));
  EXPECT_EQ(start["pgid"], static_cast<std::uint64_t>(::getpgrp()));

  auto status = try_wait_tree(tree);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(*status);
  auto killed = terminate_tree(tree);
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_TRUE(*killed);
  ASSERT_TRUE(tree.leader_status);
  EXPECT_TRUE(WIFSIGNALED(*tree.leader_status));
  EXPECT_EQ(WTERMSIG(*tree.leader_status), SIGKILL);
}

// Our end of the connector's input is close-on-exec: a child started after the connector (the
// engine, the opener) does not keep it open, so the connector sees its input end.
TEST_F(ProcessTree, ConnectorSeesItsInputEndWhileALaterChildRuns) {
  vl::test::TempDir scratch;
  standin::Control control(scratch.path() / "control");
  control.export_to_environment();
  auto connector = spawn_owned_tree(standin::program_path().string(),
                                    standin::arguments(standin::script_path(), scratch.path() / "data"));
  ASSERT_TRUE(connector) << connector.error().message();
  LineReader out(connector->stdout_pipe.get());
  ASSERT_EQ(out.next_json()["type"], "HELLO");

  // A later child started by a spawn that does not close our descriptors for us (popen passes on
  // every descriptor that is not close-on-exec); it waits on its own input meanwhile.
  FILE* later = ::popen("cat >/dev/null", "w");
  ASSERT_NE(later, nullptr);

  connector->stdin_pipe = {};
  EXPECT_TRUE(control.wait_for_log("stdin-end"));
  auto status = wait_gone(*connector);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(::pclose(later), 0) << "the later child ran until its own input ended";
}

TEST_F(ProcessTree, SpawnOfAMissingProgramFails) {
  auto tree = spawn_owned_tree("/nonexistent/vl-whatsapp-connector", {"x"});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
