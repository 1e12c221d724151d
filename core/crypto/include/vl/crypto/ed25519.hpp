#pragma once
// Ed25519 signature checks (RFC 8032, the pure form: the message is signed as it is).
#include <cstddef>
#include <cstdint>
#include <span>

namespace vl::crypto {

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// True only when `signature` is a valid signature of `message` under `public_key`. A key that is
// not a point of the curve, or any failure inside the library, is false.
bool ed25519_verify(std::span<const std::uint8_t, ED25519_PUBLIC_KEY_BYTES> public_key,
                    std::span<const std::uint8_t, ED25519_SIGNATURE_BYTES> signature,
                    std::span<const std::uint8_t> message) noexcept;

}  // namespace vl::crypto
