#pragma once
// Sign-in through the system browser: a one-shot HTTP listener on the fixed loopback port, the
// backend's sign-in page opened in the user's browser with a return address on that listener and a
// fresh random state, and a wait for the browser to come back with the authorisation code.
//
// Nothing of a sign-in is kept or written anywhere: the address (which carries the state), the
// state and the code never reach a log or an error text. The listener and every connection are
// close-on-exec, so the browser the desktop starts never inherits the port.
#include "limits.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vl::host {

// Whether the page's `apiBase` names the compiled-in backend: the base URL exactly, or followed by
// one "/".
bool is_allowed_api_base(std::string_view api_base, std::string_view base_url) noexcept;

// The backend's sign-in page with the return address on the listener at `port` and the state.
std::string sign_in_url(std::string_view base_url, std::uint16_t port, std::string_view state);

// The request target of a request's text: the second white-space-separated word of its first
// line ("\n" ends it), or "" when there is none.
std::string_view request_target(std::string_view text) noexcept;

// The authorisation code a target carries for `state`: "/cb/<state>" (compared in constant time)
// with a query whose first "code=" piece holds a value that is not empty once decoded. None
// otherwise.
std::optional<std::string> callback_code(std::string_view target, std::string_view state);

// A query value decoded: "+" is a space, "%" and two hexadecimal digits the byte they name, any
// other "%" stays as it is; bytes that do not form UTF-8 become U+FFFD.
std::string decode_query_value(std::string_view value);

// The complete reply every connection gets: status line, headers and the page.
std::string_view callback_reply() noexcept;

struct LoopbackOptions {
  // The loopback port the listener binds; the return address names it and a failed bind reports
  // it. The backend returns only to the fixed one: another is for a driver that must not meet the
  // other users of that port (tests running beside each other, or beside a real sign-in). Never
  // 0: the address names the port before the browser is asked.
  std::uint16_t port = SIGN_IN_PORT;
  // How long the browser has to come back, counted from when it was asked to open.
  std::chrono::steady_clock::duration deadline = SIGN_IN_DEADLINE;
  // Asks the desktop to open the address; the system's opener when empty.
  std::function<bool(std::string_view url)> open_browser{};
  // Requested when the application stops: the wait ends at once.
  std::stop_token stop{};
};

// One whole sign-in against `base_url`, blocking its thread until a valid callback, the deadline
// or a stop: the code, or the error text the page is given. Accepted connections are served side
// by side in one wait, each with its own read budget and a bounded number kept (the oldest goes
// first), so no silent connection delays the one that carries the state.
std::expected<std::string, std::string> run_oauth_loopback(std::string_view base_url,
                                                           const LoopbackOptions& options = {});

}  // namespace vl::host
