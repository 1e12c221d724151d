/*
 * Builds the permission model that page commands are checked against. Each module gets a manifest
 * that pairs every command with an allow and a deny permission named after it, plus a default set.
 * Two capabilities then grant sets of those permissions to window labels. permission_name is the
 * one rule for turning a command into an identifier, so the manifests and the capability lists
 * must agree with it. build_permission_table passes both lists to fw::resolve_capabilities and
 * ends the process through fw::fatal if they do not resolve.
 */
#include "capabilities.hpp"

#include "vl/fw/fatal.hpp"
#include "vl/fw/windows.hpp"
#include "vl/shell/config/deployment.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace vl::shell {
namespace {

// The backend API host; both kinds of window may fetch any HTTPS address on it and no other.
constexpr std::string_view API_HOST = deployment::API_HOST;

// Joins the verb and the command with a hyphen and turns every underscore of the command into a
// hyphen, so ("allow", "set_app_theme") gives "allow-set-app-theme". The capability lists below
// write these names after their module, as in "core:window:allow-close".
std::string permission_name(std::string_view verb, std::string_view command) {
  std::string name(verb);
  name += '-';
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

// A module whose permissions are "allow-<command>" and "deny-<command>" for each of its commands,
// with a default set of the allow permissions of `defaults` (in that order).
fw::PermissionManifest module(std::string name, std::initializer_list<std::string_view> commands,
                              std::initializer_list<std::string_view> defaults) {
  fw::PermissionManifest manifest;
  manifest.module = std::move(name);
  for (auto command : commands) {
    // The allow permission names the command in its allow list and the deny permission names it in
    // its deny list. Neither carries a URL scope, which is the last field and is left as nullopt.
    fw::Permission allow{permission_name("allow", command), "", {std::string(command)}, {}, std::nullopt};
    fw::Permission deny{permission_name("deny", command), "", {}, {std::string(command)}, std::nullopt};
    manifest.permissions.emplace(allow.identifier, allow);
    manifest.permissions.emplace(deny.identifier, deny);
  }
  // Nothing here checks that each name in defaults is also among commands. The default set only
  // lists allow identifiers, built by the same naming rule.
  fw::PermissionSet set{"default", "", {}};
  for (auto command : defaults) set.permissions.push_back(permission_name("allow", command));
  manifest.default_set = std::move(set);
  return manifest;
}

fw::UrlScope api_scope(std::initializer_list<std::string_view> paths) {
  fw::UrlScope scope;
  for (auto path : paths) scope.allow.push_back("https://" + std::string(API_HOST) + std::string(path));
  return scope;
}

}  // namespace

std::vector<fw::PermissionManifest> permission_manifests() {
  std::vector<fw::PermissionManifest> manifests;

  // The core module has no commands of its own, only a default set that gathers the default sets
  // of the core:* modules pushed below. "core:default" in both capabilities reaches them through
  // this set.
  fw::PermissionManifest core;
  core.module = "core";
  core.default_set = fw::PermissionSet{
      "default",
      "",
      {"core:app:default", "core:event:default", "core:image:default", "core:menu:default", "core:path:default",
       "core:resources:default", "core:tray:default", "core:webview:default", "core:window:default"}};
  manifests.push_back(std::move(core));

  // app_hide, app_show, default_window_icon and set_app_theme are left out of the default set.
  // Neither capability grants them otherwise, so no window gets them.
  manifests.push_back(
      module("core:app",
             {"app_hide", "app_show", "bundle_type", "default_window_icon", "framework_version", "identifier", "name",
              "register_listener", "remove_listener", "set_app_theme", "supports_multiple_windows", "version"},
             {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
              "supports_multiple_windows", "version"}));
  manifests.push_back(
      module("core:event", {"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}));
  manifests.push_back(module("core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
                             {"from_bytes", "from_path", "new", "rgba", "size"}));
  {
    std::initializer_list<std::string_view> menu = {"append",
                                                    "create_default",
                                                    "get",
                                                    "insert",
                                                    "is_checked",
                                                    "is_enabled",
                                                    "items",
                                                    "new",
                                                    "popup",
                                                    "prepend",
                                                    "remove",
                                                    "remove_at",
                                                    "set_accelerator",
                                                    "set_as_app_menu",
                                                    "set_as_help_menu_for_nsapp",
                                                    "set_as_window_menu",
                                                    "set_as_windows_menu_for_nsapp",
                                                    "set_checked",
                                                    "set_enabled",
                                                    "set_icon",
                                                    "set_text",
                                                    "text"};
    // Menu, path and tray pass the same list twice, so every command of these modules is in its
    // default set.
    manifests.push_back(module("core:menu", menu, menu));
  }
  {
    std::initializer_list<std::string_view> path = {"basename", "dirname",   "extname", "is_absolute",
                                                    "join",     "normalize", "resolve", "resolve_directory"};
    manifests.push_back(module("core:path", path, path));
  }
  manifests.push_back(module("core:resources", {"close"}, {"close"}));
  {
    std::initializer_list<std::string_view> tray = {"get_by_id",
                                                    "new",
                                                    "remove_by_id",
                                                    "set_icon",
                                                    "set_icon_as_template",
                                                    "set_icon_with_as_template",
                                                    "set_menu",
                                                    "set_show_menu_on_left_click",
                                                    "set_temp_dir_path",
                                                    "set_title",
                                                    "set_tooltip",
                                                    "set_visible"};
    manifests.push_back(module("core:tray", tray, tray));
  }
  // Only four webview commands are in the default set. create_webview_window and print reach the
  // main window only through its explicit grants in application_capabilities.
  manifests.push_back(module(
      "core:webview",
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_focus", "set_webview_position", "set_webview_size",
       "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
  {
    // The window default set is the query commands plus internal_toggle_maximize. Close, create,
    // show, hide and the set_* commands stay outside it. Call windows get close, and the main
    // window gets create, only through explicit grants.
    std::initializer_list<std::string_view> queries = {
        "activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"};
    fw::PermissionManifest window = module("core:window",
                                           {"activity_name",
                                            "available_monitors",
                                            "center",
                                            "close",
                                            "create",
                                            "current_monitor",
                                            "cursor_position",
                                            "destroy",
                                            "get_all_windows",
                                            "hide",
                                            "inner_position",
                                            "inner_size",
                                            "internal_toggle_maximize",
                                            "is_always_on_top",
                                            "is_closable",
                                            "is_decorated",
                                            "is_enabled",
                                            "is_focused",
                                            "is_fullscreen",
                                            "is_maximizable",
                                            "is_maximized",
                                            "is_minimizable",
                                            "is_minimized",
                                            "is_resizable",
                                            "is_visible",
                                            "maximize",
                                            "minimize",
                                            "monitor_from_point",
                                            "outer_position",
                                            "outer_size",
                                            "primary_monitor",
                                            "scale_factor",
                                            "scene_identifier",
                                            "set_always_on_top",
                                            "set_decorations",
                                            "set_focus",
                                            "set_fullscreen",
                                            "set_max_size",
                                            "set_min_size",
                                            "set_position",
                                            "set_resizable",
                                            "set_size",
                                            "set_title",
                                            "show",
                                            "theme",
                                            "title",
                                            "toggle_maximize",
                                            "unmaximize",
                                            "unminimize"},
                                           queries);
    manifests.push_back(std::move(window));
  }
  // All five fetch commands are in the default set, listed in a different order from the command
  // list. Both capabilities attach an API host scope when granting http:default.
  manifests.push_back(module("http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
                             {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}));
  {
    fw::PermissionManifest opener =
        module("opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"});
    // An extra opener permission with no commands, only a URL scope of mailto, tel, http and https
    // patterns. default_set is set by module, so appending to it through -> is valid. The
    // permission joins open_url and reveal_item_in_dir in the default set, while open_path stays
    // outside.
    fw::Permission urls{
        "allow-default-urls", "", {}, {}, fw::UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}}};
    opener.permissions.emplace(urls.identifier, urls);
    opener.default_set->permissions.push_back(urls.identifier);
    manifests.push_back(std::move(opener));
  }
  manifests.push_back(module("process", {"exit", "restart"}, {"exit", "restart"}));
  // The room-scan plugin's own manifest: its default set lists the start command first.
  manifests.push_back(
      module("roomplan", {"is_room_scan_available", "start_room_scan"}, {"start_room_scan", "is_room_scan_available"}));
  // Only open is in the shell default set. Execute, kill, spawn and stdin_write are granted by
  // neither capability below.
  manifests.push_back(module("shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}));
  manifests.push_back(module("updater", {"check", "download", "download_and_install", "install"},
                             {"check", "download", "install", "download_and_install"}));
  return manifests;
}

std::vector<fw::Capability> application_capabilities() {
  // Matches every window whose label starts with the call prefix, through the trailing * pattern.
  fw::Capability call;
  call.identifier = "call-windows";
  call.windows = {std::string(fw::CALL_WINDOW_PREFIX) + "*"};
  // Each grant pairs a permission identifier with an optional URL scope. Call windows get the core
  // defaults, fetches to the three API patterns, shell open and window close.
  call.permissions = {
      {"core:default", std::nullopt},
      {"http:default", api_scope({"/*", "/api/*", "/api/v1/*"})},
      {"shell:allow-open", std::nullopt},
      {"core:window:allow-close", std::nullopt},
  };

  // The main window is matched by its exact label. On top of the call windows' core and shell
  // grants, it gets more API paths, process exit and restart, the updater defaults, webview window
  // creation, printing and window creation.
  fw::Capability main;
  main.identifier = "main-window";
  main.windows = {std::string(fw::MAIN_WINDOW_LABEL)};
  main.permissions = {
      {"core:default", std::nullopt},
      {"http:default", api_scope({"/*", "/api/*", "/api/v1/*", "/api/v1/auth/login", "/api/v1/auth/register/email/send",
                                  "/api/v1/auth/register", "/api/v1/auth/oauth/exchange",
                                  "/api/v1/astrology/astrologer/metrics", "/api/v1/astrology/astrologer/earnings"})},
      {"shell:allow-open", std::nullopt},
      {"process:default", std::nullopt},
      {"process:allow-restart", std::nullopt},
      {"updater:default", std::nullopt},
      {"core:webview:allow-create-webview-window", std::nullopt},
      {"core:webview:allow-print", std::nullopt},
      {"core:window:allow-create", std::nullopt},
  };
  // The call-window capability comes first and the main-window capability second. Both are moved
  // into the returned vector.
  return {std::move(call), std::move(main)};
}

// Resolves both lists together. Any failure ends the process through fw::fatal, with the
// resolver's message appended. The resolved table is handed out as a shared pointer to const, so
// holders share one table they cannot change.
std::shared_ptr<const fw::PermissionTable> build_permission_table() {
  auto table = fw::resolve_capabilities(permission_manifests(), application_capabilities());
  if (!table) fw::fatal("the compiled-in capabilities do not resolve: " + table.error());
  return std::make_shared<const fw::PermissionTable>(std::move(*table));
}

}  // namespace vl::shell
