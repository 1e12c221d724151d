/*
 * Helpers that stand up a headless application for tests and call its page commands synchronously.
 * HeadlessApp gives a fresh HeadlessBackend to the builder but keeps a raw pointer to it. It then
 * runs the app and passes the app and that backend to the test body once the Ready event arrives.
 * run_once exits with code 0 right after the body. page_invoke sends a request with the app's own
 * origin and key, then pumps the main queue until the answer comes back.
 */
#include "vl/test/one_window.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vl::test {

fw::WindowSettings window(const std::string& label, const std::string& url) {
  fw::WindowSettings config;
  config.label = label;
  config.title = label;
  config.url = url;
  config.width = 640;
  config.height = 480;
  return config;
}

fw::Context one_window_context() {
  fw::Context context;
  context.windows.push_back(window("main"));
  return context;
}

fw::PageRequest page_request(const fw::App& app, std::string command, std::string body, std::string webview,
                             fw::BodyKind kind) {
  fw::PageRequest request;
  request.command = std::move(command);
  request.body_kind = kind;
  request.body = std::move(body);
  request.webview_label = std::move(webview);
  request.origin = fw::APP_ORIGIN;
  // The key is read from the app itself, so the request carries whatever key the app currently
  // expects.
  request.key = app.invocation_key();
  return request;
}

PageAnswer page_invoke(fw::App& app, std::string command, std::string body, std::string webview) {
  std::atomic<bool> done{false};
  PageAnswer answer;
  app.handle_page_request(page_request(app, std::move(command), std::move(body), std::move(webview)),
                          [&](bool ok, std::string json) {
                            answer.ok = ok;
                            answer.json = std::move(json);
                            done.store(true, std::memory_order_release);
                          });
  // The callback may be queued on the main queue, so the loop drains that queue itself. The
  // release store and acquire load make the answer's fields visible once done reads true.
  while (!done.load(std::memory_order_acquire)) {
    app.drain_main();
    if (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  return answer;
}

HeadlessApp::HeadlessApp(fw::Builder builder, fw::Context context) {
  auto backend = std::make_unique<fw::HeadlessBackend>();
  // The pointer is taken before the unique_ptr moves into the build. It stays usable only as long
  // as the built app keeps that backend.
  m_backend = backend.get();
  auto built = std::move(builder).build(std::move(context), std::move(backend));
  if (!built) throw std::runtime_error("the application was not built: " + built.error());
  m_app = std::move(*built);
}

int HeadlessApp::run(Body ready) {
  return m_app->run_return([this, ready = std::move(ready)](fw::App& app, const fw::RunEvent& event) {
    // Every other run event is ignored.
    if (event.kind == fw::RunEvent::Kind::Ready) ready(app, *m_backend);
  });
}

int HeadlessApp::run_once(Body body) {
  return run([body = std::move(body)](fw::App& app, fw::HeadlessBackend& backend) {
    body(app, backend);
    app.exit(0);
  });
}

}  // namespace vl::test
