/*
 * Serves the framework's built-in modules for pages. The dispatcher calls invoke_core_command with
 * a module name and a command name. That function claims every core module and routes the "app"
 * and "event" commands, window creation and window closing to helpers that return JSON text or an
 * error message. answer then turns that result into a resolve or a reject on the invocation's
 * resolver. A helper that opens a window checks the label prefix and the address before asking the
 * backend to create it.
 */
#include "vl/fw/ipc/core_commands.hpp"

#include "vl/fw/app.hpp"
#include "vl/fw/ipc/acl.hpp"
#include "vl/fw/ipc/args.hpp"
#include "vl/fw/windows.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"

#include <array>
#include <optional>

namespace vl::fw {
namespace {

// The set that is_core_module scans linearly; a name in it never reaches a plugin of the same
// name.
constexpr std::array<std::string_view, 9> CORE_MODULES = {"app",       "event", "image",   "menu",  "path",
                                                          "resources", "tray",  "webview", "window"};

std::string json_text(std::string_view text) { return json::quoted_whole(text); }

bool valid_window_label(std::string_view label) noexcept { return EventHub::valid_name(label); }

// A successful result is already JSON and is resolved unchanged. An error message is plain text,
// so it is quoted into a JSON string before the reject.
void answer(Invocation& invocation, std::expected<std::string, std::string> result) {
  if (result) {
    invocation.resolver->resolve(std::move(*result));
  } else {
    invocation.resolver->reject(json_text(result.error()));
  }
}

std::expected<std::string, std::string> payload_text(const json::Value& payload) {
  auto text = json::encode_json_value(payload);
  if (!text) return std::unexpected("invalid event payload: " + text.error().message);
  return *text;
}

// Each branch reads its arguments in order and returns the first argument error it meets. Any
// command it does not name is answered with CORE_NOT_SUPPORTED.
std::expected<std::string, std::string> event_command(App& app, Invocation& inv, std::string_view command) {
  InvokeArgs args(inv, command);
  EventHub& hub = app.events();
  if (command == "listen") {
    auto event = args.text("event");
    if (!event) return std::unexpected(event.error());
    if (!EventHub::valid_name(*event)) return std::unexpected(std::string("invalid event name"));
    // The listener is registered under the calling webview's label. The answer is its numeric id
    // as a JSON integer, which the page passes back as "eventId" to unlisten.
    std::uint64_t id = hub.listen(inv.webview_label, std::move(*event));
    std::string out;
    json::append_json_integer(out, id);
    return out;
  }
  if (command == "unlisten") {
    auto event = args.text("event");
    if (!event) return std::unexpected(event.error());
    auto id = args.u64("eventId");
    if (!id) return std::unexpected(id.error());
    // A page removes only its own listeners.
    hub.unlisten(inv.webview_label, *event, *id);
    return std::string("null");
  }
  if (command == "emit" || command == "emit_to") {
    std::optional<std::string> target;
    if (command == "emit_to") {
      auto t = args.text("target");
      if (!t) return std::unexpected(t.error());
      target = std::move(*t);
    }
    auto event = args.text("event");
    if (!event) return std::unexpected(event.error());
    if (!EventHub::valid_name(*event)) return std::unexpected(std::string("invalid event name"));
    // A missing payload becomes JSON null, so "emit" without a payload delivers null.
    auto payload = args.any_or_null("payload");
    if (!payload) return std::unexpected(payload.error());
    auto text = payload_text(*payload);
    if (!text) return std::unexpected(text.error());
    // Delivered through the main-thread queue, ahead of this command's own answer.
    auto emitted = app.emit(*event, std::move(*text), target ? std::optional<std::string_view>(*target) : std::nullopt);
    if (!emitted) return std::unexpected(emitted.error());
    return std::string("null");
  }
  return std::unexpected(std::string(CORE_NOT_SUPPORTED));
}

// A page-opened window shows an application page or an HTTPS address, nothing else (no script,
// data or file addresses).
bool acceptable_window_url(std::string_view url) noexcept {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    // Control characters, spaces, DEL and backslashes are refused outright, so no address can hide
    // a second scheme or path behind them.
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  auto scheme_end = url.find(':');
  auto path_end = url.find_first_of("/?#");
  bool has_scheme = scheme_end != std::string_view::npos && (path_end == std::string_view::npos || scheme_end < path_end);
  // A leading "/" is refused, which also keeps out "//other.host/", an address without a scheme
  // that names a host.
  if (!has_scheme) return !url.starts_with("/");  // a page of the application, relative to its root
  // Accepted only when the text after the application origin is empty or starts with "/", "?" or
  // "#", the same test used for local callers.
  if (url.starts_with(APP_ORIGIN)) return is_local_caller(url, APP_ORIGIN, APP_ORIGIN);
  return url.starts_with("https://") && url.size() > 8;
}

std::expected<std::string, std::string> open_page_window(App& app, Invocation& inv, std::string_view command) {
  InvokeArgs args(inv, command);
  auto label = args.text("label");
  if (!label) return std::unexpected(label.error());
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  auto title = args.optional_text("title");
  if (!title) return std::unexpected(title.error());
  // The label must carry CALL_WINDOW_PREFIX and also pass the event-name character rules. This
  // keeps page-opened windows apart from configured ones such as the main window.
  if (!label->starts_with(CALL_WINDOW_PREFIX) || !valid_window_label(*label)) {
    return std::unexpected("a page may open only windows labelled " + std::string(CALL_WINDOW_PREFIX) + "*");
  }
  if (!acceptable_window_url(*url)) return std::unexpected(std::string("window address not allowed"));
  WindowConfig config;
  config.label = *label;
  config.url = *url;
  // An absent title becomes an empty one.
  config.title = title->value_or(std::string());
  auto created = app.backend().create_window(app, config);
  if (!created) return std::unexpected(created.error());
  return std::string("null");
}

std::expected<std::string, std::string> close_own_window(App& app, Invocation& inv, std::string_view command) {
  InvokeArgs args(inv, command);
  auto label = args.optional_text("label");
  if (!label) return std::unexpected(label.error());
  // A page closes its own window only; naming another (the main window, say) is refused.
  if (*label && **label != inv.window_label) return std::unexpected(std::string("a page may close only its own window"));
  auto closed = app.backend().close_window(inv.window_label);
  if (!closed) return std::unexpected(closed.error());
  return std::string("null");
}

// Fields of the application context are returned as JSON strings. "supports_multiple_windows" is
// always true.
std::expected<std::string, std::string> app_command(App& app, std::string_view command) {
  const Context& context = app.context();
  if (command == "name") return json_text(context.product_name);
  if (command == "version") return json_text(context.version);
  if (command == "identifier") return json_text(context.identifier);
  if (command == "supports_multiple_windows") return std::string("true");
  return std::unexpected(std::string(CORE_NOT_SUPPORTED));
}

}  // namespace

bool is_core_module(std::string_view module) noexcept {
  for (auto m : CORE_MODULES) {
    if (m == module) return true;
  }
  return false;
}

bool invoke_core_command(App& app, Invocation& invocation, std::string_view module, std::string_view command) {
  if (!is_core_module(module)) return false;
  // A core module command with no handler below, such as "window|minimize", keeps this
  // not-supported error instead of falling through to "not found".
  std::expected<std::string, std::string> result = std::unexpected(std::string(CORE_NOT_SUPPORTED));
  if (module == "app") {
    result = app_command(app, command);
  } else if (module == "event") {
    result = event_command(app, invocation, command);
  } else if ((module == "window" && command == "create") || (module == "webview" && command == "create_webview_window")) {
    result = open_page_window(app, invocation, command);
  } else if (module == "window" && command == "close") {
    result = close_own_window(app, invocation, command);
  }
  answer(invocation, std::move(result));
  // True for every core module, answered or refused, so the dispatcher never looks for a plugin of
  // that name.
  return true;
}

}  // namespace vl::fw
