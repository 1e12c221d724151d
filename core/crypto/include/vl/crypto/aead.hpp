#pragma once
// AES-256-GCM with a 12-byte nonce and the 16-byte tag appended to the ciphertext.
#include "vl/crypto/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace vl::crypto {

inline constexpr std::size_t AES256_KEY_BYTES = 32;
inline constexpr std::size_t GCM_NONCE_BYTES = 12;
inline constexpr std::size_t GCM_TAG_BYTES = 16;

enum class AeadError {
  InvalidInput,    // wrong key or nonce length, ciphertext shorter than the tag
  Authentication,  // the tag does not match: wrong key, nonce, associated data or altered bytes
  Failure,         // the cipher itself failed
};

// Ciphertext followed by the tag (plaintext length + 16 bytes).
std::expected<std::vector<std::uint8_t>, AeadError> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                                   std::span<const std::uint8_t> nonce,
                                                                   std::span<const std::uint8_t> associated_data,
                                                                   std::span<const std::uint8_t> plaintext);

// The plaintext, held as secret bytes; nothing decrypted survives a failed tag check.
std::expected<SecretBytes, AeadError> aes256gcm_open(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t> associated_data,
                                                     std::span<const std::uint8_t> ciphertext_and_tag);

// The same, decrypted into `plaintext` (exactly the ciphertext's length without the tag), which
// the caller owns: a large payload goes straight where it is answered. On any failure `plaintext`
// is wiped.
std::expected<void, AeadError> aes256gcm_open_into(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> associated_data,
                                                   std::span<const std::uint8_t> ciphertext_and_tag,
                                                   std::span<std::uint8_t> plaintext);

}  // namespace vl::crypto
