#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vl::crypto {

// Fills `out` from the operating system's random source (getentropy, at most 256 bytes a call).
// The error is the system's description of the failure.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

}  // namespace vl::crypto
