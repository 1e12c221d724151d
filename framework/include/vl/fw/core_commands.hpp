#pragma once
// The framework's own page commands ("plugin:<module>|<command>" for the core modules app,
// event, image, menu, path, resources, tray, webview and window). They run on the main thread,
// after the permission check let them through.
#include "vl/fw/invoke.hpp"

#include <string_view>

namespace vl::fw {

class App;

// The answer of a core command this platform does not provide.
inline constexpr std::string_view CORE_NOT_SUPPORTED = "not supported on this platform";

bool is_core_module(std::string_view module) noexcept;

// Answers one core command. Provided here: the application queries (name, version, identifier,
// multiple-window support), the event system (listen, unlisten, emit, emit_to) and the windows a
// page opens and closes ("call-*"). Every other command of a core module is answered with
// CORE_NOT_SUPPORTED. Returns false only for a module that is not a core module.
bool invoke_core_command(App& app, Invocation& invocation, std::string_view module, std::string_view command);

}  // namespace vl::fw
