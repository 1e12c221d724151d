/*
 * Keeps the engine's generation and port under one lock and keeps the page's engine base in step
 * with every change. begin_generation starts a launch and clears the port. publish and withdraw
 * then change the port only for the generation they name, so a stale watcher cannot overwrite a
 * newer engine's state. Each change that affects the page queues a script for the main window
 * while the lock is held.
 */
#include "endpoint.hpp"

#include "launch.hpp"
#include "vl/fw/windows.hpp"

#include <string_view>

namespace vl::engine {

namespace {

constexpr std::string_view BASE_SCRIPT_HEAD = "delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = \"";
constexpr std::string_view BASE_SCRIPT_TAIL = "\";";

}  // namespace

EndpointSnapshot EngineEndpoint::snapshot() const {
  std::lock_guard guard(m_lock);
  return m_value;
}

std::uint64_t EngineEndpoint::begin_generation(fw::App& app) {
  std::lock_guard guard(m_lock);
  // For example, generation 5 becomes 6, and UINT64_MAX becomes 1. The page gets "in-process" even
  // when the port was already 0.
  m_value.generation = next_engine_generation(m_value.generation);
  m_value.port = 0;
  inject_engine_base(app, 0);
  return m_value.generation;
}

bool EngineEndpoint::publish(fw::App& app, std::uint64_t generation, std::uint16_t port) {
  std::lock_guard guard(m_lock);
  // A watcher whose launch has been overtaken leaves the endpoint alone.
  if (m_value.generation != generation) return false;
  const std::uint16_t before = m_value.port;
  m_value.port = port;
  // Republishing the same port stores it again but sends the page no new script.
  if (port != before) inject_engine_base(app, port);
  return true;
}

bool EngineEndpoint::withdraw(fw::App& app, std::uint64_t generation, std::uint16_t port) {
  std::lock_guard guard(m_lock);
  // Both must match, so the end of an older engine never clears a newer engine's port. Port 0
  // never counts as published.
  if (port == 0 || m_value.generation != generation || m_value.port != port) return false;
  m_value.port = 0;
  inject_engine_base(app, 0);
  return true;
}

EngineEndpoint& engine_endpoint() {
  // This function-local static is initialised once, and C++ makes that thread-safe.
  static EngineEndpoint instance;
  return instance;
}

EndpointSnapshot engine_endpoint_snapshot() { return engine_endpoint().snapshot(); }

std::string format_engine_base(std::uint16_t port) {
  if (port == 0) return "in-process";
  return "https://127.0.0.1:" + std::to_string(port);
}

std::string engine_base_script(std::uint16_t port) {
  // The base is "in-process" or an https address with a decimal port: nothing in it needs
  // escaping inside double quotes.
  std::string script(BASE_SCRIPT_HEAD);
  script += format_engine_base(port);
  script += BASE_SCRIPT_TAIL;
  return script;
}

void inject_engine_base(fw::App& app, std::uint16_t port) {
  // The script is built now and moved into the task, so each queued task carries the base of its
  // own moment.
  app.post_main([&app, script = engine_base_script(port)]() mutable {
    // Looked up when it runs, on the main thread, which owns the windows.
    auto main = app.webview_window_of(fw::MAIN_WINDOW_LABEL);
    if (!main) return;
    (void)app.backend().eval(main->webview, std::move(script));
  });
}

}  // namespace vl::engine
