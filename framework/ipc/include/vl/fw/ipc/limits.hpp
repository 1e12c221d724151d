#pragma once
#include <cstddef>

namespace vl::fw {

// Largest invocation body, the one cap of every path a call takes: what the page's bridge sends,
// what the transport reads and decodes, and what the arguments' reader reads as JSON. Twice the
// largest body any command accepts (the engine proxy's 64 MiB request body), so a command's own
// size check always speaks first.
inline constexpr std::size_t MAX_INVOKE_BODY_BYTES = 128u * 1024u * 1024u;

// Deepest nesting of an invocation body, the body's own object counted: the deepest value a command
// must take is a legacy stored value (nested up to 128 levels, the older version's own bound),
// which a migration artifact carries three levels down (the arguments, `input`, `payload`). The
// JSON reader's general 127 would refuse it; every body is read with exactly this room instead.
inline constexpr std::size_t MAX_INVOKE_BODY_DEPTH = 131;

// Nesting depth of permission sets that name other sets; the shipped sets nest two deep.
inline constexpr std::size_t MAX_PERMISSION_SET_DEPTH = 8;

}  // namespace vl::fw
