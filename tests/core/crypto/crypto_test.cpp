#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/crypto/random.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/memory/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vl::crypto {
namespace {

TEST(Digest, Sha256KnownAnswersOneShotAndIncremental) {
  EXPECT_EQ(to_hex(sha256(std::string_view(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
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

// A large buffer kept between calls carries nothing of what it held into its next use, whatever
// size it is taken at: also not the bytes past where it was cut before it was kept.
TEST(KeptBytes, AKeptBufferComesBackWipedAtAnySize) {
  constexpr std::size_t big = 2 * memory::KEPT_MIN_BYTES;
  std::vector<std::vector<std::uint8_t>> held;
  for (std::size_t i = 0; i < memory::KEPT_COUNT; ++i) {
    held.push_back(memory::take_bytes(big));
    ASSERT_EQ(held.back().size(), big);
    std::fill(held.back().begin(), held.back().end(), std::uint8_t{0xA5});
  }
  held.front().resize(big / 2);  // cut: its second half still holds the old bytes
  for (auto& bytes : held) memory::keep_bytes(std::move(bytes));
  for (std::size_t size : {big, big - 1, memory::KEPT_MIN_BYTES}) {
    auto bytes = memory::take_bytes(size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(size)) << size;
    memory::keep_bytes(std::move(bytes));
  }

  // An opened plaintext's buffer is one of them.
  {
    SecretBytes secret(big);
    std::fill(secret.data(), secret.data() + secret.size(), std::uint8_t{0x5A});
  }
  SecretBytes again(big);
  EXPECT_EQ(std::count(again.data(), again.data() + again.size(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(big));

  // Texts: taken empty with the room asked for, and wiped over their whole capacity when kept.
  std::string text = memory::take_text(big);
  EXPECT_TRUE(text.empty());
  ASSERT_GE(text.capacity(), big);
  text.assign(big, 'p');
  memory::keep_text(std::move(text));
  std::string next = memory::take_text(big - 1);
  EXPECT_TRUE(next.empty());
  next.resize_and_overwrite(next.capacity(), [](char*, std::size_t n) noexcept { return n; });
  EXPECT_EQ(next.find('p'), std::string::npos);
}

// A request line or an answer a few bytes longer than the last one (an identifier that gained a
// digit) is served by the buffer the last one left, not by a new one faulted in page by page.
TEST(KeptBytes, AKeptBufferServesARequestAFewBytesLonger) {
  // What earlier tests kept is taken out and let go, so that there is room to keep.
  for (std::size_t i = 0; i < memory::KEPT_COUNT; ++i) {
    (void)memory::take_text(memory::KEPT_MIN_BYTES);
    (void)memory::take_bytes(memory::KEPT_MIN_BYTES);
  }
  constexpr std::size_t size = 16 * memory::KEPT_MIN_BYTES + 300;
  std::string text = memory::take_text(size);
  const char* memory = text.data();
  text.assign(size, 'q');
  memory::keep_text(std::move(text));
  std::string longer = memory::take_text(size + 1);
  EXPECT_EQ(longer.data(), memory);
  memory::keep_text(std::move(longer));

  auto bytes = memory::take_bytes(size);
  const std::uint8_t* block = bytes.data();
  memory::keep_bytes(std::move(bytes));
  auto more = memory::take_bytes(size + 7);
  EXPECT_EQ(more.data(), block);
  EXPECT_EQ(std::count(more.begin(), more.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(more.size()));
}

TEST(Random, FillsLargeBuffersBeyondOneCall) {
  std::vector<std::uint8_t> a(1000), b(1000);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vl::crypto
