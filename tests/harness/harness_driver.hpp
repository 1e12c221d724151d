#pragma once
// Runs vl-harness as a child process with a batch of request lines and collects every line it
// prints until it exits.
#include "vl/json/value.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vl::test {

struct HarnessRun {
  std::vector<std::string> raw;     // every printed line, in order
  std::vector<json::Document> lines;  // the same lines, read as JSON
  int exit_code = -1;

  // The answer line of invocation `id` (or of any op that echoed it).
  const json::Value* answer(std::uint64_t id) const;
  // The index of the answer line of `id` in `lines`, or none.
  std::optional<std::size_t> position(std::uint64_t id) const;
  // The page events printed for `webview`, in order.
  std::vector<json::Document> page_events(const std::string& webview) const;
};

// Writes every request (one per line), closes the harness's input and waits for it to exit.
HarnessRun run_harness(const std::vector<std::string>& requests);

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

}  // namespace vl::test
