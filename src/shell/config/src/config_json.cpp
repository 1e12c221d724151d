/*
 * Turns a CompiledConfig and its package record into one JSON document through a json::Builder.
 * Out wraps the builder so that each member is a key followed by one overloaded put, and nested
 * objects are opened and closed around a callback. Arrays of objects are written on the builder
 * directly. Empty optionals become null, so each member named here is always present, and
 * config_json then encodes the finished document as text.
 */
#include "vl/shell/config/config_json.hpp"

#include <map>

namespace vl::shell {
namespace {

// Writes members into a builder; generic objects come out with their keys in byte order.
class Out {
public:
  // Out holds a reference, so the builder must outlive it; every write in config_to_json goes to
  // the same builder, in the order the calls are made.
  explicit Out(json::Builder& b) : m_b(b) {}

  void put(const std::string& s) { m_b.string(s); }
  // Without this overload a string literal would pick put(bool), because the pointer-to-bool
  // conversion ranks above the user-defined conversion to std::string; the title bar style names
  // rely on this overload.
  void put(const char* s) { m_b.string(s); }
  void put(bool v) { m_b.boolean(v); }
  // Sizes and positions are written as unsigned numbers.
  void put(int v) { m_b.unsigned_integer(static_cast<std::uint64_t>(v)); }
  void put(std::uint64_t v) { m_b.unsigned_integer(v); }
  void put(const json::Value& v) { m_b.value(v); }
  // A string list becomes an array in its own order; an empty list gives [].
  void put(const std::vector<std::string>& list) {
    m_b.begin_array();
    for (const std::string& s : list) m_b.string(s);
    m_b.end_array();
  }
  // An optional writes its value through the matching overload, or null when it is empty, so an
  // unset window size limit still appears, as null.
  template <class T>
  void put(const std::optional<T>& v) {
    if (v) {
      put(*v);
    } else {
      m_b.null();
    }
  }

  // Returns the same writer so calls could be chained, though the callers here write one member
  // per statement.
  template <class T>
  Out& operator()(std::string_view key, const T& v) {
    m_b.key(key);
    put(v);
    return *this;
  }
  // A nested object whose members `fill` writes.
  template <class F>
  Out& object(std::string_view key, F&& fill) {
    // The key and the opening brace are written before fill runs and the closing brace after it,
    // so fill must write complete members only and close every object or array it opens.
    m_b.key(key).begin_object();
    fill(*this);
    m_b.end_object();
    return *this;
  }
  // Gives callers the raw builder for the shapes Out has no helper for, such as arrays of objects.
  json::Builder& builder() { return m_b; }

private:
  json::Builder& m_b;
};

// Writes the members of one window object, in the order listed, into an object the caller has
// already opened.
void window_json(Out& o, const WindowSettings& w) {
  o("label", w.label);
  o("create", w.create);
  o("url", w.url);
  o("title", w.title);
  o("width", w.width);
  o("height", w.height);
  o("minWidth", (w.min_width));
  o("minHeight", (w.min_height));
  o("maxWidth", (w.max_width));
  o("maxHeight", (w.max_height));
  o("x", (w.x));
  o("y", (w.y));
  o("center", w.center);
  o("resizable", w.resizable);
  o("maximizable", w.maximizable);
  o("minimizable", w.minimizable);
  o("closable", w.closable);
  o("fullscreen", w.fullscreen);
  o("maximized", w.maximized);
  o("visible", w.visible);
  o("focus", w.focus);
  o("focusable", w.focusable);
  o("decorations", w.decorations);
  o("transparent", w.transparent);
  o("alwaysOnTop", w.always_on_top);
  o("alwaysOnBottom", w.always_on_bottom);
  o("visibleOnAllWorkspaces", w.visible_on_all_workspaces);
  o("contentProtected", w.content_protected);
  o("skipTaskbar", w.skip_taskbar);
  o("shadow", w.shadow);
  // An unset theme gives null; a set theme is "dark" when it is Dark and "light" otherwise.
  o("theme", w.theme ? std::optional<std::string>(*w.theme == Theme::Dark ? "dark" : "light") : std::nullopt);
  // Any style other than Visible and Transparent is written as "overlay".
  o("titleBarStyle", w.title_bar_style == TitleBarStyle::Visible       ? "visible"
                     : w.title_bar_style == TitleBarStyle::Transparent ? "transparent"
                                                                       : "overlay");
  o("hiddenTitle", w.hidden_title);
  o("acceptFirstMouse", w.accept_first_mouse);
  o("tabbingIdentifier", (w.tabbing_identifier));
  o("windowEffects", w.window_effects);
  o("parent", (w.parent));
  o("dragDropEnabled", w.drag_drop_enabled);
  o("userAgent", (w.user_agent));
  o("incognito", w.incognito);
  o("zoomHotkeysEnabled", w.zoom_hotkeys_enabled);
  o("browserExtensionsEnabled", w.browser_extensions_enabled);
  o("javascriptDisabled", w.javascript_disabled);
  o("allowLinkPreview", w.allow_link_preview);
  o("devtools", (w.devtools));
  o("backgroundColor", (w.background_color));
  o("backgroundThrottling", (w.background_throttling));
  o("dataDirectory", (w.data_directory));
  o("proxyUrl", (w.proxy_url));
  o("defaultScrollBarStyle", w.default_scroll_bar_style);
  o("generalAutofillEnabled", w.general_autofill_enabled);
}

}  // namespace

json::Document config_to_json(const CompiledConfig& c, const AppPackageInfo& package) {
  json::Builder b;
  Out o(b);
  b.begin_object();
  o("productName", c.product_name);
  o("mainBinaryName", c.main_binary_name);
  o("version", c.version);
  o("identifier", c.identifier);

  // Each window gets its own object, opened and closed here around window_json.
  b.key("windows").begin_array();
  for (const WindowSettings& w : c.windows) {
    b.begin_object();
    window_json(o, w);
    b.end_object();
  }
  b.end_array();

  o.object("security", [&](Out& security) {
    // The policy appears twice: as the joined text under "csp" and as the directive list under
    // "cspDirectives", both built from the same ordered directives.
    security("csp", content_security_policy(c.security));
    security.builder().key("cspDirectives").begin_array();
    for (const CspDirective& d : c.security.csp) {
      security.builder().begin_object();
      security("name", d.name);
      security("sources", d.sources);
      security.builder().end_object();
    }
    security.builder().end_array();
    security("devCsp", c.security.dev_csp);
    security("policyModificationAllowed", c.security.policy_modification_allowed);
    security("freezePrototype", c.security.freeze_prototype);
    security.object("assetProtocol", [&](Out& a) {
      a("enabled", c.security.asset_protocol_enabled);
      a("scope", c.security.asset_protocol_scope);
    });
    security("capabilities", c.security.capabilities);
    security("extraHeaders", c.security.extra_headers);
  });

  o("trayIcon", c.tray_icon);
  o("macOSPrivateApi", c.macos_private_api);
  o("withGlobalScript", c.with_global_script);

  o.object("build", [&](Out& build) {
    build("devUrl", c.build.dev_url.text);
    build("frontendDist", c.build.frontend_dist);
    build("beforeDevCommand", c.build.before_dev_command);
    build("beforeBuildCommand", c.build.before_build_command);
    build("beforeBundleCommand", c.build.before_bundle_command);
    build("features", c.build.features);
    build("removeUnusedCommands", c.build.remove_unused_commands);
  });

  o.object("bundle", [&](Out& bundle) {
    bundle("icon", c.bundle.icons);
    bundle("externalBin", c.bundle.external_binaries);
    bundle("macOSMinimumSystemVersion", c.bundle.macos_minimum_system_version);
    bundle.object("dmg", [&](Out& dmg) {
      dmg.object("windowSize", [&](Out& size) {
        size("width", c.bundle.dmg_window_width);
        size("height", c.bundle.dmg_window_height);
      });
      dmg.object("appPosition", [&](Out& at) {
        at("x", c.bundle.dmg_app_x);
        at("y", c.bundle.dmg_app_y);
      });
      dmg.object("applicationFolderPosition", [&](Out& at) {
        at("x", c.bundle.dmg_applications_x);
        at("y", c.bundle.dmg_applications_y);
      });
    });
  });

  o.object("plugins", [&](Out& plugins) {
    // Each plugin's settings document is written in as a value under its name, in the map's key
    // order.
    for (const auto& [name, settings] : c.plugins) plugins(name, settings);
  });
  o("browserArchiveSha256", c.browser_archive_sha256);

  o.object("package", [&](Out& p) {
    p("name", package.name);
    p.object("version", [&](Out& v) {
      v("major", package.version.major);
      v("minor", package.version.minor);
      v("patch", package.version.patch);
      // An empty pre-release or build text is written as null rather than as an empty string.
      v("preRelease", package.version.pre_release.empty() ? std::nullopt : std::optional(package.version.pre_release));
      v("build", package.version.build.empty() ? std::nullopt : std::optional(package.version.build));
    });
    p("authors", package.authors);
    p("description", package.description);
    p("packageName", package.package_name);
  });
  b.end_object();
  // finish is called only after the outermost object has been closed.
  return b.finish();
}

// Encoding can fail, and its WriteError is handed back unchanged; the document itself always gets
// built.
std::expected<std::string, json::WriteError> config_json(const CompiledConfig& config, const AppPackageInfo& package) {
  return json::encode_json_value(config_to_json(config, package));
}

}  // namespace vl::shell
