/*
 * Checks a 128-bit SipHash with one compression and three finalization rounds against OpenSSL's
 * SIPHASH MAC, then the perfect hash built on it for asset lookup. The oracle test feeds both
 * implementations the same keys and growing messages. The other tests check that phf_hashes splits
 * one hash into three 32-bit lookup values, and that assetgen::build_phf places key sets so
 * phf_slot finds each key's slot directly. They also check that builds repeat exactly and that a
 * duplicate key makes the build fail.
 */
#include "generator.hpp"
#include "siphash.hpp"
#include "vl/fw/assets/phf.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace vl::fw {
namespace {

// OpenSSL's SipHash MAC set to one compression and three finalization rounds, 16-byte output.
SipHash128 openssl_siphash13_128(std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& msg) {
  // The two key words go in little-endian, k0 first: k1 = 0x0706050403020100 puts bytes 00 through
  // 07 into key[8..15].
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint8_t>(k0 >> (8 * i));
    key[8 + i] = static_cast<std::uint8_t>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  // EXPECT rather than ASSERT, since gtest's fatal assertions return void and cannot be used in a
  // function that returns a value.
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t size = 16;
  // One compression round and three finalization rounds; the size parameter asks for the 16-byte
  // output instead of the default 8.
  unsigned int c = 1, d = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_END};
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  std::array<std::uint8_t, 16> out{};
  std::size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &out_len, out.size()), 1);
  EXPECT_EQ(out_len, 16u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  SipHash128 r{0, 0};
  // Counting i down from 7 and shifting left by eight each time reads the output back
  // little-endian: out[0] ends in the lowest byte of low, and out[8] in the lowest byte of high.
  for (std::size_t i = 8; i-- > 0;) {
    r.low = (r.low << 8) | out[i];
    r.high = (r.high << 8) | out[8 + i];
  }
  return r;
}

TEST(SipHash13, MatchesOpenSslOracleAcrossLengthsAndKeys) {
  // Every tail length 0..7 over several blocks, and keys with both words in play.
  const std::pair<std::uint64_t, std::uint64_t> keys[] = {{0, 0},
                                                          {0, 0x0706050403020100ULL},
                                                          {0x0f0e0d0c0b0a0908ULL, 0x0706050403020100ULL},
                                                          {~0ULL, 0x8000000000000001ULL}};
  for (auto [k0, k1] : keys) {
    std::vector<std::uint8_t> msg;
    // Lengths 0 to 67 cover every tail length 0..7 over up to eight full 8-byte blocks, since 67 =
    // 8*8 + 3.
    for (std::size_t len = 0; len <= 67; ++len) {
      const SipHash128 ours = siphash13_128(k0, k1, msg);
      const SipHash128 oracle = openssl_siphash13_128(k0, k1, msg);
      EXPECT_EQ(ours.low, oracle.low) << "len " << len << " k1 " << k1;
      EXPECT_EQ(ours.high, oracle.high) << "len " << len << " k1 " << k1;
      // The byte is appended after the check, so the pass for len hashes exactly len bytes;
      // len*37+11 is truncated to eight bits.
      msg.push_back(static_cast<std::uint8_t>(len * 37 + 11));
    }
  }
}

TEST(SipHash13, HashesSplitIntoTheThreeLookupValues) {
  const std::uint64_t key = 0x1234567890abcdefULL;
  const std::string text = "/studio/index.html";
  // phf_hashes is expected to hash with 0 as the first key word and its key as the second.
  const SipHash128 h = siphash13_128(0, key, text);
  const PhfHashes p = phf_hashes(key, text);
  // g is the top half of low, f1 its bottom half, and f2 the bottom half of high; the top half of
  // high is not compared.
  EXPECT_EQ(p.g, static_cast<std::uint32_t>(h.low >> 32));
  EXPECT_EQ(p.f1, static_cast<std::uint32_t>(h.low));
  EXPECT_EQ(p.f2, static_cast<std::uint32_t>(h.high));
  // Arithmetic wraps in 32 bits.
  EXPECT_EQ(phf_displace(0xffffffffu, 5u, 2u, 1u), 4u);
}

std::vector<std::string> synthetic_keys(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    char buf[64];
    // Multiplying by 2654435761 and masking to 12 bits spreads the three-hex-digit prefix, and the
    // decimal index suffix keeps all n keys distinct.
    std::snprintf(buf, sizeof buf, "/assets/chunk-%03zx-%zu.js", (i * 2654435761u) & 0xfff, i);
    keys.emplace_back(buf);
  }
  return keys;
}

TEST(PerfectHash, PlacesA557KeySetSoEveryKeyIsFoundInOneStep) {
  const auto keys = synthetic_keys(557);
  std::vector<std::string_view> views(keys.begin(), keys.end());
  auto layout = assetgen::build_phf(views);
  ASSERT_TRUE(layout) << layout.error();
  // The displacement count for 557 keys is pinned at 112; the four-key set below gets one.
  EXPECT_EQ(layout->displacements.size(), 112u);
  ASSERT_EQ(layout->slots.size(), 557u);
  // slots maps each slot to a key index, so 557 distinct entries show every key holds exactly one
  // slot.
  EXPECT_EQ(std::set<std::size_t>(layout->slots.begin(), layout->slots.end()).size(), 557u);
  for (std::size_t s = 0; s < layout->slots.size(); ++s) {
    // Looking up the key stored at slot s must return s itself.
    const auto slot = phf_slot(layout->hash_key, layout->displacements, 557, keys[layout->slots[s]]);
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, s) << keys[layout->slots[s]];
  }
  // The same input gives the same table: builds are reproducible.
  auto again = assetgen::build_phf(views);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash_key, layout->hash_key);
  EXPECT_EQ(again->slots, layout->slots);
}

TEST(PerfectHash, SmallAndEmptySetsAndDuplicates) {
  std::vector<std::string_view> four = {"/index.html", "/studio/index.html", "/studio/404.html",
                                        "/studio/_not-found.html"};
  auto layout = assetgen::build_phf(four);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->displacements.size(), 1u);
  for (std::size_t s = 0; s < 4; ++s)
    EXPECT_EQ(phf_slot(layout->hash_key, layout->displacements, 4, four[layout->slots[s]]), s);

  // An empty set still builds, with no displacements, and a lookup in its zero-slot table reports
  // no slot.
  auto empty = assetgen::build_phf({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->displacements.empty());
  EXPECT_FALSE(phf_slot(empty->hash_key, empty->displacements, 0, "/index.html"));

  std::vector<std::string_view> dup = {"/a", "/b", "/a"};
  // "/a" appears twice, so no layout is produced.
  EXPECT_FALSE(assetgen::build_phf(dup));
}

}  // namespace
}  // namespace vl::fw
