#pragma once
// Sizes and names of the page bridge transport.
#include <cstddef>
#include <string_view>

namespace vl::fw::gtk {

// The largest invocation body read from a page. The largest argument a command takes is the engine
// request body (64 MiB of compact JSON); this leaves room for the object around it.
inline constexpr std::size_t MAX_INVOKE_BODY = 128u * 1024 * 1024;

// Header that carries the per-process invocation key on an invocation request.
inline constexpr std::string_view KEY_HEADER = "Vl-Invoke-Key";

// Name of the script-message handler (with reply) that serves as the fallback transport.
inline constexpr std::string_view MESSAGE_HANDLER = "__vl_ipc__";

// Scheme and origin of invocations.
inline constexpr std::string_view IPC_SCHEME = "ipc";
inline constexpr std::string_view IPC_ORIGIN = "ipc://localhost";

// Scheme of the application's own pages (its origin is APP_ORIGIN).
inline constexpr std::string_view APP_SCHEME = "vlapp";

}  // namespace vl::fw::gtk
