#pragma once
// The listeners pages registered for events, by webview. Whoever emits (the page, a command task,
// any thread) asks the hub which webviews listen, under the hub's own short lock, and hands the
// delivery to the main-thread queue: emitting never waits for the main thread, and an event
// emitted before a command's answer reaches the page before that answer.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::fw {

class EventHub {
public:
  // Event names: letters, digits, "-", "/", ":" and "_" (so "vl://whatsapp-event" is one).
  static bool valid_name(std::string_view name) noexcept;

  // Registers a listener of `webview` for `event`; answers its id (never 0).
  std::uint64_t listen(std::string webview, std::string event);
  // Removes the listener `id` of `webview` for `event`; a page removes only its own listeners.
  void unlisten(std::string_view webview, std::string_view event, std::uint64_t id);
  // The webviews that listen for `event` (only `target` when given), each once, in the order of
  // their first listener.
  std::vector<std::string> targets(std::string_view event, std::optional<std::string_view> target) const;
  // Drops every listener of a webview that is gone.
  void forget_webview(std::string_view webview);

private:
  struct Listener {
    std::uint64_t id;
    std::string webview;
    std::string event;
  };
  mutable std::mutex m_mutex;
  std::uint64_t m_next_id = 1;
  std::vector<Listener> m_listeners;
};

}  // namespace vl::fw
