/*
 * Checks the BLAKE2b-512 digest, one-shot and incremental, and Ed25519 verification against known
 * vectors, using two local helpers that turn hex and plain text into byte input.
 */
#include "vl/crypto/digest.hpp"
#include "vl/crypto/ed25519.hpp"
#include "vl/crypto/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vl::crypto {
namespace {

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  auto b = from_hex(hex);
  // A bad vector is recorded as a failure but the test goes on with an empty vector, which the
  // size assertions then stop.
  EXPECT_TRUE(b) << hex;
  return b ? *b : std::vector<std::uint8_t>{};
}

std::span<const std::uint8_t> text(std::string_view s) {
  // A view over the string's own bytes, valid only while those bytes live; every call here passes
  // a literal.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Digest, Blake2b512KnownAnswersOneShotAndIncremental) {
  EXPECT_EQ(to_hex(blake2b512(text(""))),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  const std::string abc_digest =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  EXPECT_EQ(to_hex(blake2b512(text("abc"))), abc_digest);
  Blake2b512 h;
  h.update(text("a"));
  // An empty update between the two real ones must leave the state unchanged.
  h.update(text(""));
  h.update(text("bc"));
  EXPECT_EQ(to_hex(h.finish()), abc_digest);
}

// RFC 8032 section 7.1, tests 1 and 2; then the same signatures with one bit changed anywhere.
TEST(Ed25519, VerifiesTheStandardVectorsAndNothingElse) {
  struct Vector {
    std::string_view key, message, signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    auto key = hex_bytes(v.key), message = hex_bytes(v.message), signature = hex_bytes(v.signature);
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(signature.size(), 64u);
    // Captures by reference, so each call sees the flips made to key and signature and the byte
    // appended to the message.
    auto check = [&] {
      return ed25519_verify(std::span<const std::uint8_t, 32>(key.data(), 32),
                            std::span<const std::uint8_t, 64>(signature.data(), 64), message);
    };
    EXPECT_TRUE(check()) << v.key;
    for (auto* field : {&key, &signature}) {
      // First, middle and last byte: 0, 16 and 31 for the key, 0, 32 and 63 for the signature;
      // each flip is undone before the next, so only one bit differs per check.
      for (std::size_t at : {std::size_t{0}, field->size() / 2, field->size() - 1}) {
        (*field)[at] ^= 0x01;
        EXPECT_FALSE(check()) << v.key << " bit flipped at " << at;
        (*field)[at] ^= 0x01;
      }
    }
    // For the first vector this turns the empty message into a single zero byte.
    message.push_back(0);
    EXPECT_FALSE(check()) << v.key << " with a byte appended";
  }
}

}  // namespace
}  // namespace vl::crypto
