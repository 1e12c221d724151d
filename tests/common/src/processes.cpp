/*
 * Test probes for processes read through /proc. They cover liveness, parentage, process-group
 * membership, single status fields, CPU time and the contents of every writable memory mapping.
 * dropped_when_sent_as forks a child that switches to another user, connects to a local socket and
 * writes a line. The exit code of that child tells the parent whether the listener dropped it.
 */
#include "vl/test/processes.hpp"

#include "vl/os/fd.hpp"
#include "vl/os/files.hpp"
#include "vl/os/local_socket.hpp"
#include "vl/os/proc.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fcntl.h>

#include <poll.h>
#include <sys/wait.h>

#include <unistd.h>

namespace vl::test {
namespace {

// The processes whose /proc/<pid>/stat satisfies `keep`.
template <class Keep>
std::vector<pid_t> processes_where(Keep keep) {
  // An unreadable process list gives an empty result. A pid whose stat cannot be read, for example
  // because it ended after being listed, is skipped.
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

// Returns the trimmed value of one "Name:\tvalue" line of /proc/<pid>/status, reading at most 64
// KiB. For field "VmRSS" and the line "VmRSS:\t  1234 kB" it returns "1234 kB". A missing file or
// a missing field both give an empty string.
std::string status_field(pid_t pid, std::string_view field) {
  auto bytes = os::read_regular_file("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  if (!bytes) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The character right after the name must be ':'. This keeps field "Vm" from matching the line
    // "VmRSS:".
    if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') continue;
    line.remove_prefix(field.size() + 1);
    const std::size_t value = line.find_first_not_of(" \t");
    return value == std::string_view::npos ? std::string() : std::string(line.substr(value));
  }
  return {};
}

std::optional<std::chrono::nanoseconds> cpu_time_of(pid_t pid) {
  auto stat = os::process_stat(pid);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!stat || ticks_per_second <= 0) return std::nullopt;
  // Multiplying before dividing keeps fractions of a second. For example, 250 ticks at 100 ticks
  // per second become 250 × 10^9 / 100 = 2.5 × 10^9 ns.
  return std::chrono::nanoseconds(stat->cpu_ticks * 1'000'000'000ULL / static_cast<std::uint64_t>(ticks_per_second));
}

std::expected<void, std::string> visit_writable_memory(
    pid_t pid, const std::function<void(std::uintptr_t address, std::string_view bytes)>& visit) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // Opening the memory is where the kernel checks ptrace access, before any map is looked at.
  const os::Fd mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) {
    const int error = errno;
    return std::unexpected("ptrace access to process " + std::to_string(pid) + " refused: " + std::strerror(error));
  }
  // The maps file is read only after the open of mem has succeeded, and only up to 64 MiB.
  auto maps = os::read_regular_file(proc + "/maps", 64u * 1024u * 1024u);
  if (!maps) return std::unexpected("the maps of process " + std::to_string(pid) + " could not be read");
  const std::string_view text(reinterpret_cast<const char*>(maps->data()), maps->size());
  std::string bytes;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // "begin-end perms offset device inode path"
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    // line[space + 2] is the third permission character. In "7f00-7f10 rw-p ..." the space is at 9
    // and line[11] is 'w'. Requiring size ≥ space + 5 ensures all four permission characters
    // exist.
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space || line.size() < space + 5 ||
        line[space + 2] != 'w') {
      continue;
    }
    const std::uintptr_t begin = std::stoull(std::string(line.substr(0, dash)), nullptr, 16);
    const std::uintptr_t stop = std::stoull(std::string(line.substr(dash + 1, space - dash - 1)), nullptr, 16);
    // The buffer is reused for each mapping and is resized without zero-filling, because pread
    // overwrites the part that is then passed on.
    bytes.resize_and_overwrite(stop - begin, [](char*, std::size_t n) noexcept { return n; });
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(mem.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(begin + got));
      if (n < 0 && errno == EINTR) continue;
      // A read error or a zero-byte read ends this mapping early. Only the bytes read so far are
      // visited.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The view points into the reused buffer, so it is valid only during the call to visit. A
    // mapping from which nothing could be read is skipped.
    if (got != 0) visit(begin, std::string_view(bytes).substr(0, got));
  }
  return {};
}

// Waits up to 20 s for the socket to become readable. End of file or a connection reset counts as
// dropped. A byte of data, a timeout or a poll failure does not.
bool peer_dropped(int fd) {
  pollfd in{fd, POLLIN, 0};
  if (::poll(&in, 1, 20000) != 1) return false;
  char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::expected<void, std::string> dropped_when_sent_as(uid_t uid, const std::string& socket_path,
                                                      std::string_view line) {
  const pid_t child = ::fork();
  if (child == 0) {
    // System calls only from here on: the parent has threads.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    auto peer = os::connect_local(socket_path, std::chrono::seconds(5));
    if (!peer) ::_exit(11);
    // A listener that checks the peer first may close before the line is written: dropped too.
    (void)os::send_all(peer->get(), line);
    pollfd in{peer->get(), POLLIN, 0};
    // When this poll returns, the one inside peer_dropped finds the socket already readable and
    // does not wait again.
    if (::poll(&in, 1, 20000) != 1) ::_exit(13);
    ::_exit(peer_dropped(peer->get()) ? 0 : 14);
  }
  if (child < 0) return std::unexpected(std::string("fork failed"));
  int status = 0;
  // A child killed by a signal is reported with its raw wait status.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return std::unexpected("the peer did not end normally: status " + std::to_string(status));
  }
  switch (WEXITSTATUS(status)) {
    case 0: return {};
    case 10: return std::unexpected(std::string("the peer could not take the user"));
    case 11: return std::unexpected(std::string("the peer could not connect"));
    case 13: return std::unexpected(std::string("the listener kept the peer for 20 s"));
    // This covers exit code 14, which means the listener sent data instead of closing.
    default: return std::unexpected(std::string("the listener answered the peer"));
  }
}

}  // namespace vl::test
