// Telling a text already in compact form: every verdict is checked against what the reader and
// the compact writer make of the same text, so a text judged compact is one that writing anew
// would give byte for byte, and one judged otherwise is one it would change (or refuse).
#include "vl/json/compact_text.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vl::json {
namespace {

using namespace std::string_literals;

// What writing anew would say: read, written compactly, the same bytes.
bool rewrites_to_itself(std::string_view text, std::size_t max_depth = MAX_DEPTH) {
  auto value = read_json(text, ReadOptions{.max_depth = max_depth});
  if (!value) return false;
  auto written = encode_json_value(*value);
  return written && *written == text;
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(CompactText, AgreesWithReadingAndWritingAnew) {
  struct Case {
    std::string text;
    bool compact;
  };
  const std::vector<Case> cases = {
      // Scalars in the writer's own spelling.
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-1", true},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"2.0", true},
      {"0.0", true},
      {"-0.0", true},
      {"1.5e-7", true},
      {"1e+21", true},
      {"5e-324", true},
      {"0.00001", true},
      {"1e-6", true},
      {"1000000000000000.0", true},
      {"0.30000000000000004", true},
      // ...and in others that read to the same value.
      {"-0", false},
      {"1.0e5", false},
      {"1E5", false},
      {"1e21", false},
      {"1.50", false},
      {"0.1e1", false},
      {"0.000001", false},
      {"1e+16", true},
      {"10000000000000000.0", false},
      // Integers past their kind are floats, written with a point or an exponent.
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"100000000000000000000", false},
      // Out of the double range: refused, or read as zero.
      {"1e400", false},
      {"1e-400", false},
      // Strings: only the writer's escapes, in its case.
      {R"("")", true},
      {R"("a\"b\\c\n\t\r\b\f")", true},
      {R"("\u0000\u001f\u000b")", true},
      {"\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
      {R"("\/")", false},
      {R"("\u0041")", false},
      {R"("\u001F")", false},
      {R"("\u0008")", false},
      {R"("\u000a")", false},
      {R"("\u00e9")", false},
      {R"("\ud83d\ude00")", false},
      {R"("\x")", false},
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xe2\x82\"", false},
      {"\"a\tb\"", false},
      {"\"abc", false},
      {"\"a\\", false},
      // Containers: no white space, members in strictly ascending byte order of what keys stand for.
      {"[]", true},
      {"{}", true},
      {"[1,[2,[]],{}]", true},
      {R"({"a":1,"b":{"a":[]},"c":null})", true},
      {R"({"":1,"a":2})", true},
      {R"({"a":1,"ab":2})", true},
      {R"({"ab":1,"a":2})", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":1})", false},
      {"{\"\xc3\xa9\":1,\"z\":2}", false},
      {"{\"z\":1,\"\xc3\xa9\":2}", true},
      // An escaped key sorts by its byte: U+001F before the space, though its text starts with "\".
      {R"({"\u001f":1," ":2})", true},
      {R"({" ":2,"\u001f":1})", false},
      {R"({"\n":1,"\n":2})", false},
      {R"({"\"":1,"\\":2})", true},
      {R"({"\\":1,"\"":2})", false},
      {"[1, 2]", false},
      {"[1,2] ", false},
      {" [1,2]", false},
      {R"({"a" :1})", false},
      {"{\"a\":1\n}", false},
      // Not JSON at all, or more than one value.
      {"", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {"[1", false},
      {"{\"a\"", false},
      {"{\"a\":", false},
      {"nul", false},
      {"truee", false},
      {"[1]x", false},
      {"\xef\xbb\xbf"
       "1",
       false},
      {"1\0"s, false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"1e", false},
      {"[-]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_compact_json(c.text), c.compact);
    EXPECT_EQ(rewrites_to_itself(c.text), c.compact) << "the table itself is wrong";
  }
}

TEST(CompactText, NestingWithinTheReadersBound) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{R"({"k":)", "}"}}) {
    const std::string deepest = nested(MAX_DEPTH, open, "1", close);
    const std::string deeper = nested(MAX_DEPTH + 1, open, "1", close);
    SCOPED_TRACE(open);
    EXPECT_TRUE(is_compact_json(deepest));
    EXPECT_FALSE(is_compact_json(deeper));
    EXPECT_TRUE(is_compact_json(deeper, MAX_DEPTH + 1));
    // An empty container counts too, as the reader counts it.
    EXPECT_FALSE(is_compact_json(nested(MAX_DEPTH, "[", "[]", "]")));
    EXPECT_TRUE(is_compact_json(nested(MAX_DEPTH - 1, "[", "[]", "]")));
  }
  // Objects nested inside objects keep each level's own key order.
  EXPECT_TRUE(is_compact_json(R"({"b":{"z":{"\u0001":1,"a":2},"zz":0},"c":[{"b":1},{"a":1}]})"));
  EXPECT_FALSE(is_compact_json(R"({"b":{"z":{"a":2,"\u0001":1},"zz":0},"c":1})"));
}

TEST(CompactText, LargeTextsAsTheWriterMakesThem) {
  // A text far longer than any word the scan takes at once, with escapes, controls and characters
  // of every length at every offset near the scan's boundaries.
  std::string payload;
  const std::string pieces[] = {
      "abc", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (std::size_t i = 0; payload.size() < (1u << 20); ++i) {
    payload += pieces[i % std::size(pieces)];
    payload.append(i % 67, 'x');
  }
  Builder b;
  b.begin_object().key("text").string(payload).key("numbers").begin_array();
  for (int i = 0; i < 1000; ++i) b.floating(i * 0.37).signed_integer(-i);
  b.end_array().end_object();
  const std::string text = encode_json_value(b.finish()).value();
  EXPECT_TRUE(is_compact_json(text));
  // One byte changed anywhere it matters is noticed.
  std::string spaced = text;
  spaced.insert(spaced.size() - 1, " ");
  EXPECT_FALSE(is_compact_json(spaced));
  std::string broken = text;
  broken[broken.find("\xe2\x82\xac") + 1] = 'x';
  EXPECT_FALSE(is_compact_json(broken));
}

TEST(CompactText, AMemberThatStandsInCompactForm) {
  struct Case {
    std::string object;
    std::string key;
    std::optional<std::string> member;
  };
  const std::vector<Case> cases = {
      {R"({"endpoint":"/api/x","body":{"a":1}})", "body", R"({"a":1})"},
      {R"( { "endpoint" : "/api/x" , "body" : [1,2] , "x" : 1 } )", "body", "[1,2]"},
      {R"({"body":1,"timeoutMs":5})", "body", "1"},
      {R"({"bodyx":1,"body":2})", "body", "2"},
      {R"({"s":"q\"\\}{[","t":{"u":["]}",{}]},"body":null})", "body", "null"},
      {R"({"b\u006fdy":true})", "body", "true"},
      // Members before it are passed over whatever their form; its own must be compact.
      {R"({"a" : [ 1 , 2.50 ], "body":"x"})", "body", R"("x")"},
      {R"({"endpoint":"/api/x","body":{"b":1,"a":2}})", "body", std::nullopt},
      {R"({"body":{"a": 1}})", "body", std::nullopt},
      {R"({"body":1.50})", "body", std::nullopt},
      {R"({"x":1})", "body", std::nullopt},
      {"[1]", "body", std::nullopt},
      {R"("body")", "body", std::nullopt},
      // Cut short anywhere: nothing, and nothing read past the end.
      {R"({"body":)", "body", std::nullopt},
      {R"({"body":{"a":1)", "body", std::nullopt},
      {R"({"a":"\)", "body", std::nullopt},
      {R"({"a":[1,)", "body", std::nullopt},
      {R"({"a")", "body", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(compact_member_text(c.object, c.key), c.member);
  }
  // The member's own nesting is bounded as a text of its own would be.
  const std::string deepest = nested(MAX_DEPTH, "[", "1", "]");
  EXPECT_EQ(compact_member_text(R"({"body":)" + deepest + "}", "body"), deepest);
  const std::string deeper = nested(MAX_DEPTH + 1, "[", "1", "]");
  EXPECT_EQ(compact_member_text(R"({"body":)" + deeper + "}", "body"), std::nullopt);
  EXPECT_EQ(compact_member_text(R"({"body":)" + deeper + "}", "body", MAX_DEPTH + 1), deeper);
}

}  // namespace
}  // namespace vl::json
