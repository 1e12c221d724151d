#include "windows.hpp"

namespace vl::shell {

std::optional<fw::App::WebviewWindow> main_webview_window(fw::App& app) {
  return app.webview_window_of(fw::MAIN_WINDOW_LABEL);
}

void on_second_instance(fw::App& app, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
  auto main = main_webview_window(app);
  if (!main) return;
  // Each request may fail on its own; the next one is still made.
  (void)app.backend().unminimize(main->window);
  (void)app.backend().show(main->window);
  (void)app.backend().set_focus(main->window);
}

}  // namespace vl::shell
