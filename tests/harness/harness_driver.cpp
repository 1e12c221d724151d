#include "harness_driver.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vl::test {

std::string quoted(const std::string& text) {
  std::string out;
  if (!json::append_json_string(out, text)) ADD_FAILURE() << "test text is not UTF-8";
  return out;
}

std::string invoke_line(const Invoke& i) {
  std::string line = "{\"op\":\"invoke\",\"id\":" + std::to_string(i.id);
  line += i.cmd_bytes ? ",\"cmdBytes\":" + quoted(*i.cmd_bytes) : ",\"cmd\":" + quoted(i.cmd);
  if (i.args) line += ",\"args\":" + *i.args;
  if (i.bytes) line += ",\"bytes\":" + quoted(*i.bytes);
  if (i.webview) line += ",\"webview\":" + quoted(*i.webview);
  if (i.url) line += ",\"url\":" + quoted(*i.url);
  if (i.origin) line += ",\"origin\":" + quoted(*i.origin);
  if (i.key) line += ",\"key\":" + quoted(*i.key);
  return line + "}";
}

const json::Value* HarnessRun::answer(std::uint64_t id) const {
  auto at = position(id);
  return at ? &lines[*at] : nullptr;
}

std::optional<std::size_t> HarnessRun::position(std::uint64_t id) const {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (!line.is_object() || !line.contains("id")) continue;
    if (json::get_u64(line["id"]) == id) return i;
  }
  return std::nullopt;
}

std::vector<json::Value> HarnessRun::page_events(const std::string& webview) const {
  std::vector<json::Value> out;
  for (const auto& line : lines) {
    if (line.is_object() && line.value("event", "") == "page-event" && line.value("webview", "") == webview) {
      out.push_back(line);
    }
  }
  return out;
}

HarnessRun run_harness(const std::vector<std::string>& requests) {
  HarnessRun run;
  // Each run gets a home of its own, so whatever the application creates at start-up stays in a
  // private temporary folder (and parallel runs never share one).
  char home_template[] = "/tmp/vl-harness-test-XXXXXX";
  const char* home = mkdtemp(home_template);
  if (home == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return run;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR="}) {
      overridden = overridden || entry.starts_with(name);
    }
    if (!overridden) env_strings.emplace_back(entry);
  }
  env_strings.push_back(std::string("HOME=") + home);
  env_strings.push_back(std::string("XDG_DATA_HOME=") + home + "/data");
  env_strings.push_back(std::string("XDG_CONFIG_HOME=") + home + "/config");
  env_strings.push_back(std::string("XDG_RUNTIME_DIR=") + home);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return run;
  }
  char path[] = VL_HARNESS_PATH;
  char* argv[] = {path, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    ADD_FAILURE() << "could not start the harness";
    close(in[1]);
    close(out[0]);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return run;
  }
  std::thread writer([fd = in[1], &requests] {
    for (const auto& request : requests) {
      std::string line = request + "\n";
      std::size_t done = 0;
      while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    close(fd);
  });
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  close(out[0]);
  writer.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  std::size_t start = 0;
  while (start < buffer.size()) {
    auto end = buffer.find('\n', start);
    if (end == std::string::npos) end = buffer.size();
    std::string line = buffer.substr(start, end - start);
    start = end + 1;
    auto parsed = json::read_json(line);
    if (!parsed) {
      ADD_FAILURE() << "harness printed a line that is not JSON: " << line;
      continue;
    }
    run.raw.push_back(line);
    run.lines.push_back(std::move(*parsed));
  }
  return run;
}

}  // namespace vl::test
