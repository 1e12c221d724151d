// The one ASCII case rule: only A-Z fold, so the bytes a bitwise fold would also pair ('@' and '`',
// '[' and '{', the UTF-8 continuation bytes 0x80 and 0xA0) stay apart.
#include "vl/base/ascii.hpp"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(Ascii, OnlyLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"SCRIPT-SRC", "script-src", true},
      {"", "", true},
      {"Set-Cookie", "Set-Cookie2", false},
      {"@", "`", false},
      {"[x]", "{x}", false},
      {"\xC3\x80", "\xC3\xA0", false},  // À and à: not ASCII, not folded
      {"\xC3\x80", "\xC3\x80", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::equal_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ascii::lowered("HTTPS://Host.EXAMPLE/@[\xC3\x80]"), "https://host.example/@[\xC3\x80]");
  EXPECT_TRUE(ascii::ends_with_ignoring_case("/Index.HTML", ".html"));
  EXPECT_FALSE(ascii::ends_with_ignoring_case("html", ".html"));
  EXPECT_TRUE(ascii::starts_with_ignoring_case("<SCRIPT src", "<script"));
  EXPECT_FALSE(ascii::starts_with_ignoring_case("<scrip", "<script"));
}

}  // namespace
}  // namespace vl
