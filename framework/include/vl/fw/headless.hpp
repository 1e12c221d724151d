#pragma once
// The headless backend: windows and webviews as records (label, address, minimized / visible /
// focused flags) with the scripts evaluated and events emitted in each webview, in order. It
// drives the same framework as the real window, for tests and vl-harness.
#include "vl/fw/app.hpp"
#include "vl/fw/backend.hpp"

#include "vl/os/fd.hpp"

#include <atomic>
#include <functional>
#include <map>

namespace vl::fw {

class HeadlessBackend final : public Backend {
public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct WebviewRecord {
    std::string label;
    std::string window;
    std::string url;
    std::vector<std::string> evals;
    std::vector<Event> events;
  };
  struct WindowRecord {
    std::string label;
    std::string title;
    bool minimized = false;
    bool visible = true;
    bool focused = false;
    std::vector<std::string> webviews;
  };

  // Origin of the application's pages, used to turn a configured page into an address.
  explicit HeadlessBackend(std::string app_origin = "vlapp://localhost");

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

  // Test and harness controls (main thread).
  std::optional<WindowRecord> window(std::string_view label) const;
  std::optional<WebviewRecord> webview(std::string_view label) const;
  std::expected<void, std::string> set_window_flags(std::string_view label, std::optional<bool> minimized,
                                                    std::optional<bool> visible, std::optional<bool> focused);
  // Opens a window with one webview of the same label at `url` (a page-opened window).
  std::expected<void, std::string> open_window(std::string_view label, std::string_view url);
  // The page of a webview moves to `url` (a navigation, or the page framing another document).
  std::expected<void, std::string> navigate(std::string_view webview, std::string_view url);
  // Adds a webview with another label to an existing window (not a "webview window" then).
  std::expected<void, std::string> add_webview(std::string_view window, std::string_view label, std::string_view url);
  // Observers, called on the main thread for every emitted event and when the last window closes.
  void on_event(std::function<void(const std::string& webview, const Event&)> observer) {
    m_event_observer = std::move(observer);
  }
  // Input the loop itself waits on beside its posted work, as the real window's loop takes the
  // page's messages: `ready(true)` runs on the main thread when `fd` can be read (or has ended),
  // after the work posted before that. It says whether it has more to do without new input: it is
  // then called again as `ready(false)` after the work posted meanwhile, as it is once when the
  // watch begins. A negative `fd` stops the watch. Main thread, or before the loop runs.
  void watch_input(int fd, std::function<bool(bool readable)> ready);

private:
  std::string m_origin;
  // Posted work wakes the loop through this counter; `m_wake_pending` spares a write while a wake
  // is already on its way. Records are main-thread only.
  os::Fd m_wake;
  std::atomic<bool> m_wake_pending{false};
  std::atomic<bool> m_quit{false};
  int m_input = -1;
  std::function<bool(bool)> m_input_ready;
  bool m_input_more = false;
  App* m_app = nullptr;
  std::map<std::string, WindowRecord, std::less<>> m_windows;
  std::map<std::string, WebviewRecord, std::less<>> m_webviews;
  std::function<void(const std::string&, const Event&)> m_event_observer;
};

}  // namespace vl::fw
