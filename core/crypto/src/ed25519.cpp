/*
 * Verifies an Ed25519 signature over a message with OpenSSL and never throws. It answers false for
 * any setup failure as well as for a bad signature. unique_ptrs own the raw public key and the
 * verifying context, so every early return frees them.
 */
#include "vl/crypto/ed25519.hpp"

#include <openssl/evp.h>

#include <memory>

namespace vl::crypto {

bool ed25519_verify(std::span<const std::uint8_t, ED25519_PUBLIC_KEY_BYTES> public_key,
                    std::span<const std::uint8_t, ED25519_SIGNATURE_BYTES> signature,
                    std::span<const std::uint8_t> message) noexcept {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument is null.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Ed25519 reads the message twice, so it takes it whole; an empty message still needs a pointer.
  static const std::uint8_t EMPTY = 0;
  const std::uint8_t* data = message.empty() ? &EMPTY : message.data();
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

}  // namespace vl::crypto
