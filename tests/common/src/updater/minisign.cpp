/*
 * Signs like minisign for tests: a TestKey holds a fresh Ed25519 key from OpenSSL and a random
 * 8-byte key id, and renders the public-key text an updater config takes and the signature files
 * it checks. signature_text signs the file itself for algorithm "Ed" and its BLAKE2b-512 digest
 * otherwise, then signs that signature together with the trusted comment. Through SignOptions a
 * test can set another algorithm, key id or comments to build signatures the updater should
 * refuse.
 */
#include "vl/test/updater/minisign.hpp"

#include "vl/crypto/base64.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/random.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace vl::fw::updater::testing {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64(std::string_view bytes) { return crypto::encode_base64(bytes_of(bytes)); }

// Wraps the OpenSSL key so the header needs no OpenSSL type; the destructor frees it, which also
// covers a constructor that throws after keygen.
struct TestKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

TestKey::TestKey() : m_pkey(std::make_unique<Pkey>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &m_pkey->key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  std::size_t len = m_public.size();
  // The export must yield exactly 32 bytes, the raw Ed25519 public key size, or construction
  // fails.
  if (EVP_PKEY_get_raw_public_key(m_pkey->key, m_public.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("Ed25519 public key export failed");
  }
  if (!crypto::fill_random(m_key_id)) throw std::runtime_error("no random bytes");
}

TestKey::~TestKey() = default;

std::string TestKey::config_text() const {
  std::string record = "Ed";
  record.append(reinterpret_cast<const char*>(m_key_id.data()), 8);
  record.append(reinterpret_cast<const char*>(m_public.data()), 32);
  std::uint64_t id = 0;
  // The id is read little-endian for the hex comment: id bytes 01 02 … 08 print as
  // 0807060504030201.
  for (int i = 7; i >= 0; --i) id = (id << 8) | m_key_id[static_cast<std::size_t>(i)];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
  const std::string text = "untrusted comment: minisign public key: " + std::string(hex) + "\n" + base64(record) + "\n";
  std::string b64 = base64(text);
  while (b64.ends_with('=')) b64.pop_back();
  return b64;
}

UpdateKey TestKey::key() const { return UpdateKey{m_key_id, m_public}; }

std::array<std::uint8_t, 64> TestKey::sign_raw(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = sig.size();
  // A message with no bytes still hands OpenSSL a non-null pointer.
  static const std::uint8_t EMPTY = 0;
  const bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_pkey->key) == 1 &&
      EVP_DigestSign(ctx, sig.data(), &len, message.empty() ? &EMPTY : message.data(), message.size()) == 1 &&
      len == 64;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::string TestKey::signature_text(std::span<const std::uint8_t> file, const SignOptions& options) const {
  std::array<std::uint8_t, 64> sig{};
  if (options.algorithm == "Ed") {
    sig = sign_raw(file);
  } else {
    const auto digest = crypto::blake2b512(file);
    // In the prehashed form the 64-byte digest is signed in place of the file.
    sig = sign_raw(digest);
  }
  std::string record = options.algorithm;
  // An override id lets a test sign with this key while naming some other key.
  const auto& id = options.key_id ? *options.key_id : m_key_id;
  record.append(reinterpret_cast<const char*>(id.data()), 8);
  record.append(reinterpret_cast<const char*>(sig.data()), 64);

  std::string signed_comment(reinterpret_cast<const char*>(sig.data()), 64);
  signed_comment += options.trusted_comment;
  // The global signature binds the trusted comment to the file signature, so altering either one
  // makes it fail.
  const auto global = sign_raw(bytes_of(signed_comment));

  return "untrusted comment: " + options.untrusted_comment + "\n" + base64(record) + "\n" +
         "trusted comment: " + options.trusted_comment + "\n" +
         base64(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
}

}  // namespace vl::fw::updater::testing
