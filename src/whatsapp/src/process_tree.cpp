#include "vl/whatsapp/process_tree.hpp"

#include "vl/base/try.hpp"
#include "vl/os/proc.hpp"
#include "vl/os/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::whatsapp {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<TreeError> io_error(int err) {
  return std::unexpected(TreeError{TreeFailure::io, std::error_code(err, std::system_category())});
}
std::unexpected<TreeError> tree_error(TreeFailure failure) { return std::unexpected(TreeError{failure, {}}); }

// Group ids 0 and 1 (and anything negative) would reach our own group or every process we may
// signal; a record holding one is broken and is never signalled.
bool ids_valid(const OwnedProcessTree& tree) { return tree.leader_pid > 1 && tree.process_group_id > 1; }

enum class Members : std::uint8_t { none, live, unknown };

// Whether a process of group `pgid` that is not a zombie exists, by a walk of /proc. The signal
// probe cannot tell: a zombie belongs to its group until its reaper collects it, so it counts our
// own unreaped leader, and a browser process that an init reaps lazily (a second or two in some
// containers) would look present long after its death. Unknown when /proc cannot be listed.
Members group_members(pid_t pgid) {
  auto pids = os::list_processes();
  if (!pids) return Members::unknown;
  for (const pid_t pid : *pids) {
    if (::getpgid(pid) != pgid) continue;  // the cheap test first
    auto stat = os::process_stat(pid);     // nothing when it ended meanwhile
    if (stat && stat->group == pgid && stat->live()) return Members::live;
  }
  return Members::none;
}

// Waits one poll step (never past `deadline`). While the leader is not reaped the wait ends as
// soon as it exits, through a descriptor of the leader (an unreaped child's pid names no one else):
// ending a connector then costs its exit, not a whole poll step. Without one it simply sleeps.
class PollPause {
public:
  explicit PollPause(const OwnedProcessTree& tree) : m_tree(tree) {
    // A pidfd is close-on-exec from its creation. Without one (an old kernel) the pause sleeps.
    if (!tree.leader_status) m_leader = os::Fd(static_cast<int>(::syscall(SYS_pidfd_open, tree.leader_pid, 0)));
  }
  void wait(std::chrono::milliseconds step, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    const auto left = deadline - now;
    const Clock::duration pause = left < step ? left : Clock::duration(step);
    // Once the leader is reaped its descriptor stays readable: from then on only sleep.
    if (m_leader.valid() && !m_tree.leader_status) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(pause).count();
      pollfd p{m_leader.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(ms));
      if (rc >= 0 || errno == EINTR) return;
    }
    std::this_thread::sleep_for(pause);
  }

private:
  const OwnedProcessTree& m_tree;
  os::Fd m_leader;
};

}  // namespace

std::string TreeError::message() const {
  switch (failure) {
    case TreeFailure::leader_failed: return "owned process leader exited unsuccessfully";
    case TreeFailure::did_not_exit: return "owned process tree did not exit";
    case TreeFailure::state_changed: return "owned process tree state changed before termination";
    case TreeFailure::invalid_group: return "invalid process group id";
    case TreeFailure::io: break;
  }
  return cause.message();
}

std::expected<OwnedProcessTree, std::error_code> spawn_owned_tree(const std::string& program,
                                                                  const std::vector<std::string>& arguments) {
  os::SpawnRequest request;
  request.program = program;
  request.argv.reserve(arguments.size() + 1);
  request.argv.push_back(program);
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.env = os::current_environment();
  request.stdio = {os::Stdio::Pipe, os::Stdio::Pipe, os::Stdio::Pipe};
  request.new_process_group = true;
  os::Child child = VL_TRY(os::spawn(request));
  OwnedProcessTree tree;
  tree.leader_pid = child.pid;
  tree.process_group_id = child.pid;
  tree.stdin_pipe = std::move(child.in);
  tree.stdout_pipe = std::move(child.out);
  tree.stderr_pipe = std::move(child.err);
  return tree;
}

// The leader is reaped only once nothing of its group lives on. Until then its pid, which is the
// group's id, stays ours (alive or a zombie), so a group signal can only ever reach this tree: the
// number cannot pass to a process or group of someone else.
std::expected<std::optional<int>, TreeError> try_wait_tree(OwnedProcessTree& tree) {
  if (!ids_valid(tree)) return tree_error(TreeFailure::invalid_group);
  if (tree.group_gone) return tree.final_status;

  if (!tree.leader_status) {
    // Has the leader exited? Looked at without reaping it.
    siginfo_t info{};
    int rc;
    do {
      info.si_pid = 0;
      rc = ::waitid(P_PID, static_cast<id_t>(tree.leader_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return io_error(errno);
    if (info.si_pid == 0) return std::optional<int>();  // the leader runs

    const Members members = group_members(tree.process_group_id);
    if (members == Members::live) return std::optional<int>();

    // Reap what of the group is our own child (the leader, unless it left the group), then the
    // leader by its pid.
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(-tree.process_group_id, &status, WNOHANG);
      if (got > 0) {
        if (got == tree.leader_pid) tree.leader_status = status;
        continue;
      }
      if (got == 0 || errno == ECHILD) break;
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (!tree.leader_status) {
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(tree.leader_pid, &status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return io_error(errno);
      if (got == 0) return std::optional<int>();  // cannot be: it has exited
      tree.leader_status = status;
    }
    tree.final_status = tree.leader_status;
    if (members == Members::none) {
      tree.group_gone = true;
      return tree.final_status;
    }
  }
  if (!tree.final_status) tree.final_status = tree.leader_status;

  // Only when /proc could not be read (or for a record whose leader was reaped elsewhere): the
  // signal probe, which takes a zombie of the group for a live process.
  if (::kill(-tree.process_group_id, 0) == 0 || errno == EPERM) {
    const Members members = group_members(tree.process_group_id);
    if (members != Members::none) return std::optional<int>();
  } else if (errno != ESRCH) {
    return io_error(errno);
  }
  tree.group_gone = true;
  return tree.final_status;
}

std::expected<bool, TreeError> kill_process_group(OwnedProcessTree& tree) {
  if (!ids_valid(tree)) return tree_error(TreeFailure::invalid_group);
  if (tree.group_gone) return false;
  bool signalled = false;
  if (::killpg(tree.process_group_id, SIGKILL) == 0) {
    signalled = true;
  } else if (errno != ESRCH && errno != ENOENT && errno != EINVAL) {
    return io_error(errno);
  }
  // An unreaped child's pid is still ours (alive or a zombie), so this reaches the leader and
  // nobody else, even when it left the group and killpg found nothing.
  if (!tree.leader_status) {
    if (::kill(tree.leader_pid, SIGKILL) == 0) {
      signalled = true;
    } else if (errno != ESRCH) {
      return io_error(errno);
    }
  }
  return signalled;
}

std::expected<bool, TreeError> terminate_tree(OwnedProcessTree& tree, const TerminateTiming& timing) {
  PollPause pause(tree);
  const auto grace_end = Clock::now() + timing.grace;
  for (;;) {
    if (const std::optional<int> status = VL_TRY(try_wait_tree(tree))) {
      if (wait_status_succeeded(*status)) return false;
      return tree_error(TreeFailure::leader_failed);
    }
    if (Clock::now() >= grace_end) break;
    pause.wait(timing.poll, grace_end);
  }

  if (VL_TRY(kill_process_group(tree))) {
    const auto deadline = Clock::now() + timing.kill_wait;
    for (;;) {
      if (VL_TRY(try_wait_tree(tree))) return true;
      if (Clock::now() >= deadline) return tree_error(TreeFailure::did_not_exit);
      pause.wait(timing.poll, deadline);
    }
  }

  // Nothing was left to signal: the tree must have ended just now.
  const std::optional<int> status = VL_TRY(try_wait_tree(tree));
  if (!status) return tree_error(TreeFailure::state_changed);
  if (wait_status_succeeded(*status)) return false;
  return tree_error(TreeFailure::leader_failed);
}

}  // namespace vl::whatsapp
