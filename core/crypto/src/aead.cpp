/*
 * Authenticated encryption and decryption with AES-256-GCM through OpenSSL's EVP interface.
 * Sealing checks the key and nonce, feeds the associated data and then the plaintext through one
 * cipher context, and appends the tag after the ciphertext. Opening decrypts into a caller's span
 * under a guard that wipes it unless the final tag check succeeds. aes256gcm_open only sizes a
 * SecretBytes and delegates to aes256gcm_open_into.
 */
#include "vl/crypto/aead.hpp"

#include "vl/memory/pool.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace vl::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths; longer inputs go through in pieces.
constexpr std::size_t PIECE = 1u << 30;

// Hands `in` to `update` in pieces of at most PIECE bytes, so each length fits an int: a 3 GiB
// input takes three calls of 1 GiB. A null `out` is for associated data, which produces no output.
template <class Update>
bool feed(std::span<const std::uint8_t> in, std::uint8_t* out, Update update) {
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t n = std::min(PIECE, in.size() - done);
    int written = 0;
    if (update(out == nullptr ? nullptr : out + done, &written, in.data() + done, static_cast<int>(n)) != 1)
      return false;
    // GCM gives back exactly as many bytes as it takes, so a short count from any piece fails the
    // whole call.
    if (out != nullptr && static_cast<std::size_t>(written) != n) return false;
    done += n;
  }
  return true;
}

bool valid_key_and_nonce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  return key.size() == AES256_KEY_BYTES && nonce.size() == GCM_NONCE_BYTES;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, AeadError> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                                   std::span<const std::uint8_t> nonce,
                                                                   std::span<const std::uint8_t> associated_data,
                                                                   std::span<const std::uint8_t> plaintext) {
  if (!valid_key_and_nonce(key, nonce)) return std::unexpected(AeadError::InvalidInput);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(AeadError::Failure);
  }
  auto update = [&ctx](std::uint8_t* out, int* written, const std::uint8_t* in, int n) {
    return EVP_EncryptUpdate(ctx.get(), out, written, in, n);
  };
  // The first plaintext.size() bytes receive the ciphertext and the last GCM_TAG_BYTES receive the
  // tag, which gives the length the header promises.
  std::vector<std::uint8_t> out = memory::take_bytes(plaintext.size() + GCM_TAG_BYTES);
  int final_len = 0;
  // Associated data must be fed before the plaintext. Final writes nothing for GCM, so final_len
  // must be 0. Its output pointer is the tag's place, which GET_TAG then fills.
  if (!feed(associated_data, nullptr, update) || !feed(plaintext, out.data(), update) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_BYTES),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(AeadError::Failure);
  }
  return out;
}

std::expected<void, AeadError> aes256gcm_open_into(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> associated_data,
                                                   std::span<const std::uint8_t> ciphertext_and_tag,
                                                   std::span<std::uint8_t> plaintext) {
  // The length check comes before any arithmetic on it.
  if (!valid_key_and_nonce(key, nonce) || ciphertext_and_tag.size() < GCM_TAG_BYTES ||
      plaintext.size() != ciphertext_and_tag.size() - GCM_TAG_BYTES) {
    return std::unexpected(AeadError::InvalidInput);
  }
  // The tag starts right after `body` bytes, and the earlier size check makes `body` equal the
  // ciphertext length without the tag.
  const std::size_t body = plaintext.size();
  // Whatever was decrypted is wiped when the tag does not hold (or the cipher fails on the way).
  struct Unproven {
    // Every return before `proven` is set, whether Failure or Authentication, wipes the whole span
    // the caller passed in.
    std::span<std::uint8_t> bytes;
    bool proven = false;
    ~Unproven() {
      if (!proven) cleanse(bytes.data(), bytes.size());
    }
  } unproven{plaintext};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(AeadError::Failure);
  }
  auto update = [&ctx](std::uint8_t* out, int* written, const std::uint8_t* in, int n) {
    return EVP_DecryptUpdate(ctx.get(), out, written, in, n);
  };
  std::uint8_t tag[GCM_TAG_BYTES];
  // The expected tag is copied out of the input and set before Final, which compares it with the
  // tag computed over the associated data and ciphertext.
  std::copy_n(ciphertext_and_tag.data() + body, GCM_TAG_BYTES, tag);
  if (!feed(associated_data, nullptr, update) || !feed(ciphertext_and_tag.first(body), plaintext.data(), update) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_BYTES), tag) != 1) {
    return std::unexpected(AeadError::Failure);
  }
  int final_len = 0;
  std::uint8_t scratch[16];
  // When there is no ciphertext, `scratch` gives Final a valid pointer in place of one past an
  // empty span. A result other than 1 here means the tag did not match.
  if (EVP_DecryptFinal_ex(ctx.get(), body == 0 ? scratch : plaintext.data() + body, &final_len) != 1) {
    return std::unexpected(AeadError::Authentication);
  }
  unproven.proven = true;
  return {};
}

std::expected<SecretBytes, AeadError> aes256gcm_open(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t> associated_data,
                                                     std::span<const std::uint8_t> ciphertext_and_tag) {
  // Refused before a buffer the size of the ciphertext is taken for it.
  if (!valid_key_and_nonce(key, nonce) || ciphertext_and_tag.size() < GCM_TAG_BYTES) {
    return std::unexpected(AeadError::InvalidInput);
  }
  // The size matches exactly what aes256gcm_open_into requires, so its length check passes. On
  // failure, the span is already wiped and `plain` is released.
  SecretBytes plain(ciphertext_and_tag.size() - GCM_TAG_BYTES);  // wiped on every early return
  if (auto opened = aes256gcm_open_into(key, nonce, associated_data, ciphertext_and_tag, plain.span()); !opened) {
    return std::unexpected(opened.error());
  }
  return plain;
}

}  // namespace vl::crypto
