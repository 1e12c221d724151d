#pragma once
// What the tests look at from outside: a scratch folder, and processes as /proc shows them.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace vl::test {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-wa-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

struct ProcInfo {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// The state, parent and group of `pid`; nothing once the process has been reaped. A process
// reaped between the open and the read makes the read fail (ESRCH): that too is nothing, where a
// stream would throw out of its buffer.
inline std::optional<ProcInfo> proc_info(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcInfo info;
  char* cursor = text.data() + close + 2;
  info.state = *cursor;
  info.ppid = static_cast<pid_t>(std::strtol(cursor + 1, &cursor, 10));
  info.pgrp = static_cast<pid_t>(std::strtol(cursor, nullptr, 10));
  return info;
}

// Alive: present and neither a zombie nor dead.
inline bool process_alive(pid_t pid) {
  auto info = proc_info(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

// Every process that is our own child (running or a zombie we have not reaped).
inline std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto info = proc_info(pid); info && info->ppid == ::getpid()) out.push_back(pid);
  }
  return out;
}

// Live processes of a process group.
inline std::vector<pid_t> live_members_of(pid_t pgrp) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto info = proc_info(pid); info && info->pgrp == pgrp && info->state != 'Z' && info->state != 'X') {
      out.push_back(pid);
    }
  }
  return out;
}

// One field of /proc/<pid>/status ("SigIgn", "SigBlk", ...), as written there.
inline std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      auto value = line.substr(field.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

}  // namespace vl::test
