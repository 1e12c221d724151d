#include "vl/fw/http/plugin.hpp"

#include "commands.hpp"

namespace vl::fw::http {
namespace {

// The scopes a request is held to are those of the grants that let its "fetch" through; the other
// four commands find the request by its id within the calling webview. Each may wait on the
// network, so each runs as a task of its own on the runtime.
constexpr CommandRow ROWS[] = {
    command<&fetch_command, StateOf<PageFetch>, Webview, CallScopes, RequestArg>("fetch", Mode::Async),
    command<&fetch_send_command, StateOf<PageFetch>, Webview, U64<"rid">>("fetch_send", Mode::Async),
    command<&fetch_read_body_command, StateOf<PageFetch>, Webview, U64<"rid">>("fetch_read_body", Mode::Async),
    command<&fetch_cancel_command, StateOf<PageFetch>, Webview, U64<"rid">>("fetch_cancel", Mode::Async),
    command<&fetch_cancel_command, StateOf<PageFetch>, Webview, U64<"rid">>("fetch_cancel_body", Mode::Async),
};
constexpr CommandTable<std::size(ROWS)> COMMANDS(ROWS);

class FetchPlugin final : public Plugin {
public:
  explicit FetchPlugin(ClientOptions options) : m_options(std::move(options)) {}

  std::string_view name() const override { return PLUGIN_NAME; }

  // The client needs the application's runtime, which exists from here on. One already
  // registered stays.
  std::expected<void, std::string> setup(App& app) override {
    (void)app.emplace<PageFetch>(app.runtime(), m_options);
    return {};
  }

  // Any other name is left to the framework ("not found"); the permission table lets none through.
  bool on_invoke(App& app, Invocation& invocation, std::string_view command) override {
    return dispatch_from(app, COMMANDS, command, invocation);
  }

  // A window's page is gone with its window: its requests are freed, so their transfers stop and
  // they hold no place among the open requests. A window's own webview carries its label.
  void on_window_closed(App& app, std::string_view label) override {
    if (auto* fetch = app.try_state<PageFetch>()) fetch->client.forget_webview(label);
  }

private:
  ClientOptions m_options;
};

}  // namespace

std::unique_ptr<Plugin> make_fetch_plugin(ClientOptions options) {
  return std::make_unique<FetchPlugin>(std::move(options));
}

}  // namespace vl::fw::http
