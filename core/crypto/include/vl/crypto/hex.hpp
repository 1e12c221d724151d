#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::crypto {

// Lower-case hexadecimal, two characters a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts only an even number of hexadecimal digits (either case).
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace vl::crypto
