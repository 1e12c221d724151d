#pragma once
// The application's 54 page commands: name, mode, parameters in extraction order, caller rule
// with its refusal, and body. A subsystem takes over a command by putting its body in the row.
#include "vl/shell/command_frame.hpp"

#include <span>
#include <string_view>

namespace vl::shell {

// Names are matched byte for byte: same length, same bytes. Nothing is folded or trimmed.
inline constexpr std::size_t MIN_COMMAND_NAME = 8;
inline constexpr std::size_t MAX_COMMAND_NAME = 33;

std::span<const CommandEntry> command_table() noexcept;
const CommandEntry* find_command(std::string_view name) noexcept;

// Refusals of the main-only rule, as JSON texts.
inline constexpr std::string_view LOCKED_ERROR_JSON = R"({"code":"LOCKED","message":"spatial repository is locked"})";
inline constexpr std::string_view WHATSAPP_PROTOCOL_ERROR_JSON = R"("VL-WA-LOCAL-PROTOCOL")";
inline constexpr std::string_view ENGINE_HEALTH_REFUSAL_JSON = R"("Engine health request is not allowed")";
inline constexpr std::string_view ENGINE_POST_REFUSAL_JSON = R"("Engine request is not allowed")";

// The answer of a command whose subsystem this build does not contain yet.
inline constexpr std::string_view COMMAND_UNAVAILABLE_TEXT = "command not available in this build";
Answer command_unavailable(CommandCall& call);

// Bodies the dispatcher answers itself.
Answer host_arch_command(CommandCall& call);
Answer engine_base_command(CommandCall& call);

// Whether the spatial repository record is registered (by the setup hook).
bool spatial_repository_state_registered(fw::App& app);

}  // namespace vl::shell
