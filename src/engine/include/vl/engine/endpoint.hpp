#pragma once
// The process-wide endpoint of the running engine sidecar: its generation and its port, read
// together. The generation is never 0 once an engine has been spawned; port 0 means no engine
// is listening.
#include <cstdint>
#include <string>

namespace vl::engine {

struct EndpointSnapshot {
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
};

// Reads both fields under the engine endpoint lock. Where the engine lifecycle lock is also
// needed, this lock is taken first.
EndpointSnapshot engine_endpoint_snapshot();

// "in-process" for port 0, otherwise "https://127.0.0.1:<port>".
std::string format_engine_base(std::uint16_t port);

}  // namespace vl::engine
