#include "vl/test/processes.hpp"

#include "vl/os/files.hpp"
#include "vl/os/proc.hpp"

#include <unistd.h>

namespace vl::test {
namespace {

// The processes whose /proc/<pid>/stat satisfies `keep`.
template <class Keep>
std::vector<pid_t> processes_where(Keep keep) {
  std::vector<pid_t> out;
  auto pids = os::list_processes();
  if (!pids) return out;
  for (const pid_t pid : *pids) {
    if (auto stat = os::process_stat(pid); stat && keep(*stat)) out.push_back(pid);
  }
  return out;
}

}  // namespace

bool process_alive(pid_t pid) {
  auto stat = os::process_stat(pid);
  return stat && stat->live();
}

bool child_of_self(pid_t pid) {
  auto stat = os::process_stat(pid);
  return stat && stat->parent == ::getpid();
}

std::vector<pid_t> children_of_self() {
  const pid_t self = ::getpid();
  return processes_where([self](const os::ProcessStat& stat) { return stat.parent == self; });
}

std::vector<pid_t> live_members_of(pid_t group) {
  return processes_where([group](const os::ProcessStat& stat) { return stat.group == group && stat.live(); });
}

std::string status_field(pid_t pid, std::string_view field) {
  auto bytes = os::read_regular_file("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  if (!bytes) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') continue;
    line.remove_prefix(field.size() + 1);
    const std::size_t value = line.find_first_not_of(" \t");
    return value == std::string_view::npos ? std::string() : std::string(line.substr(value));
  }
  return {};
}

}  // namespace vl::test
