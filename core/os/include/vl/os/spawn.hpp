#pragma once
// Child processes: started with posix_spawn only (never fork in a threaded process), without a
// shell, with every signal back at its default and nothing blocked (our threads block the exit
// signals and may ignore SIGPIPE), and with no descriptor of ours except the three it is given.
#include "vl/os/fd.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace vl::os {

// What the child gets on one of its standard descriptors.
enum class Stdio : std::uint8_t {
  Pipe,     // a pipe whose other end the caller receives
  Null,     // /dev/null
  Inherit,  // the same descriptor as ours
};

struct SpawnRequest {
  // A path to the program, or a bare name looked up on PATH when `search_path` is set.
  std::string program{};
  bool search_path = false;
  // The whole argument vector, argv[0] included; passed as it is, never through a shell.
  std::vector<std::string> argv{};
  // "NAME=value" entries, exactly the child's environment (see inherited_environment).
  std::vector<std::string> env{};
  // stdin, stdout, stderr.
  std::array<Stdio, 3> stdio = {Stdio::Null, Stdio::Null, Stdio::Null};
  // The child leads a new process group (its id is the child's pid), so the whole tree it starts
  // can be signalled at once.
  bool new_process_group = false;
  // The child's working folder; empty keeps ours.
  std::filesystem::path working_dir{};
};

struct Child {
  pid_t pid = -1;
  // Our ends of the pipes the request asked for: we write `in`, we read `out` and `err`.
  Fd in;
  Fd out;
  Fd err;
};

// Starts the child. An error is the failure of the spawn itself (no such program, a missing
// working folder, no resources); nothing is left running then.
std::expected<Child, std::error_code> spawn(const SpawnRequest& request);

// Waits for that child (never for any other) and answers its wait status, retrying after EINTR.
std::expected<int, std::error_code> wait_pid(pid_t pid);
// The same without blocking: no value while the child is still running.
std::expected<std::optional<int>, std::error_code> try_wait_pid(pid_t pid);

// Our own environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Replaces this process's image with `program` (argv[0] is the program when `argv` is empty), the
// environment given whole, the signal mask emptied first as a fresh process has it. Returns only on
// failure, with the reason.
std::error_code replace_image(const std::filesystem::path& program, std::vector<std::string> argv,
                              std::vector<std::string> env);
// Our environment with each of `set` replacing or adding its name and each of `unset` removed;
// every name appears once.
std::vector<std::string> inherited_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                               const std::vector<std::string>& unset = {});

}  // namespace vl::os
