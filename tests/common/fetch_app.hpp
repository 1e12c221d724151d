#pragma once
// A running headless application with the page fetch plugin, whose windows ("main" and "call-1")
// may fetch from a loopback origin and trust a test CA: the plugin's commands are driven through
// the real bridge (key, permission table, frame, runtime, main-thread answers).
#include "vl/fw/headless.hpp"
#include "vl/fw/http/plugin.hpp"
#include "vl/fw/invoke.hpp"
#include "vl/shell/capabilities.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace vl::test {

struct PageAnswer {
  bool ok = false;
  std::string json;  // the exact value or error text
};

// The application's own capabilities with the fetch scope of both windows moved to `origin`.
inline std::shared_ptr<const fw::PermissionTable> loopback_fetch_permissions(const std::string& origin) {
  auto capabilities = shell::application_capabilities();
  for (auto& capability : capabilities) {
    for (auto& entry : capability.permissions) {
      if (entry.permission == "http:default") entry.scope = fw::UrlScope{{origin + "/*"}, {}};
    }
  }
  auto table = fw::resolve_capabilities(shell::permission_manifests(), capabilities);
  if (!table) std::abort();
  return std::make_shared<const fw::PermissionTable>(std::move(*table));
}

// Builds and runs the application, calls `body(app, headless)` on its main thread once it is
// ready (with "main" and "call-1" open), then exits.
template <class Body>
int with_fetch_app(const std::string& origin, fw::http::ClientOptions options, Body body) {
  fw::Context context;
  fw::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  context.windows.push_back(main);
  context.permissions = loopback_fetch_permissions(origin);
  fw::Builder builder;
  builder.plugin(fw::http::make_fetch_plugin(std::move(options)));
  auto backend = std::make_unique<fw::HeadlessBackend>();
  auto* headless = backend.get();
  auto built = std::move(builder).build(std::move(context), std::move(backend));
  if (!built) std::abort();
  return (*built)->run_return([&](fw::App& app, const fw::RunEvent& event) {
    if (event.kind != fw::RunEvent::Kind::Ready) return;
    if (!headless->open_window("call-1", "index.html")) std::abort();
    body(app, *headless);
    app.exit(0);
  });
}

// One page invocation from `webview`, waited for on the main thread as the loop would wait.
inline PageAnswer page_invoke(fw::App& app, std::string command, std::string args, std::string webview = "main") {
  std::atomic<bool> done{false};
  PageAnswer answer;
  fw::PageRequest request;
  request.command = std::move(command);
  request.body = std::move(args);
  request.webview_label = std::move(webview);
  request.origin = fw::APP_ORIGIN;
  request.key = app.invocation_key();
  app.handle_page_request(std::move(request), [&](bool ok, std::string json) {
    answer.ok = ok;
    answer.json = std::move(json);
    done.store(true, std::memory_order_release);
  });
  while (!done.load(std::memory_order_acquire)) {
    app.drain_main();
    if (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  return answer;
}

}  // namespace vl::test
