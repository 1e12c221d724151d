// Semantic-version precedence, as the updater decides whether a manifest offers something newer.
#include "vl/fw/semver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vl::fw {
namespace {

SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : SemVer{};
}

// Each version ranks strictly above every one before it: the standard's own chain, then numbers
// that only compare right as numbers (2 < 10, longer than 64 bits) and the three fields in turn.
TEST(SemVerPrecedence, AStrictlyIncreasingChain) {
  const std::vector<std::string_view> chain = {
      "0.9.99",
      "0.11.17",
      "0.11.18-0",
      "0.11.18-2",
      "0.11.18-10",
      "0.11.18-99999999999999999999",
      "0.11.18-100000000000000000000",
      "0.11.18-alpha",
      "0.11.18-alpha.1",
      "0.11.18-alpha.beta",
      "0.11.18-beta",
      "0.11.18-beta.2",
      "0.11.18-beta.11",
      "0.11.18-rc.1",
      "0.11.18",
      "0.11.19-alpha",
      "0.11.19",
      "0.12.0",
      "1.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const auto expected = i <=> j;
      EXPECT_EQ(compare_precedence(v(chain[i]), v(chain[j])), expected) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemVerPrecedence, BuildMetadataTakesNoPart) {
  EXPECT_EQ(compare_precedence(v("0.11.18+a"), v("0.11.18+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("0.11.18+zzz"), v("0.11.18")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("0.11.18-rc.1+9"), v("0.11.18-rc.1")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("0.11.18-rc.1+9"), v("0.11.18+1")), std::strong_ordering::less);
  // ASCII order for letters: upper case before lower case, hyphen before digits and letters.
  EXPECT_EQ(compare_precedence(v("1.0.0-Beta"), v("1.0.0-alpha")), std::strong_ordering::less);
  EXPECT_EQ(compare_precedence(v("1.0.0--"), v("1.0.0-a")), std::strong_ordering::less);
  EXPECT_EQ(compare_precedence(v("1.0.0-1a"), v("1.0.0-2")), std::strong_ordering::greater);
}

}  // namespace
}  // namespace vl::fw
