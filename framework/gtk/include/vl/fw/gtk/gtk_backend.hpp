#pragma once
// The WebKitGTK backend: real windows, each holding one webview with the window's label.
//
// Pages of the application are served from `vlapp://localhost` by the resource provider. The
// bridge (`window.__VL_IPC__`) is injected into the top frame of the application's own pages only
// and hands each invocation to a relay in a script world of its own in that same frame; the relay
// alone holds the invocation key and the script-message handler (with reply) that reaches the
// native side. Frames, foreign pages and page scripts have no handler to reach, key or not.
//
// Every GTK and WebKit call happens on the main thread; GTK itself is initialised lazily on the
// first window, after the framework has blocked the exit signals, so that no thread GTK starts can
// take them.
#include "vl/fw/app.hpp"
#include "vl/fw/backend.hpp"
#include "vl/fw/opener.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _WebKitWebView;

namespace vl::fw::gtk {

// What the application's scheme answers for one path.
struct PageResource {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::vector<std::uint8_t> body;
};

// Called on the main thread with the request's path (percent-encoded, starting with "/", without
// query or fragment).
using PageResourceProvider = std::function<PageResource(std::string_view path)>;

struct GtkBackendOptions {
  PageResourceProvider resources;
  // Persistent website data (storage, cookies, caches) lives here; empty keeps it in memory only.
  std::filesystem::path data_dir;
  // Hands an address that leaves the application to the system (the default is
  // `open_with_system`). Only addresses that pass `is_openable_url` reach it.
  std::function<void(const std::string& url)> open_external;
  // Whether the window with this label may use the camera and microphone; asked on the main
  // thread for each such request. Without a rule every request is denied.
  std::function<bool(std::string_view window_label)> may_use_media;
  // Tests: WebKit's stand-in camera and microphone, so that permission answers can be observed
  // on a machine without devices.
  bool mock_media_devices = false;
};

struct Snapshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // row by row from the top, 4 bytes per pixel
};

class GtkBackend final : public Backend {
public:
  explicit GtkBackend(GtkBackendOptions options);
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  void wake() override;
  void run_loop(App& app) override;
  void quit() override;

  std::expected<void, std::string> create_window(App& app, const WindowSettings& config) override;
  std::expected<void, std::string> close_window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  std::vector<std::string> window_webviews(std::string_view window) const override;
  std::optional<std::string> webview_window(std::string_view webview) const override;
  std::optional<std::string> webview_url(std::string_view webview) const override;
  std::expected<void, std::string> unminimize(std::string_view window) override;
  std::expected<void, std::string> show(std::string_view window) override;
  std::expected<void, std::string> set_focus(std::string_view window) override;
  std::expected<void, std::string> eval(std::string_view webview, std::string script) override;
  std::expected<void, std::string> emit(std::string_view webview, std::string_view event, std::string payload) override;

  // Main thread. Runs `script` in the webview's page (queued like `eval` until the first commit)
  // and hands over the JSON text of its completion value, or the error text.
  void evaluate(std::string_view webview, std::string script,
                std::function<void(std::expected<std::string, std::string>)> done);
  // Main thread. A picture of the webview's visible area.
  void snapshot(std::string_view webview, std::function<void(std::expected<Snapshot, std::string>)> done);
  // Main thread. Observes every finished load of a top frame (webview label, address).
  void on_load_finished(std::function<void(const std::string& webview, const std::string& url)> observer);
  // Main thread. What a camera or microphone request of the window labelled so is answered: the
  // application's rule, or no without one.
  bool may_use_media(std::string_view window_label) const;
  // Main thread. The WebKit view itself, for tools that measure against WebKit directly; null
  // when there is no such webview.
  _WebKitWebView* webkit_view(std::string_view webview) const;

  struct Impl;

private:
  std::unique_ptr<Impl> m_impl;
};

// The system opener's address rule (vl/fw/opener.hpp), shared with the page's own open request.
using vl::fw::is_openable_url;

// True when `url` is a page of the application's own origin (APP_ORIGIN followed by "/" or
// nothing more).
bool is_app_url(std::string_view url) noexcept;

}  // namespace vl::fw::gtk
