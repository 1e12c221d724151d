/*
 * Runs the harness program once and parses its output. invoke_line and quoted build one JSON
 * request line per call. run_harness starts the harness in a private home folder and feeds it
 * every request from a writer thread while the calling thread reads its standard output to the
 * end. It then waits for the harness to exit and parses each printed line as JSON. answer,
 * position and page_events search those parsed lines by request id or by webview.
 */
#include "harness_driver.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/spawn.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vl::test {

std::string quoted(const std::string& text) {
  std::string out;
  // On text that is not UTF-8 the test is marked failed, but whatever was appended is still
  // returned, so the line is built anyway.
  if (!json::append_json_string(out, text)) ADD_FAILURE() << "test text is not UTF-8";
  return out;
}

std::string invoke_line(const Invoke& i) {
  std::string line = "{\"op\":\"invoke\",\"id\":" + std::to_string(i.id);
  // cmd_bytes wins over cmd when both are set. args is inserted as it stands, so it must already
  // be JSON text.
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

// Answers the first line whose id matches. Lines that are not objects, or that have no id, are
// skipped, so events never match.
std::optional<std::size_t> HarnessRun::position(std::uint64_t id) const {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (!line.is_object() || !line.contains("id")) continue;
    if (json::get_u64(line["id"]) == id) return i;
  }
  return std::nullopt;
}

std::vector<json::Document> HarnessRun::page_events(const std::string& webview) const {
  std::vector<json::Document> out;
  for (const auto& line : lines) {
    if (line["event"].as_string() == "page-event" && line["webview"].as_string() == webview) {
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
  // mkdtemp fills in the XXXXXX of the array in place, which is why it is a writable array and not
  // a literal pointer.
  const char* home = mkdtemp(home_template);
  if (home == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return run;
  }
  os::SpawnRequest request;
  request.program = VL_HARNESS_PATH;
  request.argv = {VL_HARNESS_PATH};
  request.env = os::inherited_environment({{"HOME", home},
                                           {"XDG_DATA_HOME", std::string(home) + "/data"},
                                           {"XDG_CONFIG_HOME", std::string(home) + "/config"},
                                           {"XDG_RUNTIME_DIR", home}});
  request.stdio = {os::Stdio::Pipe, os::Stdio::Pipe, os::Stdio::Inherit};
  auto child = os::spawn(request);
  if (!child) {
    ADD_FAILURE() << "could not start the harness: " << child.error().message();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return run;
  }
  // Requests are written on their own thread while this thread reads. If one thread did both, a
  // full pipe in either direction could block the harness and the test for good.
  std::thread writer([fd = std::move(child->in), &requests]() mutable {
    for (const auto& line : requests) {
      if (!os::write_all(fd.get(), line + "\n")) break;
    }
  });
  std::string buffer;
  std::uint8_t chunk[4096];
  for (;;) {
    auto n = os::read_some(child->out.get(), chunk);
    if (!n || *n == 0) break;
    buffer.append(reinterpret_cast<const char*>(chunk), *n);
  }
  (void)child->out.close();
  writer.join();
  auto waited = os::wait_pid(child->pid);
  int status = waited ? *waited : 0;
  // A harness killed by a signal reports 128 plus the signal number. A failed wait leaves status
  // 0, which reads as exit code 0.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  std::size_t start = 0;
  while (start < buffer.size()) {
    auto end = buffer.find('\n', start);
    // A last line without a newline is still parsed. A buffer ending in a newline stops the loop
    // with no empty line.
    if (end == std::string::npos) end = buffer.size();
    std::string line = buffer.substr(start, end - start);
    start = end + 1;
    auto parsed = json::read_json(line);
    if (!parsed) {
      ADD_FAILURE() << "harness printed a line that is not JSON: " << line;
      continue;
    }
    // raw keeps only the lines that parsed, so raw[i] and lines[i] always describe the same output
    // line.
    run.raw.push_back(line);
    run.lines.push_back(std::move(*parsed));
  }
  return run;
}

}  // namespace vl::test
