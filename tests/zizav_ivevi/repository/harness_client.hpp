/*
 * Runs a program as a child with its standard input, output and error piped, and talks to it one
 * JSON line at a time. Requests go out through send or send_raw, with ids from a per-client
 * counter that starts at 1. The next method buffers stdout chunks and splits them at newlines. The
 * answer method discards lines until one carries the wanted id, so events that arrive meanwhile
 * are lost. The destructor closes stdin and, unless wait_exit already reaped the child, kills it
 * with SIGKILL and waits; stderr is read only on demand and without blocking.
 */
#pragma once
// Drives vl-harness as a child process: one JSON request a line in, one JSON answer or event a
// line out. Each test gets its own process with its own data home.
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vl::spatial::testing {

class HarnessClient {
public:
  // Starts the harness with the current environment plus `env` (NAME -> value).
  HarnessClient(const std::string& program, const std::map<std::string, std::string>& env) {
    // The pipes are opened with O_CLOEXEC so the parent's ends do not leak into the child; dup2
    // onto 0, 1 and 2 gives the child descriptors without that flag.
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> env_text;
    // Inherited entries are kept unless `env` names the same variable, and overrides are appended
    // after them. For example, an inherited PATH survives, while an XDG_DATA_HOME given in `env`
    // replaces the inherited one.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto name = entry.substr(0, entry.find('='));
      if (!env.contains(name)) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into env_text's strings, which must outlive the posix_spawn call below.
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // argv needs mutable char*, so the program path is copied.
    std::string program_copy = program;
    char* argv[] = {program_copy.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // posix_spawn does no PATH search, so `program` must be a usable path.
    int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above, so a read on m_stdout returns 0 once the child
    // exits instead of waiting forever.
    m_stdin = in[1];
    m_stdout = out[0];
    m_stderr = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }

  ~HarnessClient() {
    close_stdin();
    if (m_pid > 0 && !m_exit) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
    ::close(m_stdout);
    ::close(m_stderr);
  }
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  void send(const json::Value& request) { send_raw(json::encode_json_value(request).value()); }

  // A request line exactly as given (for member orders a JSON value cannot keep).
  void send_raw(const std::string& request) {
    std::string line = request + "\n";
    std::size_t done = 0;
    // write may accept only part of the line, so the loop continues from `done` until every byte
    // is sent.
    while (done < line.size()) {
      ssize_t n = ::write(m_stdin, line.data() + done, line.size() - done);
      if (n < 0) throw std::runtime_error("harness input closed");
      done += static_cast<std::size_t>(n);
    }
  }

  void close_stdin() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
  }

  // The next line of output as JSON; nothing when the output ended or the wait timed out.
  std::optional<json::Document> next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // The deadline is fixed once, so the whole call stays within `timeout` across several poll
    // waits.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A complete buffered line is served without polling, while a partial line stays in m_buffer
      // for later calls.
      auto newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        auto parsed = json::read_json(line);
        if (!parsed) throw std::runtime_error("harness printed a line that is not JSON: " + line);
        return std::move(*parsed);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{m_stdout, POLLIN, 0};
      // A timeout or failed poll, such as one interrupted by a signal, loops back, and the
      // deadline check above then ends the wait.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
      // End of output returns nothing and drops any unterminated text left in m_buffer.
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Skips events until the answer with this id arrives.
  json::Document answer(std::uint64_t id) {
    for (;;) {
      auto line = next();
      if (!line) throw std::runtime_error("harness ended before answering " + std::to_string(id) + ": " + stderr_text());
      if (json::get_u64((*line)["id"]) == id) return std::move(*line);
    }
  }

  // Sends an invocation and waits for its answer.
  json::Document invoke(const std::string& cmd, const json::Value& args, const std::string& webview = "main") {
    // Ids are shared with invoke_raw_from, so each request from one client gets a distinct id.
    std::uint64_t id = ++m_next_id;
    json::Document request = json::object({{"op", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
    // The webview member is added only for other windows, so main-window requests omit it.
    if (webview != "main") request.set("/webview", webview);
    send(request);
    return answer(id);
  }
  json::Document invoke(const std::string& cmd, std::initializer_list<json::MemberInit> args = {},
                        const std::string& webview = "main") {
    return invoke(cmd, json::object(args), webview);
  }

  // The same with the arguments as raw JSON text.
  json::Document invoke_raw(const std::string& cmd, const std::string& args_text) {
    return invoke_raw_from(cmd, args_text, "main");
  }
  // From the webview labelled `webview`.
  json::Document invoke_raw_from(const std::string& cmd, const std::string& args_text, const std::string& webview) {
    std::uint64_t id = ++m_next_id;
    // cmd is spliced in unquoted and must not contain quotes. args_text goes in verbatim, and
    // webview is always present here, unlike in invoke.
    send_raw(R"({"op":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","webview":)" +
             json::quoted_whole(webview) + R"(,"args":)" + args_text + "}");
    return answer(id);
  }

  bool wait_ready() {
    for (;;) {
      auto line = next();
      if (!line) return false;
      if ((*line)["event"].as_string() == "ready") return true;
    }
  }

  // Waits for the process to end; its wait status.
  int wait_exit() {
    // stdin is closed first so a harness that reads until end of input can finish, and then
    // waitpid returns.
    close_stdin();
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_exit = true;
    return status;
  }

  std::string stderr_text() {
    std::string text;
    // Non-blocking mode makes the loop stop when no more text is waiting instead of blocking while
    // the child lives. The flag stays set afterwards.
    int flags = ::fcntl(m_stderr, F_GETFL);
    ::fcntl(m_stderr, F_SETFL, flags | O_NONBLOCK);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(m_stderr, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_stderr = -1;
  // This is set once wait_exit has reaped the child, so the destructor does not kill or wait on it
  // again.
  bool m_exit = false;
  std::uint64_t m_next_id = 0;
  std::string m_buffer;
};

}  // namespace vl::spatial::testing
