/*
 * Keeps a mutex-guarded list of listeners, each an id from a rising counter plus a webview and an
 * event name. listen adds one, unlisten and forget_webview remove entries, and targets says which
 * webviews an event should reach.
 */
#include "vl/fw/events.hpp"

#include <algorithm>

namespace vl::fw {

// Accepts only a non-empty name made of ASCII letters, digits and - / : _. "app:ready" passes,
// while "app ready" or any non-ASCII byte fails.
bool EventHub::valid_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string webview, std::string event) {
  std::lock_guard lock(m_mutex);
  std::uint64_t id = m_next_id++;
  m_listeners.push_back({id, std::move(webview), std::move(event)});
  return id;
}

void EventHub::unlisten(std::string_view webview, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(m_mutex);
  // Removes nothing unless id, event and webview all match, so an id given with another webview's
  // label leaves that listener in place.
  std::erase_if(m_listeners, [&](const Listener& l) { return l.id == id && l.event == event && l.webview == webview; });
}

std::vector<std::string> EventHub::targets(std::string_view event, std::optional<std::string_view> target) const {
  std::vector<std::string> webviews;
  std::lock_guard lock(m_mutex);
  for (const auto& listener : m_listeners) {
    if (listener.event != event || (target && listener.webview != *target)) continue;
    // Each webview appears once, in the order of its first matching listener.
    if (std::find(webviews.begin(), webviews.end(), listener.webview) == webviews.end()) {
      webviews.push_back(listener.webview);
    }
  }
  return webviews;
}

void EventHub::forget_webview(std::string_view webview) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_listeners, [&](const Listener& l) { return l.webview == webview; });
}

}  // namespace vl::fw
