#include "vl/fw/child_process.hpp"

#include "vl/fw/command.hpp"
#include "vl/fw/core_commands.hpp"
#include "vl/fw/opener.hpp"
#include "vl/fw/paths.hpp"
#include "vl/os/spawn.hpp"
#include "vl/os/thread.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::fw {

namespace detail {

struct EventQueue {
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<ChildEvent> events;
  bool closed = false;  // the termination has been queued; nothing follows it

  void push(ChildEvent event, bool last = false) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      if (last) closed = true;
    }
    ready.notify_all();
  }
};

// What the handle, the child's own thread and the plugin share. `reaped` is set under `mutex` by
// the thread that reaps, and a kill is sent only under the same lock while it is clear: a pid
// stays ours until it is reaped, so no signal can reach a process that took the number over.
struct ChildRecord {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable reaped_changed;
  bool reaped = false;
};

}  // namespace detail

namespace {

using detail::ChildRecord;
using detail::EventQueue;

std::error_code code_of(int err) noexcept { return {err, std::system_category()}; }

// Splits one stream into lines. A line over the cap is dropped up to its line feed, and no more
// than the cap is ever held: a child that never ends a line cannot grow our memory.
class LineSplitter {
public:
  LineSplitter(EventQueue& queue, ChildEvent::Kind kind) : m_queue(queue), m_kind(kind) {}

  void feed(const char* data, std::size_t size) {
    while (size > 0) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
      std::size_t piece = newline != nullptr ? static_cast<std::size_t>(newline - data) : size;
      if (!m_dropping) {
        if (m_line.size() + piece > ChildProcessPlugin::MAX_LINE) {
          m_line.clear();
          m_line.shrink_to_fit();
          m_dropping = true;
        } else {
          m_line.append(data, piece);
        }
      }
      if (newline == nullptr) return;
      if (!m_dropping) emit();
      m_dropping = false;
      data = newline + 1;
      size -= piece + 1;
    }
  }
  // The end of the stream: a last line without its line feed still counts.
  void finish() {
    if (!m_dropping && !m_line.empty()) emit();
    m_line.clear();
    m_dropping = false;
  }

private:
  void emit() {
    ChildEvent event;
    event.kind = m_kind;
    event.text = std::move(m_line);
    m_line = std::string();
    m_queue.push(std::move(event));
  }

  EventQueue& m_queue;
  ChildEvent::Kind m_kind;
  std::string m_line;
  bool m_dropping = false;
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the child (that pid alone) and marks it reaped under the record's lock, so a kill either
// happens before the reap or not at all.
int reap(ChildRecord& record) {
  std::lock_guard lock(record.mutex);
  auto status = os::wait_pid(record.pid);
  record.reaped = true;
  record.reaped_changed.notify_all();
  return status ? *status : 0;
}

// The child's own thread: reads both output pipes, learns of the child's end through a process
// descriptor, reaps it, reads what is still there for a bounded time, then sends the termination.
void watch_child(std::shared_ptr<ChildRecord> record, std::shared_ptr<EventQueue> queue, os::Fd out, os::Fd err) {
  os::set_thread_name("vl-child-io");
  LineSplitter lines_out(*queue, ChildEvent::Kind::Stdout);
  LineSplitter lines_err(*queue, ChildEvent::Kind::Stderr);
  os::Fd pidfd(pidfd_open(record->pid));
  std::optional<int> status;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  std::array<char, 64 * 1024> buffer{};

  auto report = [&](std::string text) {
    ChildEvent event;
    event.kind = ChildEvent::Kind::Error;
    event.text = std::move(text);
    queue->push(std::move(event));
  };
  auto read_into = [&](os::Fd& fd, LineSplitter& lines) {
    auto got = os::read_some(fd.get(), {reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()});
    if (got && *got > 0) {
      lines.feed(buffer.data(), *got);
      return;
    }
    if (!got) report("failed to read the child's output: " + got.error().message());
    lines.finish();
    fd = os::Fd();
  };

  for (;;) {
    if (status && !out && !err) break;
    int timeout = -1;
    if (drain_until) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    } else if (!pidfd) {
      timeout = 20;  // no process descriptor: the child's end is polled for
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int out_at = -1, err_at = -1, pid_at = -1;
    if (out) {
      out_at = static_cast<int>(count);
      fds[count++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      err_at = static_cast<int>(count);
      fds[count++] = {err.get(), POLLIN, 0};
    }
    if (!status && pidfd) {
      pid_at = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      report(std::string("failed to watch the child: ") + std::strerror(errno));
      break;
    }
    if (out_at >= 0 && fds[static_cast<std::size_t>(out_at)].revents != 0) read_into(out, lines_out);
    if (err_at >= 0 && fds[static_cast<std::size_t>(err_at)].revents != 0) read_into(err, lines_err);
    bool ended = pid_at >= 0 && fds[static_cast<std::size_t>(pid_at)].revents != 0;
    if (!status && !pidfd) {
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(record->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == record->pid;
    }
    if (!status && ended) {
      status = reap(*record);
      drain_until = std::chrono::steady_clock::now() + ChildProcessPlugin::DRAIN_AFTER_REAP;
    }
  }
  if (!status) status = reap(*record);  // the watch failed: the child is still reaped, by pid
  // Whatever a grandchild still holds open is dropped with the pipes here.
  ChildEvent end;
  end.kind = ChildEvent::Kind::Terminated;
  if (WIFEXITED(*status)) end.code = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) end.signal = WTERMSIG(*status);
  queue->push(std::move(end), true);
}

std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

// The page's `open`: only addresses of the opener's rule, handed to the system opener.
Answer shell_open(std::string path) {
  if (!is_openable_url(path)) return answer_error_text("open address is not allowed");
  if (!open_with_system(path)) return answer_error_text("failed to start the system opener");
  return answer_value("null");
}

constexpr CommandRow SHELL_ROWS[] = {
    command<&shell_open, Text<"path">>("open", Mode::Sync),
};
constexpr CommandTable<std::size(SHELL_ROWS)> SHELL_COMMANDS(SHELL_ROWS);

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<ChildEvent> ChildEvents::next() { return next_until(std::chrono::steady_clock::time_point::max()); }

std::optional<ChildEvent> ChildEvents::next_until(std::chrono::steady_clock::time_point deadline) {
  if (!m_queue) return std::nullopt;
  std::unique_lock lock(m_queue->mutex);
  auto has = [this] { return !m_queue->events.empty() || m_queue->closed; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    m_queue->ready.wait(lock, has);
  } else if (!m_queue->ready.wait_until(lock, deadline, has)) {
    return std::nullopt;
  }
  if (m_queue->events.empty()) return std::nullopt;
  ChildEvent event = std::move(m_queue->events.front());
  m_queue->events.pop_front();
  return event;
}

bool ChildEvents::ended() const {
  if (!m_queue) return true;
  std::lock_guard lock(m_queue->mutex);
  return m_queue->closed && m_queue->events.empty();
}

ChildProcess::ChildProcess(std::shared_ptr<detail::ChildRecord> record, int stdin_fd)
    : m_record(std::move(record)), m_stdin(stdin_fd) {}
ChildProcess::~ChildProcess() { close_stdin(); }
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_record(std::move(other.m_record)), m_stdin(std::exchange(other.m_stdin, -1)) {}
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_stdin();
    m_record = std::move(other.m_record);
    m_stdin = std::exchange(other.m_stdin, -1);
  }
  return *this;
}

pid_t ChildProcess::pid() const noexcept { return m_record ? m_record->pid : -1; }

std::expected<void, std::error_code> ChildProcess::write(std::span<const std::uint8_t> bytes) {
  if (m_stdin < 0) return std::unexpected(code_of(EBADF));
  return os::write_all(m_stdin, bytes);
}
std::expected<void, std::error_code> ChildProcess::write(std::string_view text) {
  return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void ChildProcess::close_stdin() noexcept { (void)os::Fd(std::exchange(m_stdin, -1)); }

std::expected<void, std::error_code> ChildProcess::kill() {
  if (!m_record) return std::unexpected(code_of(ESRCH));
  std::lock_guard lock(m_record->mutex);
  if (m_record->reaped) return std::unexpected(code_of(ESRCH));
  if (::kill(m_record->pid, SIGKILL) != 0) return std::unexpected(os::last_error());
  return {};
}

bool ChildProcess::reaped() const {
  if (!m_record) return true;
  std::lock_guard lock(m_record->mutex);
  return m_record->reaped;
}

// ---------------------------------------------------------------------------------------------

const LaunchImage& launch_image() {
  static const LaunchImage image = [] {
    LaunchImage read;
    std::error_code ec;
    read.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    read.arguments = read_cmdline();
    return read;
  }();
  return image;
}

ChildProcessPlugin::ChildProcessPlugin(Settings settings) { adopt(std::move(settings)); }

ChildProcessPlugin::ChildProcessPlugin(std::function<Settings(App&)> settings)
    : m_settings_from_app(std::move(settings)) {
  adopt({});
}

void ChildProcessPlugin::adopt(Settings settings) {
  m_settings = std::move(settings);
  if (m_settings.sidecar_dir.empty()) m_settings.sidecar_dir = vl::fw::sidecar_dir().value_or(std::filesystem::path{});
}

std::expected<void, std::string> ChildProcessPlugin::setup(App& app) {
  if (m_settings_from_app) adopt(m_settings_from_app(app));
  return {};
}

ChildProcessPlugin::~ChildProcessPlugin() = default;

bool ChildProcessPlugin::on_invoke(App& app, Invocation& invocation, std::string_view command) {
  // Spawning, writing to and killing children are native only: no grant lets the page reach
  // them, and without its setting `open` is refused like them.
  if (command == "open" && m_settings.open && dispatch_from(app, SHELL_COMMANDS, command, invocation)) return true;
  invocation.resolver->reject(answer_error_text(CORE_NOT_SUPPORTED).json);
  return true;
}

void ChildProcessPlugin::on_run_event(App&, const RunEvent& event) {
  // After the application's own shutdown has stopped the sidecars in order, whatever is still
  // alive goes, so no child outlives the process or is carried across a restart.
  if (event.kind == RunEvent::Kind::Exit) kill_all_and_reap();
}

std::expected<ChildCommand, std::string> ChildProcessPlugin::sidecar(std::string_view name) const {
  for (const auto& entry : m_settings.sidecars) {
    std::filesystem::path shipped(entry);
    if (!name.empty() && shipped.filename() == name) {
      ChildCommand command;
      command.program = m_settings.sidecar_dir / shipped.filename();
      return command;
    }
  }
  return std::unexpected("no sidecar named " + std::string(name) + " is shipped");
}

std::expected<SpawnedChild, std::string> ChildProcessPlugin::spawn(ChildCommand command) {
  std::vector<std::pair<std::string, std::string>> added;
  added.reserve(command.env.size());
  for (auto& [name, value] : command.env) added.emplace_back(name, std::string(value.view()));
  os::SpawnRequest request;
  request.program = command.program.string();
  request.argv.push_back(request.program);
  request.argv.insert(request.argv.end(), command.args.begin(), command.args.end());
  request.env = os::inherited_environment(added);
  request.stdio = {os::Stdio::Pipe, os::Stdio::Pipe, os::Stdio::Pipe};
  request.working_dir = command.working_dir;
  auto started = os::spawn(request);
  // Every copy of the added values is wiped, started or not; the command's own go with it.
  for (auto& [name, value] : added) crypto::cleanse(value.data(), value.size());
  for (auto& entry : request.env) crypto::cleanse(entry.data(), entry.size());
  if (!started) return std::unexpected("failed to spawn " + request.program + ": " + started.error().message());

  auto record = std::make_shared<ChildRecord>();
  record->pid = started->pid;
  auto queue = std::make_shared<EventQueue>();
  {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_children, [](const auto& weak) { return weak.expired(); });
    m_children.push_back(record);
  }
  try {
    std::thread(watch_child, record, queue, std::move(started->out), std::move(started->err)).detach();
  } catch (const std::system_error&) {
    // No thread to watch it: the child is not left running unwatched.
    (void)::kill(record->pid, SIGKILL);
    (void)reap(*record);
    return std::unexpected("failed to watch " + request.program);
  }
  SpawnedChild spawned;
  spawned.events = ChildEvents(queue);
  spawned.child = ChildProcess(record, started->in.release());
  return spawned;
}

void ChildProcessPlugin::kill_all_and_reap() {
  std::vector<std::shared_ptr<ChildRecord>> alive;
  {
    std::lock_guard lock(m_mutex);
    for (auto& weak : m_children) {
      if (auto record = weak.lock()) alive.push_back(std::move(record));
    }
  }
  auto until = std::chrono::steady_clock::now() + REAP_AT_EXIT;
  for (auto& record : alive) {
    std::unique_lock lock(record->mutex);
    if (!record->reaped) (void)::kill(record->pid, SIGKILL);
  }
  for (auto& record : alive) {
    std::unique_lock lock(record->mutex);
    record->reaped_changed.wait_until(lock, until, [&] { return record->reaped; });
  }
}

ChildProcessPlugin* child_processes(App& app) { return dynamic_cast<ChildProcessPlugin*>(app.plugin("shell")); }

}  // namespace vl::fw
