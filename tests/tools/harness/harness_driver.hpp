#pragma once
// Runs vl-harness as a child process with a batch of request lines and collects every line it
// prints until it exits.
#include "vl/json/value.hpp"

#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::test {

// One start of the desktop's opener, as the recording stand-in saw it.
struct OpenerCall {
  pid_t pid = -1;
  pid_t parent = -1;
  std::string target;
};

struct HarnessRun {
  std::vector<std::string> raw;       // every printed line, in order
  std::vector<json::Document> lines;  // the same lines, read as JSON
  int exit_code = -1;
  std::vector<OpenerCall> opened;  // what the application handed to the desktop's opener, in order

  // The answer line of invocation `id` (or of any op that echoed it).
  const json::Value* answer(std::uint64_t id) const;
  // The index of the answer line of `id` in `lines`, or none.
  std::optional<std::size_t> position(std::uint64_t id) const;
  // The page events printed for `webview`, in order.
  std::vector<json::Document> page_events(const std::string& webview) const;
};

// How the harness is run. Whatever the options, the desktop's real opener is never reached: a
// stand-in that records each start (and exits at once) comes first on PATH, or with
// `opener_on_path` false no opener can be found at all.
struct HarnessOptions {
  // The home the application runs in; it must exist and is left as the run leaves it. None: a
  // private one, removed after the run.
  std::optional<std::filesystem::path> home = std::nullopt;
  bool opener_on_path = true;
  // A program that takes the recording stand-in's place as the opener (a stand-in browser, say).
  std::optional<std::filesystem::path> opener_program = std::nullopt;
  // Variables added to the application's environment (and so to the opener's).
  std::vector<std::pair<std::string, std::string>> env = {};
  // Runs once every request is written, while the harness still waits for more input.
  std::function<void()> before_close = {};
};

// Writes every request (one per line), closes the harness's input and waits for it to exit.
HarnessRun run_harness(const std::vector<std::string>& requests, const HarnessOptions& options = {});

// The opener starts recorded so far under `home` (a run with options.home set).
std::vector<OpenerCall> opener_calls(const std::filesystem::path& home);

// Builds an invoke request line.
struct Invoke {
  std::uint64_t id;
  std::string cmd;
  std::optional<std::string> args = std::nullopt;   // JSON text
  std::optional<std::string> bytes = std::nullopt;  // base64
  std::optional<std::string> webview = std::nullopt;
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> origin = std::nullopt;
  std::optional<std::string> key = std::nullopt;
  std::optional<std::string> cmd_bytes = std::nullopt;  // base64 of the name; replaces `cmd`
};
std::string invoke_line(const Invoke& invoke);

// The JSON text of a string.
std::string quoted(const std::string& text);

// The exact line an invocation's answer must be.
std::string answer_line(std::uint64_t id, bool ok, const std::string& json);

// The frame's answer to an invocation that lacks a required argument.
std::string missing(const std::string& command, const std::string& key);

}  // namespace vl::test
