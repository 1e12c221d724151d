/*
 * Stands in for a windowing backend with no display. Windows and webviews are records in two maps
 * keyed by label, eval and emit append to a webview's record, and window and webview read records
 * back. run_loop drains the App's main queue, then blocks in poll on an eventfd that wake writes
 * to, plus an optional input descriptor whose callback runs on the loop thread. quit sets a flag
 * and wakes the loop, and closing the last window asks the app to exit.
 */
#include "vl/fw/headless.hpp"

#include "vl/fw/fatal.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vl::fw {
namespace {
// The backend whose loop this thread runs, while it runs it.
thread_local const HeadlessBackend* t_running_loop = nullptr;
}  // namespace

// The eventfd starts at 0 and is nonblocking, so the loop's read never stalls. Without it no other
// thread could wake the loop, so construction aborts.
HeadlessBackend::HeadlessBackend(std::string app_origin)
    : m_origin(std::move(app_origin)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!m_wake) fatal("could not make the main loop's wake-up descriptor");
}

void HeadlessBackend::wake() {
  // Work the loop's own thread posts (an answer given inside the dispatch) is drained before the
  // loop next waits: a wake-up would only make that wait return at once to find nothing more.
  if (t_running_loop == this) return;
  // The work was queued before this: whoever takes the pending flag back reads the queue after.
  if (m_wake_pending.exchange(true, std::memory_order_acq_rel)) return;
  // Adding 1 to the counter makes the descriptor readable and ends the loop's poll; a write cut
  // short by a signal is retried.
  const std::uint64_t one = 1;
  while (::write(m_wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// A negative fd or an empty callback turns the watch off entirely. Starting a watch marks a call
// as pending, so the loop calls the callback once with false on its next turn, before polling the
// descriptor at all.
void HeadlessBackend::watch_input(int fd, std::function<bool(bool)> ready) {
  m_input = fd < 0 || !ready ? -1 : fd;
  m_input_ready = m_input < 0 ? nullptr : std::move(ready);
  m_input_more = m_input >= 0;
}

void HeadlessBackend::run_loop(App& app) {
  m_app = &app;
  t_running_loop = this;
  for (;;) {
    app.drain_main();
    if (m_quit.load(std::memory_order_acquire)) break;
    // Input already taken and not yet handled goes on without waiting, after the work just run.
    const bool more = m_input_more && m_input_ready;
    std::array<pollfd, 2> fds{{{m_wake.get(), POLLIN, 0}, {m_input, POLLIN, 0}}};
    // With a callback call pending, only the wake descriptor is polled, with timeout 0: wake-ups
    // are still taken but nothing blocks. Otherwise the loop waits with no limit on the wake
    // descriptor and on the input, if there is one.
    const int ready = ::poll(fds.data(), m_input >= 0 && !more ? 2 : 1, more ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("the main loop could not wait: ") + std::strerror(errno));
    }
    // The read returns the summed count and resets it to zero, so several wakes collapse into one
    // drain.
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(m_wake.get(), &count, sizeof count);
      // Taken back after the read: a wake from now on writes again, and the queue is read after.
      m_wake_pending.exchange(false, std::memory_order_acq_rel);
      app.drain_main();
      if (m_quit.load(std::memory_order_acquire)) break;
    }
    // On a pending pass the input slot was not polled, so its revents are ignored and the callback
    // gets false.
    const bool readable = !more && m_input >= 0 && fds[1].revents != 0;
    if (more || readable) {
      // It may stop the watch, or begin it anew (which asks for a call of its own).
      auto step = m_input_ready;
      // Cleared first so that a watch_input called inside the callback can set it again and have
      // that survive.
      m_input_more = false;
      const bool again = step(readable);
      // If the callback ended the watch, nothing is pending. Otherwise another call without
      // waiting follows when it returned true or restarted the watch. A callback that returns true
      // on each of three calls gets three zero-timeout turns in a row.
      if (m_input_ready) m_input_more = m_input_more || again;
    }
  }
  t_running_loop = nullptr;
}

// The release store pairs with the acquire loads in run_loop, so the loop sees the flag in the
// drain that follows this wake.
void HeadlessBackend::quit() {
  m_quit.store(true, std::memory_order_release);
  wake();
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

// Unlike create_window, the URL is stored without the origin. Webview labels must be unique across
// all windows.
std::expected<void, std::string> HeadlessBackend::add_webview(std::string_view window, std::string_view label,
                                                              std::string_view url) {
  auto it = m_windows.find(window);
  if (it == m_windows.end()) return std::unexpected("no window labelled " + std::string(window));
  if (m_webviews.contains(label))
    return std::unexpected("a webview labelled " + std::string(label) + " already exists");
  it->second.webviews.emplace_back(label);
  m_webviews.emplace(std::string(label),
                     WebviewRecord{std::string(label), std::string(window), std::string(url), {}, {}});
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
  // Webview records go with the window, and the app is told only after both maps are updated.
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

// Each flag left as nullopt keeps its current value; unminimize and show below each pass exactly
// one flag.
std::expected<void, std::string> HeadlessBackend::set_window_flags(std::string_view label,
                                                                   std::optional<bool> minimized,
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
  // Clears focus on every window first, so afterwards the named window is the only focused one.
  for (auto& [_, other] : m_windows) other.focused = false;
  it->second.focused = true;
  return {};
}

std::expected<void, std::string> HeadlessBackend::eval(std::string_view webview, std::string script) {
  auto it = m_webviews.find(webview);
  if (it == m_webviews.end()) return std::unexpected("no webview labelled " + std::string(webview));
  // Scripts are only recorded in order, never run.
  it->second.evals.push_back(std::move(script));
  return {};
}

std::expected<void, std::string> HeadlessBackend::emit(std::string_view webview, std::string_view event,
                                                       std::string payload) {
  auto it = m_webviews.find(webview);
  if (it == m_webviews.end()) return std::unexpected("no webview labelled " + std::string(webview));
  Event record{std::string(event), std::move(payload)};
  // The observer sees the event before it is stored, with the map's own key as the webview label.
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
