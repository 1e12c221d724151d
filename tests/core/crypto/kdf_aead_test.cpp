/*
 * Checks the key-derivation and authenticated-encryption calls against known answers and against
 * the error values they must return. Derived keys and opened plaintexts are read through span(),
 * sealed output is one byte vector holding the ciphertext followed by a 16-byte tag, and each
 * refusal is read with error().
 */
#include "vl/crypto/aead.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/crypto/kdf.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vl::crypto {
namespace {

// Turns a hex literal into bytes; value() throws on text that is not valid hex, so a mistyped
// vector stops the test instead of feeding it wrong input.
std::vector<std::uint8_t> hex(std::string_view text) { return from_hex(text).value(); }

TEST(Hkdf, Rfc5869Case1) {
  auto okm = hkdf_sha256(hex("000102030405060708090a0b0c"), hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                         hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(okm->span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Asking for zero output bytes is refused with InvalidInput rather than answered with an empty
  // key.
  EXPECT_EQ(hkdf_sha256({}, hex("00"), {}, 0).error(), KdfError::InvalidInput);
}

TEST(Argon2id, Rfc9106Vector) {
  auto tag =
      argon2id(std::vector<std::uint8_t>(32, 0x01), std::vector<std::uint8_t>(16, 0x02), Argon2idParams{32, 3, 4}, 32,
               std::vector<std::uint8_t>(8, 0x03), std::vector<std::uint8_t>(12, 0x04));
  ASSERT_TRUE(tag);
  EXPECT_EQ(to_hex(tag->span()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, AllocationFailureIsAnErrorValue) {
  // Four TiB of memory cannot be had; the library reports it and we pass that on.
  auto r = argon2id(std::vector<std::uint8_t>(12, 1), std::vector<std::uint8_t>(16, 2),
                    Argon2idParams{0xFFFFFFFFu, 1, 1}, 32);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KdfError::OutOfMemory);
}

TEST(AesGcm, NistVectorsAndRefusals) {
  std::vector<std::uint8_t> key(32, 0), nonce(12, 0);
  auto empty = aes256gcm_seal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  // With no plaintext the sealed output is the tag alone: 32 hex digits, so 16 bytes.
  EXPECT_EQ(to_hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = aes256gcm_seal(key, nonce, {}, std::vector<std::uint8_t>(16, 0));
  ASSERT_TRUE(block);
  // Sixteen plaintext bytes seal to 32: the ciphertext first, then the tag.
  EXPECT_EQ(to_hex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = aes256gcm_open(key, nonce, {}, *block);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(opened->span()), "00000000000000000000000000000000");

  auto tampered = *block;
  // The flipped bit lies in the ciphertext part, not the tag, and must still fail authentication.
  tampered[3] ^= 0x80;
  EXPECT_EQ(aes256gcm_open(key, nonce, {}, tampered).error(), AeadError::Authentication);
  std::vector<std::uint8_t> aad{1};
  EXPECT_EQ(aes256gcm_open(key, nonce, aad, *block).error(), AeadError::Authentication);
  // Fifteen bytes cannot even hold a tag, so this is an input error rather than an authentication
  // failure.
  EXPECT_EQ(aes256gcm_open(key, nonce, {}, std::vector<std::uint8_t>(15, 0)).error(), AeadError::InvalidInput);
  EXPECT_EQ(aes256gcm_open(std::vector<std::uint8_t>(31, 0), nonce, {}, *block).error(), AeadError::InvalidInput);
  EXPECT_EQ(aes256gcm_seal(key, std::vector<std::uint8_t>(16, 0), {}, {}).error(), AeadError::InvalidInput);
}

// Opened into the caller's buffer: the plaintext where the tag holds; where it does not, nothing
// of what was decrypted is left in the buffer; a buffer of another length is refused untouched.
TEST(AesGcm, OpenedIntoTheCallersBufferOrWipedThere) {
  std::vector<std::uint8_t> key(32, 7), nonce(12, 9), plain(4096);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 1);
  auto sealed = aes256gcm_seal(key, nonce, {}, plain);
  ASSERT_TRUE(sealed);
  // Prefilled with 0xEE so the comparison after a good open shows that every byte was written.
  std::vector<std::uint8_t> out(plain.size(), 0xEE);
  ASSERT_TRUE(aes256gcm_open_into(key, nonce, {}, *sealed, out));
  EXPECT_EQ(out, plain);

  auto tampered = *sealed;
  tampered.back() ^= 0x01;  // the tag
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(aes256gcm_open_into(key, nonce, {}, tampered, out).error(), AeadError::Authentication);
  // After a failed tag check the buffer holds only zeros: neither the decrypted bytes nor the old
  // 0xEE fill.
  EXPECT_EQ(std::count(out.begin(), out.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(out.size()));

  std::vector<std::uint8_t> short_out(plain.size() - 1, 0xEE);
  EXPECT_EQ(aes256gcm_open_into(key, nonce, {}, *sealed, short_out).error(), AeadError::InvalidInput);
  // A buffer of the wrong length is refused before any write, so all its 0xEE bytes remain.
  EXPECT_EQ(std::count(short_out.begin(), short_out.end(), std::uint8_t{0xEE}),
            static_cast<std::ptrdiff_t>(short_out.size()));
}

}  // namespace
}  // namespace vl::crypto
