#pragma once
// The ready line: how an engine announces the loopback port it serves on. One standard-output
// line, READY_LINE_PREFIX followed by a JSON object whose only member is `port`, an integer from
// 0 to 65535, with nothing but JSON whitespace around the object. Anything else on the engine's
// output is ignored, never reported.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vl::engine {

// The port a line announces (0 included), or nothing when the line is not a ready line. `line` is
// one line of the engine's standard output as it was written, its line feed kept or not; bytes
// that are not UTF-8 are read as U+FFFD, so they can only make the line fail.
std::optional<std::uint16_t> parse_engine_ready_line(std::string_view line);

// One engine generation's view of its own output: the first port other than 0 that it announces
// is its port for good, and a later announcement of another port is ignored.
class EngineReadyWatch {
public:
  // The generation's port when `line` announces it (the first time, or again with the same
  // port); nothing for every other line.
  std::optional<std::uint16_t> offer(std::string_view line);
  // The accepted port; 0 until one is.
  std::uint16_t accepted() const noexcept { return m_accepted; }

private:
  std::uint16_t m_accepted = 0;
};

}  // namespace vl::engine
