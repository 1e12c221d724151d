/*
 * Computes SHA-256, BLAKE2b-512 and HMAC-SHA256 through OpenSSL, either in one call or
 * incrementally. Every call checks OpenSSL's return value and the reported length. On any failure
 * it prints a line to stderr and aborts, so a caller never sees an error value or a partial
 * digest. The incremental classes hold an EVP_MD_CTX behind an untyped pointer: the constructor
 * sets it up for the algorithm, update feeds it, finish reads it, and the destructor frees it.
 */
#include "vl/crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace vl::crypto {
namespace {
// Aborting instead of returning keeps each digest function total: either the full digest comes
// back or the process stops.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}
}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // Checking len against 32 as well as the return value ensures the fixed-size output was filled
  // completely.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    crypto_failure("SHA-256 failed");
  }
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// m_ctx is stored untyped and cast back in each method; a null from EVP_MD_CTX_new counts as a
// failure and aborts.
Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
  if (m_ctx == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr) != 1) {
    crypto_failure("SHA-256 init failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data.data(), data.size()) != 1) {
    crypto_failure("SHA-256 update failed");
  }
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Finalises the context opened in the constructor, so every update call must come before it.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), out.data(), &len) != 1 || len != 32) {
    crypto_failure("SHA-256 final failed");
  }
  return out;
}

Blake2b512Digest blake2b512(std::span<const std::uint8_t> data) {
  Blake2b512Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64) {
    crypto_failure("BLAKE2b-512 failed");
  }
  return out;
}

Blake2b512::Blake2b512() : m_ctx(EVP_MD_CTX_new()) {
  if (m_ctx == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_blake2b512(), nullptr) != 1) {
    crypto_failure("BLAKE2b-512 init failed");
  }
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void Blake2b512::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data.data(), data.size()) != 1) {
    crypto_failure("BLAKE2b-512 update failed");
  }
}

Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), out.data(), &len) != 1 || len != 64) {
    crypto_failure("BLAKE2b-512 final failed");
  }
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // The key length is passed as an int, as HMAC takes it; HMAC returns null on failure.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
          nullptr ||
      len != 32) {
    crypto_failure("HMAC-SHA256 failed");
  }
  return out;
}

}  // namespace vl::crypto
