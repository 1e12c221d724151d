#pragma once
#include <cstddef>

namespace vl::fw {

// Largest invocation body, the one cap of every path a call takes: what the page's bridge sends,
// what the transport reads and decodes, and what the arguments' reader reads as JSON. Twice the
// largest body any command accepts (the engine proxy's 64 MiB request body), so a command's own
// size check always speaks first.
inline constexpr std::size_t MAX_INVOKE_BODY_BYTES = 128u * 1024u * 1024u;

// Nesting depth of permission sets that name other sets; the shipped sets nest two deep.
inline constexpr std::size_t MAX_PERMISSION_SET_DEPTH = 8;

}  // namespace vl::fw
