#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vl::shell {

// 32 bytes from the operating system's random source as 43 URL-safe base64 characters.
std::expected<std::string, std::string> generate_state_nonce();

// URL-safe base64 (RFC 4648 section 5) without padding.
std::string encode_base64url(std::span<const std::uint8_t> bytes);

}  // namespace vl::shell
