#include "vl/os/proc.hpp"

#include "vl/base/try.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/files.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>

namespace vl::os {
namespace {

// A stat line is a short name (15 bytes) and about fifty numbers: well under this.
constexpr std::size_t STAT_LINE_MAX = 4096;

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// One decimal number after a single space at `at`, which moves past it.
std::optional<long> next_number(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != ' ') return std::nullopt;
  ++at;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::array<std::uint8_t, STAT_LINE_MAX> buffer{};
  auto read = read_regular_file_into("/proc/" + std::to_string(pid) + "/stat", buffer);
  if (!read) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), *read);
  // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses of its own, but
  // nothing after it does, so the last ')' closes it.
  std::size_t at = text.rfind(')');
  if (at == std::string_view::npos || at + 3 > text.size() || text[at + 1] != ' ') return std::nullopt;
  ProcessStat stat;
  stat.state = text[at + 2];
  at += 3;
  auto parent = next_number(text, at);
  auto group = parent ? next_number(text, at) : std::nullopt;
  if (!group) return std::nullopt;
  stat.parent = static_cast<pid_t>(*parent);
  stat.group = static_cast<pid_t>(*group);
  // Then session, terminal, its group, flags and four counts of faults; utime and stime follow.
  for (int field = 0; field < 8; ++field) {
    if (!next_number(text, at)) return std::nullopt;
  }
  auto user = next_number(text, at);
  auto system = user ? next_number(text, at) : std::nullopt;
  if (!system || *user < 0 || *system < 0) return std::nullopt;
  stat.cpu_ticks = static_cast<std::uint64_t>(*user) + static_cast<std::uint64_t>(*system);
  return stat;
}

std::expected<std::vector<pid_t>, std::error_code> list_processes() {
  auto fd = VL_TRY(open_fd("/proc", O_RDONLY | O_DIRECTORY));
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd.get()));
  if (dir == nullptr) return std::unexpected(last_error());
  (void)fd.release();  // the listing owns the descriptor now
  std::vector<pid_t> pids;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return pids;
    }
    const std::string_view name(entry->d_name);
    long pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;  // not a process entry
    pids.push_back(static_cast<pid_t>(pid));
  }
}

}  // namespace vl::os
