#include "vl/json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl::json {
namespace {

// Every boundary of the well-formed table: the first and last sequence of each lead range, and the
// forms next to them that are not characters.
TEST(Utf8, ValidatorFollowsTheWellFormedTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii \x7f", true},
      {"\xC2\x80", true},           // U+0080
      {"\xDF\xBF", true},           // U+07FF
      {"\xE0\xA0\x80", true},       // U+0800
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xEE\x80\x80", true},       // U+E000
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xED\xBF\xBF", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},  // no such lead
      {"\xFF", false},
      {"\x80", false},   // lone continuation
      {"a\xC3", false},  // cut at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\x28", false},  // second byte not a continuation
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  static_assert(is_valid_utf8("\xE2\x82\xAC"), "checked at compile time too");
  static_assert(!is_valid_utf8("\xED\xA0\x80"));
}

// The accepted prefix is the maximal ill-formed subpart: what one U+FFFD replaces, and where the
// reader reports the first wrong byte.
TEST(Utf8, SequenceReportsHowFarItIsWellFormed) {
  struct Case {
    std::string bytes;
    std::size_t accepted;
    bool complete;
  };
  const Case cases[] = {
      {"a", 1, true},
      {"\xE2\x82\xAC!", 3, true},
      {"\x80", 0, false},
      {"\xC0\x80", 0, false},
      {"\xE0\x80\x80", 1, false},  // the second byte is out of E0's range
      {"\xED\xA0\x80", 1, false},
      {"\xF0\x9F\x98", 3, false},  // the text ends inside the sequence
      {"\xF0\x9F\x98"
       "a",
       3, false},
      {"\xF4\x90", 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Sequence s = utf8_sequence_at(c.bytes, 0);
    EXPECT_EQ(s.accepted, c.accepted) << testing::PrintToString(c.bytes);
    EXPECT_EQ(s.complete, c.complete) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace vl::json
