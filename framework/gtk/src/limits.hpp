#pragma once
// Sizes and names of the page bridge transport.
#include <cstddef>
#include <string_view>

namespace vl::fw::gtk {

// What a call with a body over MAX_INVOKE_BODY_BYTES (vl/fw/ipc/limits.hpp) is answered.
inline constexpr std::string_view BODY_TOO_LARGE = "invocation body is too large or unreadable";

// The script world that holds the invocation key and the only handle on the native side. Its
// script runs in the top frame of the application's own pages and nowhere else: page scripts,
// frames of any origin and foreign pages see no handler at all.
inline constexpr std::string_view BRIDGE_WORLD = "vl-bridge";

// Name of the script-message handler (with reply), registered in BRIDGE_WORLD only.
inline constexpr std::string_view MESSAGE_HANDLER = "__vl_ipc__";

// DOM events on the top document that carry a call from the page's bridge to the relay in
// BRIDGE_WORLD, and its answer back (the answer's type ends with the call's number).
inline constexpr std::string_view CALL_EVENT = "vl-bridge-call";
inline constexpr std::string_view ANSWER_EVENT_PREFIX = "vl-bridge-answer-";

// Scheme of the application's own pages (its origin is APP_ORIGIN).
inline constexpr std::string_view APP_SCHEME = "vlapp";

}  // namespace vl::fw::gtk
