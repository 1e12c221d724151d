#include "vl/shell/config/config_json.hpp"

namespace vl::shell {
namespace {

using json::Value;

Value number(int v) { return Value(static_cast<std::uint64_t>(v)); }

template <class T>
Value optional_value(const std::optional<T>& v) {
  if (!v) return Value(nullptr);
  if constexpr (std::is_same_v<T, int>) return number(*v);
  else return Value(*v);
}

Value strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

Value window_json(const WindowSettings& w) {
  Value o = Value::object();
  o["label"] = w.label;
  o["create"] = w.create;
  o["url"] = w.url;
  o["title"] = w.title;
  o["width"] = number(w.width);
  o["height"] = number(w.height);
  o["minWidth"] = optional_value(w.min_width);
  o["minHeight"] = optional_value(w.min_height);
  o["maxWidth"] = optional_value(w.max_width);
  o["maxHeight"] = optional_value(w.max_height);
  o["x"] = optional_value(w.x);
  o["y"] = optional_value(w.y);
  o["center"] = w.center;
  o["resizable"] = w.resizable;
  o["maximizable"] = w.maximizable;
  o["minimizable"] = w.minimizable;
  o["closable"] = w.closable;
  o["fullscreen"] = w.fullscreen;
  o["maximized"] = w.maximized;
  o["visible"] = w.visible;
  o["focus"] = w.focus;
  o["focusable"] = w.focusable;
  o["decorations"] = w.decorations;
  o["transparent"] = w.transparent;
  o["alwaysOnTop"] = w.always_on_top;
  o["alwaysOnBottom"] = w.always_on_bottom;
  o["visibleOnAllWorkspaces"] = w.visible_on_all_workspaces;
  o["contentProtected"] = w.content_protected;
  o["skipTaskbar"] = w.skip_taskbar;
  o["shadow"] = w.shadow;
  o["theme"] = w.theme ? Value(*w.theme == Theme::Dark ? "dark" : "light") : Value(nullptr);
  o["titleBarStyle"] = w.title_bar_style == TitleBarStyle::Visible       ? "visible"
                       : w.title_bar_style == TitleBarStyle::Transparent ? "transparent"
                                                                         : "overlay";
  o["hiddenTitle"] = w.hidden_title;
  o["acceptFirstMouse"] = w.accept_first_mouse;
  o["tabbingIdentifier"] = optional_value(w.tabbing_identifier);
  o["windowEffects"] = w.window_effects;
  o["parent"] = optional_value(w.parent);
  o["dragDropEnabled"] = w.drag_drop_enabled;
  o["userAgent"] = optional_value(w.user_agent);
  o["incognito"] = w.incognito;
  o["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  o["browserExtensionsEnabled"] = w.browser_extensions_enabled;
  o["javascriptDisabled"] = w.javascript_disabled;
  o["allowLinkPreview"] = w.allow_link_preview;
  o["devtools"] = optional_value(w.devtools);
  o["backgroundColor"] = optional_value(w.background_color);
  o["backgroundThrottling"] = optional_value(w.background_throttling);
  o["dataDirectory"] = optional_value(w.data_directory);
  o["proxyUrl"] = optional_value(w.proxy_url);
  o["defaultScrollBarStyle"] = w.default_scroll_bar_style;
  o["generalAutofillEnabled"] = w.general_autofill_enabled;
  return o;
}

}  // namespace

json::Value config_to_json(const CompiledConfig& c, const AppPackageInfo& package) {
  Value o = Value::object();
  o["productName"] = c.product_name;
  o["mainBinaryName"] = optional_value(c.main_binary_name);
  o["version"] = c.version;
  o["identifier"] = c.identifier;

  Value windows = Value::array();
  for (const WindowSettings& w : c.windows) windows.push_back(window_json(w));
  o["windows"] = std::move(windows);

  Value security = Value::object();
  security["csp"] = content_security_policy(c.security);
  Value directives = Value::array();
  for (const CspDirective& d : c.security.csp)
    directives.push_back(Value::object({{"name", d.name}, {"sources", strings(d.sources)}}));
  security["cspDirectives"] = std::move(directives);
  security["devCsp"] = optional_value(c.security.dev_csp);
  security["policyModificationAllowed"] = c.security.policy_modification_allowed;
  security["freezePrototype"] = c.security.freeze_prototype;
  security["assetProtocol"] = Value::object({{"enabled", c.security.asset_protocol_enabled},
                                             {"scope", strings(c.security.asset_protocol_scope)}});
  security["capabilities"] = strings(c.security.capabilities);
  security["extraHeaders"] = c.security.extra_headers;
  o["security"] = std::move(security);

  o["trayIcon"] = c.tray_icon;
  o["macOSPrivateApi"] = c.macos_private_api;
  o["withGlobalScript"] = c.with_global_script;

  Value build = Value::object();
  build["devUrl"] = c.build.dev_url.text;
  build["frontendDist"] = c.build.frontend_dist;
  build["beforeDevCommand"] = optional_value(c.build.before_dev_command);
  build["beforeBuildCommand"] = optional_value(c.build.before_build_command);
  build["beforeBundleCommand"] = optional_value(c.build.before_bundle_command);
  build["features"] = strings(c.build.features);
  build["removeUnusedCommands"] = c.build.remove_unused_commands;
  o["build"] = std::move(build);

  Value bundle = Value::object();
  bundle["icon"] = strings(c.bundle.icons);
  bundle["externalBin"] = strings(c.bundle.external_binaries);
  bundle["macOSMinimumSystemVersion"] = c.bundle.macos_minimum_system_version;
  bundle["dmg"] = Value::object(
      {{"windowSize", Value::object({{"width", number(c.bundle.dmg_window_width)},
                                     {"height", number(c.bundle.dmg_window_height)}})},
       {"appPosition", Value::object({{"x", number(c.bundle.dmg_app_x)},
                                      {"y", number(c.bundle.dmg_app_y)}})},
       {"applicationFolderPosition", Value::object({{"x", number(c.bundle.dmg_applications_x)},
                                                    {"y", number(c.bundle.dmg_applications_y)}})}});
  o["bundle"] = std::move(bundle);

  Value plugins = Value::object();
  for (const auto& [name, settings] : c.plugins) plugins[name] = settings;
  o["plugins"] = std::move(plugins);

  Value version = Value::object();
  version["major"] = package.version.major;
  version["minor"] = package.version.minor;
  version["patch"] = package.version.patch;
  version["preRelease"] = package.version.pre_release.empty() ? Value(nullptr) : Value(package.version.pre_release);
  version["build"] = package.version.build.empty() ? Value(nullptr) : Value(package.version.build);
  o["package"] = Value::object({{"name", package.name},
                                {"version", std::move(version)},
                                {"authors", package.authors},
                                {"description", package.description},
                                {"packageName", package.package_name}});
  return o;
}

std::expected<std::string, json::WriteError> config_json(const CompiledConfig& config,
                                                         const AppPackageInfo& package) {
  return json::encode_json_value(config_to_json(config, package));
}

}  // namespace vl::shell
