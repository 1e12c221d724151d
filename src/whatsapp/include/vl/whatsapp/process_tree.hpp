#pragma once
// The connector's process tree: the connector leads a process group of its own, and the browser
// it starts joins that group. The host owns the whole group and counts it gone only once the
// leader has been reaped and no live process of the group is left.
#include "vl/os/fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "vl/whatsapp/limits.hpp"

namespace vl::whatsapp {

struct OwnedProcessTree {
  pid_t leader_pid = -1;
  // The group to reap and signal; the leader's pid, since the leader made the group.
  pid_t process_group_id = -1;
  // The leader's raw wait status once this record has reaped it (which try_wait_tree does only once
  // nothing else of the group lives).
  std::optional<int> leader_status;
  // Set once the leader's status is known for good; from then on only the group is probed.
  std::optional<int> final_status;
  // Set once the group was found empty. An empty group gains no members, so the tree is gone for
  // good and its id is never probed nor signalled again: the number is free from then on and may
  // come to name someone else's process or group.
  bool group_gone = false;
  // The pipe ends made at spawn, the connector's standard input, output and error. (The C
  // library's stdin, stdout and stderr are macros, hence the names.) Whoever launches the
  // connector takes them out; releasing the tree closes those still here and does nothing else.
  os::Fd stdin_pipe;
  os::Fd stdout_pipe;
  os::Fd stderr_pipe;
};

// A wait status counts as success only when the leader exited normally with code 0.
constexpr bool wait_status_succeeded(int status) noexcept { return status == 0; }

enum class TreeFailure : std::uint8_t {
  io,             // a system call failed; `cause` says which error
  leader_failed,  // the leader exited unsuccessfully on its own
  did_not_exit,   // the tree was still there when the wait after SIGKILL ended
  state_changed,  // nothing was left to signal, yet the tree was still found running
  invalid_group,  // the record holds no valid group id
};

struct TreeError {
  TreeFailure failure = TreeFailure::io;
  std::error_code cause{};
  // "owned process leader exited unsuccessfully", "owned process tree did not exit", "owned
  // process tree state changed before termination", "invalid process group id", or the system's
  // text of `cause`.
  std::string message() const;
};

// Starts `program` with `arguments` after argv[0] (which is the program itself) as the leader of a new process group
// with three pipes on its standard descriptors. It inherits our environment and working folder;
// every signal is back at its default (SIGPIPE included, which the host ignores) and nothing is
// blocked (the host blocks the exit signals), so the connector and the browser it starts can be
// stopped normally. No other descriptor of ours reaches it, and our ends of the pipes are
// close-on-exec, so no later child keeps the connector's input open.
std::expected<OwnedProcessTree, std::error_code> spawn_owned_tree(const std::string& program,
                                                                  const std::vector<std::string>& arguments);

// Never blocks. A status once the whole tree is gone (no live process left in the group and the
// leader reaped); nothing while any process of the group remains. The leader is reaped only then:
// until the group is empty its pid, which is also the group's id, stays ours, so no signal of this
// record can reach a process that took over the number. Zombies of the group that are not our
// children (a browser process that the system's init reaps late) count as gone: they are dead and
// only wait for their own reaper. Never waits for any child but the group's and the leader.
std::expected<std::optional<int>, TreeError> try_wait_tree(OwnedProcessTree& tree);

// SIGKILL to the tree's group and, while the leader is not reaped, to the leader itself (a leader
// that moved to another group would otherwise escape; an unreaped child's pid cannot name anyone
// else). True when something was signalled; false when nothing was left (the group not found, or
// known gone). Never signals a group other than the tree's own.
std::expected<bool, TreeError> kill_process_group(OwnedProcessTree& tree);

struct TerminateTiming {
  // How long the tree may end by itself before it is killed. The connector's own stop gives its
  // grace through its stop loop, so the default is none: checked once, then killed.
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds poll = TREE_POLL_INTERVAL;
  std::chrono::milliseconds kill_wait = TREE_KILL_WAIT;
};

// Makes sure the tree is gone: true when SIGKILL was needed. A leader that already exited
// unsuccessfully on its own is the failure "leader exited unsuccessfully", with no signal sent.
std::expected<bool, TreeError> terminate_tree(OwnedProcessTree& tree, const TerminateTiming& timing = {});

}  // namespace vl::whatsapp
