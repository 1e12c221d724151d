#pragma once
// What the framework needs of a windowing backend (headless for tests and the harness,
// WebKitGTK for the product). Every call is made on the main thread except `wake`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::fw {

class App;
struct WindowSettings;

class Backend {
public:
  virtual ~Backend() = default;

  // Thread-safe: asks the loop to call App::drain_main soon.
  virtual void wake() = 0;
  // Runs the loop on the calling (main) thread until `quit`.
  virtual void run_loop(App& app) = 0;
  virtual void quit() = 0;

  virtual std::expected<void, std::string> create_window(App& app, const WindowSettings& config) = 0;
  virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::vector<std::string> window_webviews(std::string_view window) const = 0;
  // The window that holds a webview, when the webview exists.
  virtual std::optional<std::string> webview_window(std::string_view webview) const = 0;
  virtual std::optional<std::string> webview_url(std::string_view webview) const = 0;

  virtual std::expected<void, std::string> unminimize(std::string_view window) = 0;
  virtual std::expected<void, std::string> show(std::string_view window) = 0;
  virtual std::expected<void, std::string> set_focus(std::string_view window) = 0;

  virtual std::expected<void, std::string> eval(std::string_view webview, std::string script) = 0;
  // `payload` is the event's JSON text.
  virtual std::expected<void, std::string> emit(std::string_view webview, std::string_view event,
                                                std::string payload) = 0;
};

}  // namespace vl::fw
