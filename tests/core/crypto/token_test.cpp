/*
 * Checks unpadded base64url encoding against fixed vectors, and the length, alphabet and
 * uniqueness of generated state nonces.
 */
#include "vl/crypto/token.hpp"
#include "vl/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vl::crypto {
namespace {

std::string b64url(std::vector<std::uint8_t> bytes) { return encode_base64url(bytes); }

TEST(Base64Url, KnownVectors) {
  struct Case {
    std::vector<std::uint8_t> in;
    const char* out;
  } cases[] = {
      {{'a', 'b', 'c'}, "YWJj"}, {{'a', 'b'}, "YWI"},          {{'a'}, "YQ"},
      {{0xFB, 0xFF}, "-_8"},     {{0xFB, 0xFF, 0xBF}, "-_-_"}, {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0, 0, 0, 0}, "AAAAAA"},
  };
  // Outputs carry no '=' padding: one byte gives two characters, two give three, four give six.
  for (const auto& c : cases) EXPECT_EQ(b64url(c.in), c.out);
}

TEST(StateNonce, FortyThreeUrlSafeCharactersAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto token = generate_state_nonce();
    ASSERT_TRUE(token) << token.error();
    // 32 bytes are 256 bits; at 6 bits a character that is 42.67, rounded up to 43.
    ASSERT_EQ(token->size(), 43u);
    for (char c : *token) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
          << *token;
    }
    // 32 bytes fill the last character's low bits with zeros: only every fourth letter can end it.
    EXPECT_NE(std::string("AEIMQUYcgkosw048").find(token->back()), std::string::npos);
    seen.insert(*token);
  }
  // All 200 must differ; with 32 random bytes each, a repeat would mean the draws are not
  // independent.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vl::crypto
