#pragma once
#include "vl/fw/app.hpp"
#include "vl/fw/windows.hpp"
#include "vl/host/desktop.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

// The window labelled "main" with its webview, when it is a webview window (every webview it
// holds carries the window's own label).
std::optional<fw::App::WebviewWindow> main_webview_window(fw::App& app);

// The camera and microphone rule, the host services' own: the window's permission handler applies
// the same rule the page's question is answered by.
using host::may_use_media;

// A second launch handed its arguments over: bring the main window forward. The arguments and
// the working directory are deliberately ignored (a second launch never opens anything).
void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vl::shell
