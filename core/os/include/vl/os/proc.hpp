#pragma once
// Processes as the kernel lists them under /proc: how a process tree is told apart from the
// zombies it leaves (a zombie keeps its id and its group until its parent reaps it, so a signal
// probe cannot tell), and who is whose child.
#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace vl::os {

// What /proc/<pid>/stat says of a process.
struct ProcessStat {
  char state = '?';  // R running, S sleeping, D disk wait, T stopped, Z zombie, X dead, ...
  pid_t parent = 0;
  pid_t group = 0;
  // Processor time used so far, in user and kernel mode together, in clock ticks
  // (sysconf(_SC_CLK_TCK) to the second). Unlike time on the clock, other work on a busy machine
  // does not add to it.
  std::uint64_t cpu_ticks = 0;
  // Neither a zombie nor dead: it still runs, sleeps or is stopped.
  bool live() const noexcept { return state != 'Z' && state != 'X'; }
};

// The state, parent, group and processor time of `pid`; nothing when there is no such process (one that ends
// while its file is read included) or the file does not read as the kernel writes it.
std::optional<ProcessStat> process_stat(pid_t pid);

// The ids of the processes /proc lists now, in its order; processes start and end meanwhile.
std::expected<std::vector<pid_t>, std::error_code> list_processes();

}  // namespace vl::os
