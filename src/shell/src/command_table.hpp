#pragma once
// The application's 54 page commands, each a row bound to its body (see vl/fw/command.hpp).
#include "vl/fw/command.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace vl::shell {

// Names are matched byte for byte: same length, same bytes. Nothing is folded or trimmed.
inline constexpr std::size_t MIN_COMMAND_NAME = 8;
inline constexpr std::size_t MAX_COMMAND_NAME = 33;

std::span<const fw::CommandRow> command_table() noexcept;
const fw::CommandRow* find_command(std::string_view name) noexcept;

// The processor architecture the application was built for; the dispatcher answers it itself.
fw::Answer host_arch();

}  // namespace vl::shell
