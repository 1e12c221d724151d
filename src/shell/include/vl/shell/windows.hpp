#pragma once
#include "vl/fw/app.hpp"
#include "vl/fw/windows.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

// The window labelled "main" with its webview, when it is a webview window (every webview it
// holds carries the window's own label).
std::optional<fw::App::WebviewWindow> main_webview_window(fw::App& app);

// The camera and microphone rule: the main window and the video-call windows (every label that
// begins with the call prefix, the prefix alone included) may use them, no other window. Byte for
// byte and case-sensitive.
bool may_use_media(std::string_view window_label) noexcept;

// A second launch handed its arguments over: bring the main window forward. The arguments and
// the working directory are deliberately ignored (a second launch never opens anything).
void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vl::shell
