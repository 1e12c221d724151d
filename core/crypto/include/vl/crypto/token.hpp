#pragma once
// The application's random tokens (per-run access tokens, challenge nonces, sign-in state values):
// 32 bytes from the operating system's random source as 43 URL-safe base64 characters. Built from
// the random source and the encoder, both here, so every subsystem reaches it without the shell.
#include <expected>
#include <string>

namespace vl::crypto {

// Fails with "could not generate state nonce: " and the random source's description of its error;
// no partial token is ever returned.
std::expected<std::string, std::string> generate_state_nonce();

}  // namespace vl::crypto
