#pragma once
// The window labels the framework and the application agree on.
#include <string_view>

namespace vl::fw {

// The application's main window (and its one webview).
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Every window a page opens carries a label beginning with this; the video-call windows are such
// windows, and the permission table keys on the prefix.
inline constexpr std::string_view CALL_WINDOW_PREFIX = "call-";

}  // namespace vl::fw
