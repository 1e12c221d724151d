#include "vl/json/quoted.hpp"

#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl::json {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The text a JSON string stands for; fails the test when the output is not one strict JSON string.
std::string read_back(const std::string& json) {
  auto value = read_json(json);
  EXPECT_TRUE(value && value->is_string()) << json;
  return value && value->is_string() ? std::string(value->as_string()) : std::string("<not a JSON string>");
}

TEST(Quoted, EachMaximalInvalidSubpartBecomesOneReplacement) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Unicode's own example of substituting maximal subparts.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + FFFD + FFFD + FFFD + "b" + FFFD + "c" + FFFD + FFFD + "d"},
      {"\xFF", FFFD},
      {"\xFE\xFF", FFFD + FFFD},
      {"\x80\x80", FFFD + FFFD},                 // lone continuation bytes
      {"\xC0\xAF", FFFD + FFFD},                 // C0 and C1 never lead
      {"\xE0\x80\x80", FFFD + FFFD + FFFD},      // overlong: E0 wants A0..BF next
      {"\xE0\xA0", FFFD},                        // cut off at the end
      {"\xE2\x82x", FFFD + "x"},                 // cut off, then a character that is kept
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},      // encoded surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
      {"\xF0\x80\x80\x80", times(FFFD, 4)},      // overlong four-byte form
      {"\xF0\x90\x80", FFFD},                    // valid start, cut off
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xF4\x90\x80\x80", times(FFFD, 4)},      // above U+10FFFF
      {"\xF5\x80", FFFD + FFFD},
      {"\xC3\xC3\xA9", FFFD + "\xC3\xA9"},  // a broken lead does not eat the next one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_back(json::quoted(c.bytes)), c.text) << testing::PrintToString(c.bytes);
    // The plain text form replaces the same way, and never cuts or escapes.
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(replace_invalid_utf8(times(c.bytes + "\"\n", 100)), times(c.text + "\"\n", 100));
  }
}

TEST(Quoted, EscapesLikeTheWriter) {
  EXPECT_EQ(json::quoted(std::string("a\"b\\c\n\x01\0", 8)), R"("a\"b\\c\n\u0001\u0000")");
  EXPECT_EQ(json::quoted(""), R"("")");
  EXPECT_EQ(json::quoted("Command ", "x\"y", " not found"), R"("Command x\"y not found")");
}

TEST(Quoted, LongTextIsCutOnACharacterBoundary) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {std::string(QUOTED_MAX_BYTES, 'a'), std::string(QUOTED_MAX_BYTES, 'a')},
      {std::string(QUOTED_MAX_BYTES + 1, 'a'), std::string(QUOTED_MAX_BYTES, 'a') + "..."},
      {std::string(64 * 1024, 'a'), std::string(QUOTED_MAX_BYTES, 'a') + "..."},
      // A four-byte character that would straddle the bound is left out whole.
      {std::string(126, 'a') + "\xF0\x9F\x98\x80", std::string(126, 'a') + "..."},
      {std::string(124, 'a') + "\xF0\x9F\x98\x80", std::string(124, 'a') + "\xF0\x9F\x98\x80"},
      // The bound counts the replaced text: 42 replacements are 126 bytes, a 43rd would pass it.
      {std::string(200, '\xFF'), times(FFFD, 42) + "..."},
      // Escapes do not count: the bound is on the text, not on its JSON form.
      {std::string(QUOTED_MAX_BYTES, '\x01'), std::string(QUOTED_MAX_BYTES, '\x01')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_back(json::quoted(c.bytes)), c.text) << c.bytes.size() << " bytes";
  }
  // Only the cited part is cut: the texts around it are our own and stay whole.
  const std::string before(300, 'b');
  EXPECT_EQ(read_back(json::quoted(before, std::string(1000, '\xFF'), " after")),
            before + times(FFFD, 42) + "... after");
  EXPECT_EQ(read_back(json::quoted("Command ", std::string(1 << 20, 'n'), " not found")),
            "Command " + std::string(QUOTED_MAX_BYTES, 'n') + "... not found");
}

}  // namespace
}  // namespace vl::json
