/*
 * Answers the core commands that a page may call. `invoke_core_command` claims any module listed
 * in `CORE_MODULES` and passes the call to that module's table. Each table row binds a command
 * name to a handler and to the extractors that fill its parameters (app, caller webview, named
 * JSON keys), and every row runs synchronously. Listed modules with no table here (image, menu,
 * path, resources, tray) are claimed but always answered with `CORE_NOT_SUPPORTED`. Window
 * commands limit which labels and addresses a page may use, and they let a page close only its own
 * window.
 */
#include "vl/fw/core_commands.hpp"

#include "vl/fw/app.hpp"
#include "vl/fw/command.hpp"
#include "vl/fw/ipc/acl.hpp"
#include "vl/fw/windows.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"

#include <array>
#include <optional>

namespace vl::fw {
namespace {

// Membership here decides whether a call is claimed at all. Adding a module here without adding a
// branch below makes every one of its commands answer "not supported".
constexpr std::array<std::string_view, 9> CORE_MODULES = {"app",       "event", "image",   "menu",  "path",
                                                          "resources", "tray",  "webview", "window"};

// Window labels must follow the same rule as event names.
bool valid_window_label(std::string_view label) noexcept { return EventHub::valid_name(label); }

// The text is quoted as one JSON string, so a name containing quotes still forms valid JSON.
Answer text_answer(std::string_view text) { return answer_value(json::quoted_whole(text)); }

// ---- app

Answer app_name(App& app) { return text_answer(app.context().product_name); }
Answer app_version(App& app) { return text_answer(app.context().version); }
Answer app_identifier(App& app) { return text_answer(app.context().identifier); }
Answer app_supports_multiple_windows() { return answer_value("true"); }

// ---- event

Answer event_listen(App& app, CallerWebview caller, std::string event) {
  // The name is checked before any listener is registered. The listener is keyed by the caller's
  // webview label, and the new id is returned to the page as a JSON integer.
  if (!EventHub::valid_name(event)) return answer_error_text("invalid event name");
  std::uint64_t id = app.events().listen(std::string(caller.webview), std::move(event));
  std::string out;
  json::append_json_integer(out, id);
  return answer_value(std::move(out));
}

Answer event_unlisten(App& app, CallerWebview caller, std::string event, std::uint64_t id) {
  // A page removes only its own listeners.
  app.events().unlisten(caller.webview, event, id);
  // The call succeeds whether or not a matching listener existed.
  return answer_value("null");
}

// This is shared by `emit` and `emit_to`. A `nullopt` target means no target was named.
Answer emit_event(App& app, const std::string& event, const json::Document& payload,
                  std::optional<std::string_view> target) {
  if (!EventHub::valid_name(event)) return answer_error_text("invalid event name");
  // The payload is encoded back to JSON text, and a payload that cannot be encoded is refused
  // before anything is emitted.
  auto text = json::encode_json_value(payload);
  if (!text) return answer_error_text("invalid event payload: " + text.error().message);
  // Delivered through the main-thread queue, ahead of this command's own answer.
  auto emitted = app.emit(event, std::move(*text), target);
  if (!emitted) return answer_error_text(emitted.error());
  return answer_value("null");
}

Answer event_emit(App& app, std::string event, json::Document payload) {
  return emit_event(app, event, payload, std::nullopt);
}

// The parameter order follows the row's extractors: target first, then event, then payload.
Answer event_emit_to(App& app, std::string target, std::string event, json::Document payload) {
  return emit_event(app, event, payload, target);
}

// ---- windows a page opens and closes

// A page-opened window shows an application page or an HTTPS address, nothing else (no script,
// data or file addresses).
bool acceptable_window_url(std::string_view url) noexcept {
  if (url.empty()) return false;
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // Any control byte, space, DEL or backslash rejects the whole address, whatever its scheme.
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  auto scheme_end = url.find(':');
  auto path_end = url.find_first_of("/?#");
  // A colon counts as a scheme only when it comes before the first `/`, `?` or `#`. For example,
  // "page?x=a:b" has no scheme and is taken as a relative page, while "javascript:x" has one.
  bool has_scheme =
      scheme_end != std::string_view::npos && (path_end == std::string_view::npos || scheme_end < path_end);
  // A leading slash is refused, which also refuses protocol-relative addresses such as "//host".
  if (!has_scheme) return !url.starts_with("/");  // a page of the application, relative to its root
  if (url.starts_with(APP_ORIGIN)) return is_local_caller(url, APP_ORIGIN, APP_ORIGIN);
  return url.starts_with("https://") && url.size() > 8;
}

Answer open_page_window(App& app, std::string label, std::string url, std::optional<std::string> title) {
  // The label must both start with the prefix and pass the name rule, so a prefixed label with bad
  // characters is still refused.
  if (!label.starts_with(CALL_WINDOW_PREFIX) || !valid_window_label(label)) {
    return answer_error_text("a page may open only windows labelled " + std::string(CALL_WINDOW_PREFIX) + "*");
  }
  if (!acceptable_window_url(url)) return answer_error_text("window address not allowed");
  WindowSettings config;
  config.label = std::move(label);
  config.url = std::move(url);
  // A missing title becomes an empty string.
  config.title = std::move(title).value_or(std::string());
  auto created = app.backend().create_window(app, config);
  if (!created) return answer_error_text(created.error());
  return answer_value("null");
}

Answer close_own_window(App& app, CallerWebview caller, std::optional<std::string> label) {
  // A page closes its own window only; naming another (the main window, say) is refused.
  if (label && *label != caller.window) return answer_error_text("a page may close only its own window");
  // Without a label, the caller's own window is closed.
  auto closed = app.backend().close_window(caller.window);
  if (!closed) return answer_error_text(closed.error());
  return answer_value("null");
}

// This is a short alias for the mode used by every row below.
constexpr Mode SYNC = Mode::Sync;

constexpr CommandRow APP_ROWS[] = {
    command<&app_name, AppRef>("name", SYNC),
    command<&app_version, AppRef>("version", SYNC),
    command<&app_identifier, AppRef>("identifier", SYNC),
    command<&app_supports_multiple_windows>("supports_multiple_windows", SYNC),
};
constexpr CommandRow EVENT_ROWS[] = {
    command<&event_listen, AppRef, Webview, Text<"event">>("listen", SYNC),
    command<&event_unlisten, AppRef, Webview, Text<"event">, U64<"eventId">>("unlisten", SYNC),
    command<&event_emit, AppRef, Text<"event">, JsonOrNull<"payload">>("emit", SYNC),
    command<&event_emit_to, AppRef, Text<"target">, Text<"event">, JsonOrNull<"payload">>("emit_to", SYNC),
};
constexpr CommandRow WINDOW_ROWS[] = {
    command<&open_page_window, AppRef, Text<"label">, Text<"url">, OptionalText<"title">>("create", SYNC),
    command<&close_own_window, AppRef, Webview, OptionalText<"label">>("close", SYNC),
};
constexpr CommandRow WEBVIEW_ROWS[] = {
    command<&open_page_window, AppRef, Text<"label">, Text<"url">, OptionalText<"title">>("create_webview_window",
                                                                                          SYNC),
};

constexpr CommandTable<std::size(APP_ROWS)> APP_COMMANDS(APP_ROWS);
constexpr CommandTable<std::size(EVENT_ROWS)> EVENT_COMMANDS(EVENT_ROWS);
constexpr CommandTable<std::size(WINDOW_ROWS)> WINDOW_COMMANDS(WINDOW_ROWS);
constexpr CommandTable<std::size(WEBVIEW_ROWS)> WEBVIEW_COMMANDS(WEBVIEW_ROWS);

}  // namespace

bool is_core_module(std::string_view module) noexcept {
  for (auto m : CORE_MODULES) {
    if (m == module) return true;
  }
  return false;
}

// Returns false only for modules outside `CORE_MODULES`. Once a module is claimed, the call is
// always answered here, either by its table or by the rejection below.
bool invoke_core_command(App& app, Invocation& invocation, std::string_view module, std::string_view command) {
  if (!is_core_module(module)) return false;
  bool dispatched = false;
  if (module == "app") {
    dispatched = dispatch_from(app, APP_COMMANDS, command, invocation);
  } else if (module == "event") {
    dispatched = dispatch_from(app, EVENT_COMMANDS, command, invocation);
  } else if (module == "window") {
    dispatched = dispatch_from(app, WINDOW_COMMANDS, command, invocation);
  } else if (module == "webview") {
    dispatched = dispatch_from(app, WEBVIEW_COMMANDS, command, invocation);
  }
  // This covers unknown commands in modules that have a table, and every command in a listed
  // module that has none.
  if (!dispatched) invocation.resolver->reject(json::quoted_whole(CORE_NOT_SUPPORTED));
  return true;
}

}  // namespace vl::fw
