#pragma once
// The connector's page commands. What a window other than the main one is answered by each of
// them is its row's caller rule; the bodies here run only for the main window.
#include "vl/fw/command.hpp"
#include "vl/whatsapp/state.hpp"

#include <cstdint>
#include <expected>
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

// A page's command to the connector that passed every check: its id (the answer's request id) and
// the line the connector reads.
struct CheckedRendererCommand {
  std::string id;
  std::string frame;  // compact JSON, keys ascending, then a line feed
};

// whatsapp_send_command's `command`: any JSON value, checked in full and written as its frame while
// the call is taken apart, so that both of the row's bodies write the same bytes, encoded once.
// Every refusal of the checks is the protocol code (the text a caller from another window is
// refused with too).
struct RendererCommandArgument {
  using type = CheckedRendererCommand;
  static std::expected<type, std::string> extract(fw::Extraction& x);
};

// whatsapp_status: the session folder's check (its code is the answer), then the connector's record
// at the wall clock's now.
fw::Answer whatsapp_status(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);

// The asynchronous commands. Each body runs on the blocking pool and is awaited, except the page's
// command, whose waits are all bounded by the frame write's deadline and which runs on its own
// task; a body that is lost (it ended without an answer) is the internal failure. Answers are the
// result records, or the code as a JSON string.
fw::Answer whatsapp_start(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);
fw::Answer whatsapp_begin_pairing(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);
// The page's command has a main-first row. Its first body, on the main thread, answers only what
// needs no wait: no connector taking frames, or its frame written whole at once; anything else,
// with nothing written, is its second body's, in the command's own task.
std::optional<fw::Answer> whatsapp_send_command_now(const fw::CallerWindow& caller, WhatsAppBridgeState& bridge,
                                                    const CheckedRendererCommand& command);
fw::Answer whatsapp_send_command(fw::CallerWindow caller, WhatsAppBridgeState& bridge, CheckedRendererCommand command);
fw::Answer whatsapp_shutdown(fw::CallerWindow caller, WhatsAppBridgeState& bridge, fw::Runtime& runtime);
fw::Answer whatsapp_disconnect_and_erase(fw::CallerWindow caller, fw::App& app, WhatsAppBridgeState& bridge);

}  // namespace vl::whatsapp
