#pragma once
// Processes as the tests look at them from outside, through /proc: who is our child, who is left
// of a group, and what the kernel reports of a process's signals and memory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vl::test {

// Present and neither a zombie nor dead.
bool process_alive(pid_t pid);

// Whether `pid` is our own child, running or a zombie not yet reaped (a process that ends while
// it is looked at is no child any more).
bool child_of_self(pid_t pid);

// Every process that is our own child, running or a zombie we have not reaped.
std::vector<pid_t> children_of_self();

// The live processes of a process group.
std::vector<pid_t> live_members_of(pid_t group);

// One field of /proc/<pid>/status ("SigIgn", "SigBlk", "VmHWM", ...) as written there, without
// the blanks before it; empty when the process or the field is not there.
std::string status_field(pid_t pid, std::string_view field);

// The processor time `pid` has used so far (os::ProcessStat::cpu_ticks, to the nanosecond);
// nothing when the process is not there.
std::optional<std::chrono::nanoseconds> cpu_time_of(pid_t pid);

// Hands every writable mapping of `pid` (each line of /proc/<pid>/maps with "w" among its
// permissions: heap, stacks, anonymous and file-backed data) to `visit`, read whole through
// /proc/<pid>/mem, with the address it starts at. Reading another process's memory takes ptrace
// access to it (for a process that made itself non-dumpable, CAP_SYS_PTRACE): the error says when
// it was refused. A mapping is handed over as far as it reads (one gone meanwhile, or a device's,
// not at all).
std::expected<void, std::string> visit_writable_memory(
    pid_t pid, const std::function<void(std::uintptr_t address, std::string_view bytes)>& visit);

// A user no test runs as ("nobody"), for peers that must be turned away.
inline constexpr uid_t OTHER_UID = 65534;

// Connects to the local socket at `socket_path` from a child that has taken the identity `uid`
// (only root may), writes `line`, and waits up to 20 s for the listener to drop it. Success when
// the listener closed without a byte; the error says what happened instead.
// Whether the other end closed this connected socket within 20 s without a byte (end of input or
// a reset). System calls only: safe in a forked child of a threaded process.
bool peer_dropped(int fd);

std::expected<void, std::string> dropped_when_sent_as(uid_t uid, const std::string& socket_path, std::string_view line);

}  // namespace vl::test
