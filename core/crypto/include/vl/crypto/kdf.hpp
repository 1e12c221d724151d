#pragma once
// Key derivation: HKDF-SHA256 (RFC 5869) and Argon2id (RFC 9106, version 0x13).
#include "vl/crypto/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace vl::crypto {

enum class KdfError {
  Failure,       // the primitive reported an error
  InvalidInput,  // a length or parameter the primitive cannot take
  OutOfMemory,   // Argon2id could not allocate its memory
};

// `length` bytes of HKDF-SHA256 output keying material (extract with `salt`, expand with `info`).
std::expected<SecretBytes, KdfError> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                                 std::span<const std::uint8_t> info, std::size_t length);

struct Argon2idParams {
  std::uint32_t memory_kib;
  std::uint32_t iterations;
  std::uint32_t parallelism;
};

// Argon2id with an optional secret key and associated data. The output is wiped on failure; an
// allocation failure is an error value, never a crash.
std::expected<SecretBytes, KdfError> argon2id(std::span<const std::uint8_t> password,
                                              std::span<const std::uint8_t> salt, const Argon2idParams& params,
                                              std::size_t length, std::span<const std::uint8_t> secret = {},
                                              std::span<const std::uint8_t> associated_data = {});

}  // namespace vl::crypto
