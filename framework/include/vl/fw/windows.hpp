#pragma once
// The windows the framework and the application agree on: the labels, and the one record a window
// is described by, from the compiled-in configuration to the backend that creates it.
#include <optional>
#include <string>
#include <string_view>

namespace vl::fw {

// The application's main window (and its one webview).
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Every window a page opens carries a label beginning with this; the video-call windows are such
// windows, and the permission table keys on the prefix.
inline constexpr std::string_view CALL_WINDOW_PREFIX = "call-";

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };

// Every option a window knows. The backends act on those their platform has (label, title,
// address, sizes, centring, resizing, theme); the others are kept as configured, for the
// configuration's readers.
struct WindowSettings {
  std::string label;
  bool create = true;  // created by the framework when the event loop is ready
  std::string url;     // page address inside the application, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;  // none: placed by `center`
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  std::optional<Theme> theme;  // none: follow the system
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  bool window_effects = false;
  std::optional<std::string> parent;
  bool drag_drop_enabled = true;
  std::optional<std::string> user_agent;  // none: the webview's default
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  std::optional<bool> devtools;                 // none: the platform default
  std::optional<std::string> background_color;  // none: the webview's default
  std::optional<std::string> background_throttling;
  std::optional<std::string> data_directory;
  std::optional<std::string> proxy_url;
  bool default_scroll_bar_style = true;
  bool general_autofill_enabled = true;
};

}  // namespace vl::fw
