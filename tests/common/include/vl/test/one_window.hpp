#pragma once
// A running application of one window, as most tests of the frame, the dispatcher and the plugins
// need it: "main" showing index.html on the headless backend, calls that reach it the way the
// page bridge hands them over (the application's origin and key), and answers waited for on the
// main thread as the loop would wait.
#include "vl/fw/app.hpp"
#include "vl/fw/headless.hpp"
#include "vl/fw/invoke.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vl::test {

// A window of the size the tests use, titled by its label.
fw::WindowSettings window(const std::string& label, const std::string& url = "index.html");

// The context of one window: "main" at index.html.
fw::Context one_window_context();

// A call from the page of `webview`, as the bridge hands it to the application.
fw::PageRequest page_request(const fw::App& app, std::string command, std::string body, std::string webview = "main",
                             fw::BodyKind kind = fw::BodyKind::Json);

struct PageAnswer {
  bool ok = false;
  std::string json;  // the exact value or error text
};

// One call from the page of `webview`, waited for on the main thread: the answers queued for the
// main thread are delivered meanwhile, as the loop would deliver them.
PageAnswer page_invoke(fw::App& app, std::string command, std::string body, std::string webview = "main");

// `builder` built on the headless backend with `context`. A failed build throws (the test fails).
class HeadlessApp {
public:
  using Body = std::function<void(fw::App&, fw::HeadlessBackend&)>;

  explicit HeadlessApp(fw::Builder builder = {}, fw::Context context = one_window_context());

  fw::App& app() const noexcept { return *m_app; }
  fw::HeadlessBackend& backend() const noexcept { return *m_backend; }

  // Runs the loop: `ready` runs on the main thread once the windows are open, and the loop goes on
  // until something asks it to exit. Its exit code.
  int run(Body ready);
  // Runs `body` on the main thread once the windows are open, then ends the loop (code 0).
  int run_once(Body body);
  // Ends the application now, as the program's end would: its tasks finish and its state goes.
  void reset() noexcept { m_app.reset(); }

private:
  fw::HeadlessBackend* m_backend = nullptr;  // owned by the application
  std::unique_ptr<fw::App> m_app;
};

}  // namespace vl::test
