/*
 * Starts vl-harness as a child process inside a home of its own, with HOME, XDG_DATA_HOME,
 * XDG_CONFIG_HOME and PATH pointed into it, feeds it the request lines, waits for it to exit and
 * reads back what it printed and what the recording opener logged. The opener is installed before
 * the harness starts, and its log is read only after exit, or during `before_close` through
 * opener_calls. The line builders write JSON text field by field in a fixed order, so tests can
 * compare raw lines byte for byte.
 */
#include "harness_driver.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vl::test {

std::string quoted(const std::string& text) {
  std::string out;
  // On text that is not UTF-8 the failure is recorded, but the partly built text is still returned
  // so the test can go on.
  if (!json::append_json_string(out, text)) ADD_FAILURE() << "test text is not UTF-8";
  return out;
}

std::string answer_line(std::uint64_t id, bool ok, const std::string& json) {
  // Example: answer_line(3, false, "\"x\"") gives {"id":3,"ok":false,"error":"x"}; the `json`
  // argument goes in unquoted, as ready JSON text.
  return "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") + json + "}";
}

std::string missing(const std::string& command, const std::string& key) {
  return quoted("invalid args `" + key + "` for command `" + command + "`: command " + command +
                " missing required key " + key);
}

std::string invoke_line(const Invoke& i) {
  std::string line = "{\"op\":\"invoke\",\"id\":" + std::to_string(i.id);
  // Only one of "cmdBytes" and "cmd" is ever written; `args` is put in as raw JSON text, while
  // every other field is quoted.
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
    // get_u64 gives an empty optional for an id that is not an unsigned integer, which never
    // equals `id`; the first matching line wins.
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

namespace {

namespace fs = std::filesystem;

// The folder of the stand-in opener, and its record of starts, inside a run's home.
fs::path opener_dir(const fs::path& home) { return home / ".vl-test-bin"; }
fs::path opener_log(const fs::path& home) { return opener_dir(home) / "opened"; }

// The stand-in: one line "<pid> <parent pid> <target>" per start, then exit.
bool install_opener(const fs::path& home, bool on_path, const std::optional<fs::path>& program) {
  std::error_code ec;
  fs::create_directories(opener_dir(home), ec);
  if (ec) return false;
  // Without the opener on PATH the folder still exists but holds no script, and PATH is that
  // folder alone, so no opener can be found.
  if (!on_path) return true;
  const fs::path script = opener_dir(home) / "xdg-open";
  if (program) {
    // A given program is linked in under the opener's name and records nothing unless it does so
    // itself.
    fs::create_symlink(*program, script, ec);
    return !ec;
  }
  // `$$` and `$PPID` let tests check that each opener is the application's own child and has been
  // reaped; `>>` appends, so openers running side by side each add a line.
  std::string text = "#!/bin/sh\nprintf '%s %s %s\\n' \"$$\" \"$PPID\" \"$1\" >> '" + opener_log(home).string() + "'\n";
  std::FILE* file = std::fopen(script.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) return false;
  fs::permissions(script, fs::perms::owner_all, ec);
  return !ec;
}

}  // namespace

// A log that does not exist reads as no calls.
std::vector<OpenerCall> opener_calls(const fs::path& home) {
  std::vector<OpenerCall> calls;
  std::ifstream in(opener_log(home));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    OpenerCall call;
    fields >> call.pid >> call.parent;
    // Only the one separator is skipped, so a target with spaces stays whole.
    fields.get();  // the space before the target
    std::getline(fields, call.target);
    calls.push_back(std::move(call));
  }
  return calls;
}

HarnessRun run_harness(const std::vector<std::string>& requests, const HarnessOptions& options) {
  HarnessRun run;
  // Each run gets a home of its own, so whatever the application creates at start-up stays in a
  // private temporary folder (and parallel runs never share one).
  std::optional<TempDir> owned;
  fs::path home;
  if (options.home) {
    home = *options.home;
  } else {
    owned.emplace("vl-harness-test");
    home = owned->path();
  }
  // A private home is removed when `owned` leaves scope, which is why the opener log is read
  // inside this function.
  if (!install_opener(home, options.opener_on_path, options.opener_program)) {
    ADD_FAILURE() << "could not install the stand-in opener";
    return run;
  }
  const char* path = std::getenv("PATH");
  std::string search = opener_dir(home).string();
  if (options.opener_on_path && path != nullptr) search += std::string(":") + path;
  std::vector<std::string> printed;
  try {
    std::map<std::string, std::string> env = {{"HOME", home.string()},
                                              {"XDG_DATA_HOME", (home / "data").string()},
                                              {"XDG_CONFIG_HOME", (home / "config").string()},
                                              {"PATH", search}};
    // Entries from the options replace the defaults, HOME and PATH included.
    for (const auto& [name, value] : options.env) env[name] = value;
    HarnessClient harness(HarnessClient::Options{
        .program = VL_HARNESS_PATH, .root = home, .env = std::move(env), .capture_stderr = false});
    printed = harness.run_batch(requests, options.before_close);
    const int status = harness.wait_exit();
    // Example: a process killed by signal 9 gets 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    // The run comes back with exit_code still -1.
    return run;
  }
  run.opened = opener_calls(home);
  for (std::string& line : printed) {
    auto parsed = json::read_json(line);
    if (!parsed) {
      ADD_FAILURE() << "harness printed a line that is not JSON: " << line;
      continue;
    }
    // Lines that are not JSON are kept out of both `raw` and `lines`, so an index from position()
    // is valid in both.
    run.raw.push_back(std::move(line));
    run.lines.push_back(std::move(*parsed));
  }
  return run;
}

}  // namespace vl::test
