#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/crypto/random.hpp"
#include "vl/crypto/secret.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl::crypto {
namespace {

TEST(Digest, Sha256KnownAnswersOneShotAndIncremental) {
  EXPECT_EQ(to_hex(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(to_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HmacSha256Rfc4231Case2) {
  std::string key = "Jefe", msg = "what do ya want for nothing?";
  auto mac = hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                         std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  EXPECT_EQ(to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hex, RoundTripAndRefusals) {
  auto bytes = from_hex("00fFa5");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "00ffa5");
  EXPECT_EQ(to_hex_secret(*bytes).view(), "00ffa5");
  std::vector<std::uint8_t> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(to_hex_secret(every).view(), to_hex(every));
  EXPECT_EQ(from_hex(to_hex(every)), every);
  for (std::string_view bad : {"0", "0g", "zz", "abc"}) EXPECT_FALSE(from_hex(bad)) << bad;
  EXPECT_TRUE(from_hex("")->empty());
}

TEST(Secret, MoveLeavesSourceEmptyAndCompareIsExact) {
  SecretBytes a = SecretBytes::from_text("key material");
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(b.view(), "key material");
  EXPECT_TRUE(equal_constant_time(b.view(), "key material"));
  EXPECT_FALSE(equal_constant_time(b.view(), "key materiaL"));
  EXPECT_FALSE(equal_constant_time(b.view(), "key"));
  b.wipe();
  EXPECT_TRUE(b.empty());
}

TEST(Random, FillsLargeBuffersBeyondOneCall) {
  std::vector<std::uint8_t> a(1000), b(1000);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vl::crypto
