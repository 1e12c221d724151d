/*
 * Starts child processes with posix_spawn, waits for them, and builds their environments. spawn
 * fills a SpawnSetup with signal attributes and file actions. Each standard stream becomes a new
 * pipe, /dev/null or the parent's own; every descriptor from 3 up is closed, and the working
 * directory may change. The parent's pipe ends come back in the Child. wait_pid and try_wait_pid
 * reap one child, replace_image runs execve in this process, and inherited_environment merges
 * environ with lists of names to set and unset.
 */
#include "vl/os/spawn.hpp"

#include "vl/base/try.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Closing every other descriptor in the child needs posix_spawn_file_actions_addclosefrom_np.
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34)
#error "spawn needs glibc 2.34 or later (posix_spawn_file_actions_addclosefrom_np)"
#endif

namespace vl::os {
namespace {

std::error_code code_of(int err) noexcept { return {err, std::system_category()}; }

// The posix_spawn attribute and action objects, destroyed on every path.
class SpawnSetup {
public:
  // Each init's result is kept so the destructor destroys only what was set up, and init_error
  // reports the first failure.
  SpawnSetup() {
    m_attr_rc = ::posix_spawnattr_init(&m_attr);
    m_actions_rc = ::posix_spawn_file_actions_init(&m_actions);
  }
  ~SpawnSetup() {
    if (m_attr_rc == 0) ::posix_spawnattr_destroy(&m_attr);
    if (m_actions_rc == 0) ::posix_spawn_file_actions_destroy(&m_actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  int init_error() const noexcept { return m_attr_rc != 0 ? m_attr_rc : m_actions_rc; }
  posix_spawnattr_t* attr() noexcept { return &m_attr; }
  posix_spawn_file_actions_t* actions() noexcept { return &m_actions; }

private:
  posix_spawnattr_t m_attr{};
  posix_spawn_file_actions_t m_actions{};
  int m_attr_rc = -1;
  int m_actions_rc = -1;
};

// A child's end of a pipe must not sit on 0-2 itself, or placing one end could overwrite another
// before it is placed (possible when our own standard descriptors are closed).
std::expected<Fd, std::error_code> above_standard(Fd fd) {
  // A descriptor above 2 is kept as it is. Otherwise it is copied to the lowest free number of 3
  // or more, so a pipe end at 1 might become 3.
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_error());
  return Fd(moved);
}

// The text before the first '='; an entry without one is all name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::expected<Child, std::error_code> spawn(const SpawnRequest& request) {
  // argv[0] is never filled in from program, so both are needed.
  if (request.argv.empty() || request.program.empty()) return std::unexpected(code_of(EINVAL));
  SpawnSetup setup;
  if (int rc = setup.init_error(); rc != 0) return std::unexpected(code_of(rc));

  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // Every signal goes back to its default action and the child starts with nothing blocked,
  // whatever this process has set.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  // Group 0 makes the child the leader of a new group numbered by its own pid.
  if (rc == 0 && request.new_process_group) rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) return std::unexpected(code_of(rc));

  Child child;
  Fd* ours[3] = {&child.in, &child.out, &child.err};
  Fd theirs[3];
  // rc is checked after each stream. Inherit leaves it at 0 from the attribute steps, which all
  // had to succeed.
  for (int i = 0; i < 3; ++i) {
    switch (request.stdio[static_cast<std::size_t>(i)]) {
      case Stdio::Pipe: {
        auto pipe = VL_TRY(make_pipe());
        // The child reads its stdin from the read end and writes stdout/stderr into the write end.
        auto child_end = VL_TRY(above_standard(i == 0 ? std::move(pipe.read) : std::move(pipe.write)));
        theirs[i] = std::move(child_end);
        *ours[i] = i == 0 ? std::move(pipe.write) : std::move(pipe.read);
        // The child gets a copy on the stream's own number, and dup2 leaves that copy open across
        // exec. The original end, at 3 or above, is closed by the closefrom action.
        rc = ::posix_spawn_file_actions_adddup2(setup.actions(), theirs[i].get(), i);
        break;
      }
      // The child opens /dev/null read-write directly on the stream's number.
      case Stdio::Null: rc = ::posix_spawn_file_actions_addopen(setup.actions(), i, "/dev/null", O_RDWR, 0); break;
      case Stdio::Inherit: break;
    }
    if (rc != 0) return std::unexpected(code_of(rc));
  }
  // Everything from 3 up is closed in the child, CLOEXEC or not (a library may have opened a
  // descriptor without it).
  rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  // An empty working_dir keeps the parent's current directory.
  if (rc == 0 && !request.working_dir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), request.working_dir.c_str());
  }
  if (rc != 0) return std::unexpected(code_of(rc));

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  // These pointers lead into request's strings, which must stay unchanged until the spawn call
  // returns.
  for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.env.size() + 1);
  // env is passed exactly as given: an empty list gives the child an empty environment, not this
  // process's.
  for (const auto& entry : request.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = request.search_path
           ? ::posix_spawnp(&pid, request.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data())
           : ::posix_spawn(&pid, request.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(code_of(rc));
  child.pid = pid;
  return child;  // the child's ends close here, in us
}

std::expected<int, std::error_code> wait_pid(pid_t pid) {
  if (pid <= 0) return std::unexpected(code_of(ECHILD));
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, 0);
    // The raw status word is returned, to be read with the W* macros. Without WUNTRACED, stopped
    // children are not reported.
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::optional<int>, std::error_code> try_wait_pid(pid_t pid) {
  if (pid <= 0) return std::unexpected(code_of(ECHILD));
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return std::optional<int>(status);
    // Zero means the child has not changed state yet, reported as an empty optional.
    if (got == 0) return std::optional<int>();
    if (got < 0 && errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code replace_image(const std::filesystem::path& program, std::vector<std::string> argv,
                              std::vector<std::string> env) {
  // With no arguments, the program's path becomes argv[0].
  if (argv.empty()) argv.push_back(program.string());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  // execve keeps the signal mask, so it is cleared first so that the new image starts with nothing
  // blocked.
  pthread_sigmask(SIG_SETMASK, &empty, nullptr);
  ::execve(program.c_str(), args.data(), envp.data());
  // execve returns only on failure, so errno holds the reason.
  return std::error_code(errno, std::system_category());
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  // A null environ gives an empty list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

std::vector<std::string> inherited_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                               const std::vector<std::string>& unset) {
  auto named = [](const auto& names, std::string_view name) {
    for (const auto& n : names) {
      if (std::string_view(n) == name) return true;
    }
    return false;
  };
  // A name that set or unset mentions is dropped from environ; names in set are added back below
  // with their new values.
  auto overridden = [&](std::string_view name) {
    for (const auto& [n, _] : set) {
      if (n == name) return true;
    }
    return named(unset, name);
  };
  std::vector<std::string> out;
  std::vector<std::string_view> seen;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = name_of(text);
    // A name our own environment holds twice is passed once (the first, as getenv sees it).
    if (overridden(name) || named(seen, name)) continue;
    seen.push_back(name);
    out.emplace_back(text);
  }
  std::vector<std::string_view> added;
  for (const auto& [name, value] : set) {
    // Of names repeated in set, only the first is added, and a name that is also in unset is left
    // out: unset wins. For example {"A","1"} becomes "A=1" unless "A" is unset.
    if (named(added, name) || named(unset, name)) continue;
    added.push_back(name);
    out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace vl::os
