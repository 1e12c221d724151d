#include "vl/fw/headless.hpp"

namespace vl::fw {

HeadlessBackend::HeadlessBackend(std::string app_origin) : m_origin(std::move(app_origin)) {}

void HeadlessBackend::wake() {
  {
    std::lock_guard lock(m_mutex);
    m_woken = true;
  }
  m_cv.notify_one();
}

void HeadlessBackend::run_loop(App& app) {
  m_app = &app;
  app.drain_main();
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_cv.wait(lock, [this] { return m_woken || m_quit; });
      if (m_quit) break;
      m_woken = false;
    }
    app.drain_main();
  }
}

void HeadlessBackend::quit() {
  {
    std::lock_guard lock(m_mutex);
    m_quit = true;
  }
  m_cv.notify_one();
}

std::expected<void, std::string> HeadlessBackend::create_window(App& app, const WindowSettings& config) {
  m_app = &app;
  if (m_windows.contains(config.label)) return std::unexpected("a window labelled " + config.label + " already exists");
  std::string url = config.url.find("://") != std::string::npos ? config.url : m_origin + "/" + config.url;
  WindowRecord window{config.label, config.title, false, true, true, {config.label}};
  m_windows.emplace(config.label, std::move(window));
  m_webviews.emplace(config.label, WebviewRecord{config.label, config.label, url, {}, {}});
  app.window_opened(config.label);
  return {};
}

std::expected<void, std::string> HeadlessBackend::open_window(std::string_view label, std::string_view url) {
  if (m_app == nullptr) return std::unexpected(std::string("the application is not running"));
  WindowSettings config;
  config.label = label;
  config.url = url;
  return create_window(*m_app, config);
}

std::expected<void, std::string> HeadlessBackend::add_webview(std::string_view window, std::string_view label,
                                                              std::string_view url) {
  auto it = m_windows.find(window);
  if (it == m_windows.end()) return std::unexpected("no window labelled " + std::string(window));
  if (m_webviews.contains(label)) return std::unexpected("a webview labelled " + std::string(label) + " already exists");
  it->second.webviews.emplace_back(label);
  m_webviews.emplace(std::string(label), WebviewRecord{std::string(label), std::string(window), std::string(url), {}, {}});
  return {};
}

std::expected<void, std::string> HeadlessBackend::navigate(std::string_view webview, std::string_view url) {
  auto it = m_webviews.find(webview);
  if (it == m_webviews.end()) return std::unexpected("no webview labelled " + std::string(webview));
  it->second.url = url;
  return {};
}

std::expected<void, std::string> HeadlessBackend::close_window(std::string_view label) {
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::unexpected("no window labelled " + std::string(label));
  for (const auto& webview : it->second.webviews) m_webviews.erase(webview);
  m_windows.erase(it);
  if (m_app != nullptr) m_app->window_closed(label);
  // Closing the last window is the framework's default request to exit.
  if (m_windows.empty() && m_app != nullptr) m_app->request_exit_without_code();
  return {};
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : m_windows) out.push_back(label);
  return out;
}

std::vector<std::string> HeadlessBackend::window_webviews(std::string_view window) const {
  auto it = m_windows.find(window);
  return it == m_windows.end() ? std::vector<std::string>{} : it->second.webviews;
}

std::optional<std::string> HeadlessBackend::webview_window(std::string_view webview) const {
  auto it = m_webviews.find(webview);
  if (it == m_webviews.end()) return std::nullopt;
  return it->second.window;
}

std::optional<std::string> HeadlessBackend::webview_url(std::string_view webview) const {
  auto it = m_webviews.find(webview);
  if (it == m_webviews.end()) return std::nullopt;
  return it->second.url;
}

std::expected<void, std::string> HeadlessBackend::set_window_flags(std::string_view label, std::optional<bool> minimized,
                                                                   std::optional<bool> visible,
                                                                   std::optional<bool> focused) {
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::unexpected("no window labelled " + std::string(label));
  if (minimized) it->second.minimized = *minimized;
  if (visible) it->second.visible = *visible;
  if (focused) it->second.focused = *focused;
  return {};
}

std::expected<void, std::string> HeadlessBackend::unminimize(std::string_view window) {
  return set_window_flags(window, false, std::nullopt, std::nullopt);
}

std::expected<void, std::string> HeadlessBackend::show(std::string_view window) {
  return set_window_flags(window, std::nullopt, true, std::nullopt);
}

std::expected<void, std::string> HeadlessBackend::set_focus(std::string_view window) {
  auto it = m_windows.find(window);
  if (it == m_windows.end()) return std::unexpected("no window labelled " + std::string(window));
  for (auto& [_, other] : m_windows) other.focused = false;
  it->second.focused = true;
  return {};
}

std::expected<void, std::string> HeadlessBackend::eval(std::string_view webview, std::string script) {
  auto it = m_webviews.find(webview);
  if (it == m_webviews.end()) return std::unexpected("no webview labelled " + std::string(webview));
  it->second.evals.push_back(std::move(script));
  return {};
}

std::expected<void, std::string> HeadlessBackend::emit(std::string_view webview, std::string_view event,
                                                       std::string payload) {
  auto it = m_webviews.find(webview);
  if (it == m_webviews.end()) return std::unexpected("no webview labelled " + std::string(webview));
  Event record{std::string(event), std::move(payload)};
  if (m_event_observer) m_event_observer(it->first, record);
  it->second.events.push_back(std::move(record));
  return {};
}

std::optional<HeadlessBackend::WindowRecord> HeadlessBackend::window(std::string_view label) const {
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::nullopt;
  return it->second;
}

std::optional<HeadlessBackend::WebviewRecord> HeadlessBackend::webview(std::string_view label) const {
  auto it = m_webviews.find(label);
  if (it == m_webviews.end()) return std::nullopt;
  return it->second;
}

}  // namespace vl::fw
