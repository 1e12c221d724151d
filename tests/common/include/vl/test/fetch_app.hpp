#pragma once
// A running headless application with the page fetch plugin, whose windows ("main" and "call-1")
// may fetch from a loopback origin and trust a test CA: the plugin's commands are driven through
// the real bridge (key, permission table, frame, runtime, main-thread answers).
#include "capabilities.hpp"
#include "vl/fw/http/plugin.hpp"
#include "vl/test/one_window.hpp"

#include <cstdlib>
#include <memory>
#include <string>

namespace vl::test {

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
  fw::Context context = one_window_context();
  context.permissions = loopback_fetch_permissions(origin);
  fw::Builder builder;
  builder.plugin(fw::http::make_fetch_plugin(std::move(options)));
  return HeadlessApp(std::move(builder), std::move(context)).run_once([&](fw::App& app, fw::HeadlessBackend& headless) {
    if (!headless.open_window("call-1", "index.html")) std::abort();
    body(app, headless);
  });
}

}  // namespace vl::test
