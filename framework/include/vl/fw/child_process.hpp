#pragma once
// Child processes that the application runs itself (the sidecars): started without a shell and
// without anything of ours but three pipes, watched line by line, reaped by pid, and killed at exit.
//
// Each child has one thread of its own that reads its output and reaps it; its events arrive in
// order on the child's event stream, and the termination is always the last one, sent once the
// child was reaped (never at the end of its output: a grandchild may hold the pipe). The handle
// writes to the child's standard input and can kill it; it can never signal a pid that the child
// no longer owns.
#include "vl/crypto/secret.hpp"
#include "vl/fw/app.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace vl::fw {

// What a child is started with: the program, its arguments after argv[0] (the program's path),
// variables added to the inherited environment (each name once; a later one replaces an earlier
// one), and its working folder (empty keeps ours). Values that carry secrets live in wiped storage
// and every copy made for the spawn is wiped once the child has started.
struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, crypto::SecretBytes>> env;
  std::filesystem::path working_dir;

  ChildCommand& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  ChildCommand& set_env(std::string name, std::string_view value) {
    env.emplace_back(std::move(name), crypto::SecretBytes::from_text(value));
    return *this;
  }
  ChildCommand& current_dir(std::filesystem::path dir) {
    working_dir = std::move(dir);
    return *this;
  }
};

struct ChildEvent {
  enum class Kind : std::uint8_t { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  // A line without its line feed (Stdout, Stderr), or the text of an error report.
  std::string text;
  // Terminated: the exit code of a child that exited, or the signal that ended it.
  std::optional<int> code;
  std::optional<int> signal;
};

namespace detail {
struct ChildRecord;
struct EventQueue;
}  // namespace detail

// The events of one child, in order. Ends (no more events) after the termination event.
class ChildEvents {
public:
  ChildEvents() = default;
  explicit ChildEvents(std::shared_ptr<detail::EventQueue> queue) : m_queue(std::move(queue)) {}
  // Waits for the next event; none once the stream has ended.
  std::optional<ChildEvent> next();
  // The same, waiting at most until `deadline`; none also when the time ran out (see `ended`).
  std::optional<ChildEvent> next_until(std::chrono::steady_clock::time_point deadline);
  // Whether every event has been taken.
  bool ended() const;

private:
  std::shared_ptr<detail::EventQueue> m_queue;
};

// The handle of a running child. Dropping it closes the child's standard input; it does not kill.
class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(std::shared_ptr<detail::ChildRecord> record, int stdin_fd);
  ~ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept;
  // Writes all of `bytes` to the child's standard input (EPIPE once the child has closed it).
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::error_code> write(std::string_view text);
  // Closes the child's standard input now.
  void close_stdin() noexcept;
  // SIGKILL to the child; ESRCH once it has been reaped (its pid may belong to another process by
  // then, so it is never signalled after that).
  std::expected<void, std::error_code> kill();
  // Whether the child has been reaped.
  bool reaped() const;

private:
  std::shared_ptr<detail::ChildRecord> m_record;
  int m_stdin = -1;
};

struct SpawnedChild {
  ChildEvents events;
  ChildProcess child;
};

// The executable and the arguments of this process as they were at start, read once (the first
// call, made while the application is built): sidecars are found beside this executable, and a
// restart runs it again, even after an update has renamed or replaced the folder it came from.
struct LaunchImage {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // argv[0] included
};
const LaunchImage& launch_image();

// The child-process plugin ("shell"). Native callers spawn through it; the page reaches only its
// `open` command, when the configuration enables it.
class ChildProcessPlugin : public Plugin {
public:
  struct Settings {
    // The packaging's external binaries ("binaries/vl-engine"): the only sidecar names accepted,
    // by their file name.
    std::vector<std::string> sidecars;
    // Whether the page's `open` is enabled.
    bool open = false;
    // Where the sidecar programs are; empty: sidecar_dir() (vl/fw/paths.hpp).
    std::filesystem::path sidecar_dir;
  };
  // How long a reaped child's output is still read (a grandchild may hold the pipe open), and how
  // long the exit waits for the children it kills to be reaped.
  static constexpr std::chrono::milliseconds DRAIN_AFTER_REAP{1000};
  static constexpr std::chrono::milliseconds REAP_AT_EXIT{5000};
  // A longer output line is dropped up to its line feed; no more than this is ever held per stream.
  static constexpr std::size_t MAX_LINE = 64 * 1024;

  explicit ChildProcessPlugin(Settings settings);
  // Settings read from the application while it is built (its configuration is in its context).
  explicit ChildProcessPlugin(std::function<Settings(App&)> settings);
  ~ChildProcessPlugin() override;
  std::string_view name() const override { return "shell"; }
  std::expected<void, std::string> setup(App& app) override;
  bool on_invoke(App& app, Invocation& invocation, std::string_view command) override;
  void on_run_event(App& app, const RunEvent& event) override;

  // The command of the sidecar named `name` ("vl-engine"), or a refusal for a name the packaging
  // does not ship.
  std::expected<ChildCommand, std::string> sidecar(std::string_view name) const;
  // Starts `command`; every environment copy is wiped once it has started.
  std::expected<SpawnedChild, std::string> spawn(ChildCommand command);
  // Kills every child still alive and waits (at most REAP_AT_EXIT) until each has been reaped.
  void kill_all_and_reap();

private:
  void adopt(Settings settings);

  std::function<Settings(App&)> m_settings_from_app;
  Settings m_settings;
  std::mutex m_mutex;
  std::vector<std::weak_ptr<detail::ChildRecord>> m_children;
};

// The plugin registered under "shell" in `app`, or none.
ChildProcessPlugin* child_processes(App& app);

}  // namespace vl::fw
