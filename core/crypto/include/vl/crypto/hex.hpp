#pragma once
#include "vl/crypto/secret.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::crypto {

// Lower-case hexadecimal, two characters a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The same for key material: the text is written straight into wiped storage, never into a string.
SecretBytes to_hex_secret(std::span<const std::uint8_t> bytes);
// Accepts only an even number of hexadecimal digits (either case).
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace vl::crypto
