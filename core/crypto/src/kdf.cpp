/*
 * Derives key material with HKDF-SHA256 through OpenSSL and with Argon2id through the argon2
 * library, returning it as SecretBytes. Before each library call, the function checks sizes
 * against the integer types that library takes. Bad sizes are reported as InvalidInput, and
 * library failures as Failure, or as OutOfMemory for Argon2's allocation error. On a failure the
 * SecretBytes holding the output is dropped, which wipes it.
 */
#include "vl/crypto/kdf.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <limits>
#include <memory>

namespace vl::crypto {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

// OpenSSL's HKDF setters take int lengths, so larger spans are refused instead of being cast down.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::expected<SecretBytes, KdfError> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                                 std::span<const std::uint8_t> info, std::size_t length) {
  // HKDF-SHA256 yields at most 255 blocks of 32 bytes, which is 8160 bytes; a zero length is
  // refused as well.
  if (length == 0 || length > 255 * 32 || !fits_int(salt.size()) || !fits_int(ikm.size()) || !fits_int(info.size())) {
    return std::unexpected(KdfError::InvalidInput);
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  SecretBytes out(length);
  std::size_t out_len = length;
  // The steps run in order: init, digest, salt, key, info, then derive. The first failure skips
  // the rest, and out_len must come back equal to length.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &out_len) <= 0 || out_len != length) {
    return std::unexpected(KdfError::Failure);  // `out` wipes itself
  }
  return out;
}

std::expected<SecretBytes, KdfError> argon2id(std::span<const std::uint8_t> password,
                                              std::span<const std::uint8_t> salt, const Argon2idParams& params,
                                              std::size_t length, std::span<const std::uint8_t> secret,
                                              std::span<const std::uint8_t> associated_data) {
  constexpr std::size_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  // argon2_context keeps its lengths as uint32_t, so each size is checked before the casts below.
  if (password.size() > U32_MAX || salt.size() > U32_MAX || secret.size() > U32_MAX ||
      associated_data.size() > U32_MAX || length == 0 || length > U32_MAX) {
    return std::unexpected(KdfError::InvalidInput);
  }
  SecretBytes out(length);
  // The library only reads these buffers; its context type is not const-correct.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(length);
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  // Lanes and threads both take the value of parallelism.
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // argon2_ctx checks the cost parameters itself; any refusal other than an allocation error is
  // reported as Failure.
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return out;
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return std::unexpected(KdfError::OutOfMemory);
  return std::unexpected(KdfError::Failure);
}

}  // namespace vl::crypto
