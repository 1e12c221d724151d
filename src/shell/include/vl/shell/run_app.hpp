#pragma once
#include "vl/fw/app.hpp"
#include "vl/shell/config/compiled_config.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vl::shell {

// How a driver (the product's main, vl-harness, tests) runs the application. The product uses
// the defaults: the platform's window backend, nothing observed, the sign-in on its fixed port.
struct RunOptions {
  std::unique_ptr<fw::Backend> backend;                                  // null: the platform's window backend
  std::function<void(fw::App&)> on_built;                                // after the build, before the loop
  std::function<void(fw::App&, const fw::RunEvent&)> observe_run_event;  // after the app's own callback
  std::optional<std::uint16_t> sign_in_port;                             // none: the fixed loopback port
};

// Assembles the application (plugins, managed state, dispatcher, setup hook, compiled-in
// context), builds it and runs its loop. Never returns.
[[noreturn]] void run_app();
[[noreturn]] void run_app(RunOptions options);

// The compiled-in application context: what the framework keeps, and the configuration record it
// was built from, which the application keeps as managed state (`state<CompiledConfig>()`).
struct AppContext {
  fw::Context framework;
  CompiledConfig config;
};

// The compiled-in context, built on a thread of its own with an 8 MiB stack.
AppContext build_context_on_large_stack();

// The run-event callback of the application.
void on_run_event(fw::App& app, const fw::RunEvent& event);

}  // namespace vl::shell
