#pragma once
// Sizes and names of the page bridge transport.
#include <cstddef>
#include <string_view>

namespace vl::fw::gtk {

// The largest invocation body read from a page. The largest argument a command takes is the engine
// request body (64 MiB of compact JSON); this leaves room for the object around it.
inline constexpr std::size_t MAX_INVOKE_BODY = 128u * 1024 * 1024;
// What a call with a longer body is answered.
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
