/*
 * Tests the base64 codecs: the standard vectors both ways, the url alphabet without padding,
 * refusal of every non-canonical text, a decoded-size cap checked before decoding, and round trips
 * for every length from 0 to 299.
 */
#include "vl/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl::crypto {
namespace {

// Views a text's bytes without copying, for the span overloads.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(encode_base64(bytes(plain)), encoded);
    EXPECT_EQ(encode_base64(std::string_view(plain)), encoded);
    auto back = decode_base64(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(text(*back), plain);
    EXPECT_EQ(decode_base64_text(encoded), plain);
    // The decoded size comes from the text alone and must equal the plain length.
    EXPECT_EQ(base64_decoded_size(encoded), std::string_view(plain).size()) << encoded;
  }
  std::string all = "\xfb\xff\xfe";
  // These bytes encode to alphabet positions 62 and 63, the only two where the standard and url
  // alphabets differ.
  EXPECT_EQ(encode_base64(bytes(all)), "+//+");
  EXPECT_EQ(encode_base64url(bytes(all)), "-__-");
  EXPECT_EQ(encode_base64url(bytes("f")), "Zg");
  EXPECT_EQ(encode_base64url(bytes("fo")), "Zm8");
  std::vector<std::uint8_t> thirty_two(32, 0xA5);
  // The url form drops padding: 32 bytes are ten full groups of 40 characters plus two bytes as 3
  // characters, 43 in all.
  EXPECT_EQ(encode_base64url(thirty_two).size(), 43u);
}

TEST(Base64, OnlyCanonicalTextsDecode) {
  // Each text is padded wrongly, carries stray bits or holds a foreign character, so both decoders
  // must refuse it.
  const char* refused[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zg===",     // too much padding
      "Zh==",      // non-zero unused bits
      "Zm9=",      // non-zero unused bits
      "Zm8=Zm8=",  // padding in the middle
      "Zm 8=",     // space
      "Zm8-",      // url alphabet
      "Z===",      // one data character
      "====",     "Zm9v\n",
  };
  for (const char* t : refused) {
    EXPECT_FALSE(decode_base64(t).has_value()) << t;
    EXPECT_FALSE(decode_base64_text(t).has_value()) << t;
  }
  // The url decoder refuses padding, stray low bits, a lone character and the standard alphabet's
  // + and /.
  const char* url_refused[] = {"Zg==", "Zh", "Zm9", "Z", "Zm8+", "Zm8/"};
  for (const char* t : url_refused) EXPECT_FALSE(decode_base64url(t).has_value()) << t;
  EXPECT_EQ(text(*decode_base64url("-__-")), "\xfb\xff\xfe");
  EXPECT_EQ(text(*decode_base64url("Zm8")), "fo");
}

TEST(Base64, LengthCapBeforeDecoding) {
  std::vector<std::uint8_t> sixteen(16, 7);
  std::string salt = encode_base64(sixteen);
  // 16 bytes encode to 24 characters; the cap counts decoded bytes, so 16 passes and 15 refuses.
  EXPECT_EQ(salt.size(), 24u);
  EXPECT_TRUE(decode_base64(salt, 16).has_value());
  EXPECT_FALSE(decode_base64(salt, 15).has_value());
  EXPECT_TRUE(decode_base64_text(salt, 16).has_value());
  EXPECT_FALSE(decode_base64_text(salt, 15).has_value());
}

TEST(Base64, RoundTripEveryLengthAndEveryByte) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    std::string s = encode_base64(data), u = encode_base64url(data);
    EXPECT_EQ(decode_base64(s).value(), data);
    EXPECT_EQ(decode_base64url(u).value(), data);
    // 7 is coprime to 256, so the first 256 appended bytes take every byte value exactly once.
    data.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
}

}  // namespace
}  // namespace vl::crypto
