#pragma once
// The connector's page commands. Their bodies come with the connector; what a window other than
// the main one is answered by each of them is fixed already.
#include <string_view>

namespace vl::whatsapp {

// The protocol code, answered to any caller but the main window.
inline constexpr std::string_view CALLER_REFUSAL = "VL-WA-LOCAL-PROTOCOL";

}  // namespace vl::whatsapp
