#pragma once
// The connector's page commands. What a window other than the main one is answered by each of
// them is its row's caller rule; the bodies here run only for the main window.
#include "vl/fw/command.hpp"
#include "vl/json/value.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::fw {
class App;
class Runtime;
}  // namespace vl::fw

namespace vl::whatsapp {

// The protocol code, answered to any caller but the main window.
inline constexpr std::string_view CALLER_REFUSAL = "VL-WA-LOCAL-PROTOCOL";

// whatsapp_status: the session folder's check (its code is the answer), then the connector's record
// at the wall clock's now.
fw::Answer whatsapp_status(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);

// The asynchronous commands. Each body runs on the blocking pool and is awaited, except the page's
// command, whose waits are all bounded by the frame write's deadline and which runs on its own
// task; a body that is lost (it ended without an answer) is the internal failure. Answers are the
// result records, or the code as a JSON string.
//
// The page's command is tried first on the main thread (its row is main-first): there it answers
// only what needs no wait (its checks' refusal, no connector taking frames, or its frame written
// whole at once) and leaves everything else to its task, answering later.
fw::Answer whatsapp_start(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);
fw::Answer whatsapp_begin_pairing(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);
fw::Answer whatsapp_send_command(fw::CallerWindow caller, fw::Turn turn, WhatsAppBridgeState& bridge,
                                 json::Document command);
fw::Answer whatsapp_shutdown(fw::CallerWindow caller, WhatsAppBridgeState& bridge, fw::Runtime& runtime);
fw::Answer whatsapp_disconnect_and_erase(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);

}  // namespace vl::whatsapp
