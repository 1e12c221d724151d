#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vl::json {
namespace {

Document read_ok(std::string_view text) {
  auto r = read_json(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : Document();
}

TEST(Reader, NumberKindsFollowTheText) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::Unsigned},
      {"18446744073709551615", Kind::Unsigned},
      {"18446744073709551616", Kind::Float},  // one past u64
      {"-1", Kind::Negative},
      {"-9223372036854775808", Kind::Negative},
      {"-9223372036854775809", Kind::Float},  // one past i64
      {"2.0", Kind::Float},
      {"2e0", Kind::Float},
      {"1E2", Kind::Float},
      {"-0", Kind::Float},
      {"-0.0", Kind::Float},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(read_ok(c.text)), c.kind) << c.text;
  }
  Document minus_zero = read_ok("-0");
  EXPECT_TRUE(std::signbit(minus_zero.number()));
  EXPECT_EQ(read_ok("18446744073709551615").as_u64(), 18446744073709551615ULL);
  EXPECT_EQ(read_ok("-9223372036854775808").as_i64(), INT64_MIN);
}

TEST(Reader, RefusesWhatRfc8259Refuses) {
  struct Case {
    std::string text;
    ReadErrorKind kind;
  };
  const Case cases[] = {
      {"", ReadErrorKind::Syntax},
      {"   ", ReadErrorKind::Syntax},
      {"\xEF\xBB\xBF{}", ReadErrorKind::ByteOrderMark},
      {"{} x", ReadErrorKind::Syntax},
      {"{}{}", ReadErrorKind::Syntax},
      {"[1,]", ReadErrorKind::Syntax},
      {"{\"a\":1,}", ReadErrorKind::Syntax},
      {"/*c*/1", ReadErrorKind::Syntax},
      {"01", ReadErrorKind::Syntax},
      {"+1", ReadErrorKind::Syntax},
      {".5", ReadErrorKind::Syntax},
      {"1.", ReadErrorKind::Syntax},
      {"NaN", ReadErrorKind::Syntax},
      {"Infinity", ReadErrorKind::Syntax},
      {"'a'", ReadErrorKind::Syntax},
      {"\"a\tb\"", ReadErrorKind::Syntax},     // raw control character
      {"\"\\ud800\"", ReadErrorKind::Syntax},  // lone surrogate escape
      {"\"\\udc00\\ud800\"", ReadErrorKind::Syntax},
      {"\"\xC0\xAF\"", ReadErrorKind::Syntax},      // overlong
      {"\"\xED\xA0\x80\"", ReadErrorKind::Syntax},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", ReadErrorKind::Syntax},
      {"\"\xFF\"", ReadErrorKind::Syntax},
      {"\"\\x41\"", ReadErrorKind::Syntax},
      {"1e400", ReadErrorKind::NumberOutOfRange},
      {"-1e400", ReadErrorKind::NumberOutOfRange},
      {"{\"a\":1,\"a\":2}", ReadErrorKind::DuplicateKey},
      {"[{\"k\":[],\"b\":{\"x\":null,\"x\":null}}]", ReadErrorKind::DuplicateKey},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

// A NUL byte ends nothing: a complete value followed by a NUL (and whatever comes after it) is
// refused at the NUL, like any other trailing byte.
TEST(Reader, EveryByteIsConsumedNulIncluded) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::size_t offset;
  };
  const Case cases[] = {
      {"{\"a\":1}\0garbage"s, 7},
      {"{\"a\":1}\0"s, 7},
      {"1\0"s, 1},
      {"12\0"
       "3"s,
       2},
      {"\"x\"\0"s, 3},
      {"[]\0]"s, 2},
      {"null\0"s, 4},
      {"true \0 "s, 5},
      {"{}\n\0{}"s, 3},
      {"\"a\0b\""s, 2},  // inside a string: a raw control character
      {"[\0]"s, 1},
      {"\0"s, 0},
      {"\0{}"s, 0},
      // Other refusals count the same way: the offset of the byte reading stopped on.
      {"{} x"s, 3},
      {"[1"s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto r = read_json(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReadErrorKind::Syntax);
    EXPECT_EQ(r.error().offset, c.offset);
  }
  // A NUL written as an escape is an ordinary character.
  EXPECT_EQ(std::string(read_ok(R"("a\u0000b")").as_string()), "a\0b"s);
}

TEST(Reader, DuplicateKeyAfterEscapeDecodingIsStillADuplicate) {
  auto r = read_json(R"({"a":1,"\u0061":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::DuplicateKey);
}

TEST(Reader, NestingLimitCountsTheOutermostContainer) {
  auto nest = [](std::size_t depth, bool objects) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(read_json(nest(127, objects)).has_value());
    auto r = read_json(nest(128, objects));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReadErrorKind::TooDeep);
  }
  // A deep text far beyond the limit is refused without exhausting the stack.
  auto r = read_json(std::string(1'000'000, '['));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::TooDeep);
  EXPECT_TRUE(read_json(nest(10, false), ReadOptions{.max_depth = 10}).has_value());
  EXPECT_FALSE(read_json(nest(11, false), ReadOptions{.max_depth = 10}).has_value());
}

TEST(Reader, SizeCapIsAppliedBeforeParsing) {
  std::string text = "[1,2,3]";
  EXPECT_TRUE(read_json(text, ReadOptions{.max_bytes = text.size()}).has_value());
  auto r = read_json(text, ReadOptions{.max_bytes = text.size() - 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::TooLarge);
  // Even a text that would not parse reports the size first.
  auto bad = read_json("[[[[", ReadOptions{.max_bytes = 2});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ReadErrorKind::TooLarge);
}

TEST(Reader, BuildsNestedValuesAndKeepsStringsExact) {
  Document v = read_ok(" \t\r\n{\"b\":[true,false,null,{\"x\":\"\\u00e9\\n\\\"\"}],\"a\":\"\xF0\x9F\x98\x80\"} \n");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["a"].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(v["b"].size(), 4u);
  EXPECT_EQ(v["b"][3]["x"].as_string(), "\xC3\xA9\n\"");
  EXPECT_EQ(read_ok(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
}

TEST(Reader, RefusalTextsNameWhereReadingStopped) {
  // Answers quote these texts ("invalid args `x` for command `y`: <text>"), so they are fixed: the
  // byte named is the last one of an offending token, or the offending byte inside one, from 0;
  // the end of input is named by the text's length.
  struct Case {
    std::string text;
    ReadErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"", ReadErrorKind::Syntax, "invalid JSON syntax at byte 0"},
      {"   ", ReadErrorKind::Syntax, "invalid JSON syntax at byte 3"},
      {"{} x", ReadErrorKind::Syntax, "invalid JSON syntax at byte 3"},
      {"[1,]", ReadErrorKind::Syntax, "invalid JSON syntax at byte 3"},
      {"[1 2]", ReadErrorKind::Syntax, "invalid JSON syntax at byte 3"},
      {"{\"a\" true}", ReadErrorKind::Syntax, "invalid JSON syntax at byte 8"},
      {"{\"a\" \"b\\u0001\"}", ReadErrorKind::Syntax, "invalid JSON syntax at byte 13"},
      {"{\"a\" \"b\x01\"}", ReadErrorKind::Syntax, "invalid JSON syntax at byte 7"},
      {"01", ReadErrorKind::Syntax, "invalid JSON syntax at byte 1"},
      {"tru", ReadErrorKind::Syntax, "invalid JSON syntax at byte 3"},
      {"\"\\ud800x\"", ReadErrorKind::Syntax, "invalid JSON syntax at byte 7"},
      {"\"\\udc00\"", ReadErrorKind::Syntax, "invalid JSON syntax at byte 6"},
      {"\"\xE0\x80\x80\"", ReadErrorKind::Syntax, "invalid JSON syntax at byte 2"},
      {"\xEF\xBB", ReadErrorKind::Syntax, "invalid JSON syntax at byte 2"},
      {"1e400", ReadErrorKind::NumberOutOfRange, "number out of range at byte 4"},
      {"[-1e400]", ReadErrorKind::NumberOutOfRange, "number out of range at byte 6"},
      {"{\"a\" 1e400}", ReadErrorKind::Syntax, "invalid JSON syntax at byte 9"},
      {"{\"a\":1,\"a\":}", ReadErrorKind::DuplicateKey, "duplicate object key"},
      {std::string(128, '['), ReadErrorKind::TooDeep, "nesting too deep"},
      {"\xEF\xBB\xBF"
       "1",
       ReadErrorKind::ByteOrderMark, "byte order mark at byte 0"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Reader, DuplicateKeysAreFoundWhateverTheirSpellingAndPlace) {
  std::string many = "{";
  for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string texts[] = {
      R"({"\u0061":1,"a":2})",
      R"({"\/":1,"/":2})",
      "{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}",
      "{\"\\u00e9\":1,\"\xC3\xA9\":2}",
      R"({"b":1,"a":2,"b":3})",  // out of order, then a repeat of an earlier key
      many + "\"k7\":0}",        // many members, repeated late
      many + "\"k\\u0037\":0}",  // the same, escaped
  };
  for (const auto& t : texts) {
    auto r = read_json(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().kind, ReadErrorKind::DuplicateKey) << t;
  }
  // Distinct keys in any order are kept, in byte order, and found by lookup.
  Document v = read_ok(many + "\"k0\":0}");
  ASSERT_EQ(v.size(), 41u);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v.members()[i - 1].key(), v.members()[i].key());
  for (int i = 0; i <= 40; ++i) EXPECT_EQ(v["k" + std::to_string(i)].as_u64(), static_cast<std::uint64_t>(i));
  EXPECT_EQ(v.find("k41"), nullptr);
}

// Keys that differ only in NUL bytes, in length around the eight bytes a node holds, or in bytes
// with the high bit set, read in every rotation: kept apart, in byte order, each found again.
TEST(Reader, ShortKeysOrderAndDifferByEveryByte) {
  const std::vector<std::string> keys = {
      "",
      std::string("\0", 1),
      std::string("a\0", 2),
      "a",
      std::string("a\0b", 3),
      "ab",
      "abcdefg",
      "abcdefgh",
      "abcdefgh\x7f",
      "abcdefgi",
      "\x7f",
      "\xC2\x80",
      "\xC3\xBF",
      "b",
      "abcdefghij",
  };
  auto member = [](const std::string& key, std::size_t n) {
    std::string out = "\"";
    for (char c : key) out += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    return out + "\":" + std::to_string(n);
  };
  for (std::size_t shift = 0; shift < keys.size(); ++shift) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i != 0) text += ',';
      text += member(keys[(i + shift) % keys.size()], (i + shift) % keys.size());
    }
    Document v = read_ok(text + "}");
    ASSERT_EQ(v.size(), keys.size()) << text;
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v.members()[i - 1].key(), v.members()[i].key()) << text;
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(v[keys[i]].as_u64(), i) << i;
    // Any key given a second time, wherever it falls, is a duplicate.
    auto r = read_json(text + "," + member(keys[shift], 0) + "}");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, ReadErrorKind::DuplicateKey);
  }
}

TEST(Reader, EveryNumberKindIsExact) {
  EXPECT_EQ(read_ok("9007199254740993").as_u64(), 9007199254740993ULL);  // not rounded through a double
  EXPECT_EQ(read_ok("-9007199254740993").as_i64(), -9007199254740993LL);
  EXPECT_EQ(read_ok("0.1").as_double(), 0.1);
  EXPECT_EQ(read_ok("2.2250738585072011e-308").as_double(), 2.2250738585072011e-308);  // subnormal boundary
  EXPECT_EQ(read_ok("5e-324").as_double(), 5e-324);
  EXPECT_EQ(read_ok("2.4703282292062328e-324").as_double(), 5e-324);  // rounds up to the least subnormal
  EXPECT_EQ(read_ok("1.7976931348623157e308").as_double(), 1.7976931348623157e308);
  // Below the least subnormal the number is zero, with its sign; nothing crashes on it.
  for (const char* tiny : {"2.4703282292062327e-324", "2.4703282292062328e-334", "1e-400", "-1e-400"}) {
    Document v = read_ok(tiny);
    EXPECT_EQ(kind_of(v), Kind::Float) << tiny;
    EXPECT_EQ(v.as_double(), 0.0) << tiny;
    EXPECT_EQ(std::signbit(v.as_double()), tiny[0] == '-') << tiny;
  }
  EXPECT_EQ(read_ok("123456789012345678901234567890e-330").as_double(), 1.23456789012345678901234567890e-301);
}

TEST(Reader, DepthLimitIsAParameter) {
  // The migration's texts nest one level deeper than requests may.
  std::string deep(128, '[');
  deep.append(128, ']');
  EXPECT_FALSE(read_json(deep).has_value());
  EXPECT_TRUE(read_json(deep, ReadOptions{.max_depth = 128}).has_value());
  std::string deeper = "[" + deep + "]";
  auto r = read_json(deeper, ReadOptions{.max_depth = 128});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::TooDeep);
}

TEST(Reader, ErrorsNeverQuoteTheInput) {
  auto r = read_json("{\"secret\": hunter2}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vl::json

namespace vl::json {
namespace {

// A member's own text, taken from an accepted object without reading it again: whatever its
// kind, spelling, nesting or place, and whatever strings around it hold.
TEST(MemberText, FindsAMemberAsItStands) {
  struct Case {
    std::string object;
    std::string key;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"({"op":"invoke","args":{"a":[1, 2.50,{"}":"]"}],"b":"x\"}"}})", "args",
       R"({"a":[1, 2.50,{"}":"]"}],"b":"x\"}"})"},
      {R"( { "args" : [ ] , "id" : 7 } )", "args", "[ ]"},
      {R"({"id":7,"args":-0.5e3})", "args", "-0.5e3"},
      {R"({"id":7,"args":null})", "args", "null"},
      {R"({"a\"rgs":1,"args":"\\"})", "args", R"("\\")"},        // a key that ends in an escaped quote
      {R"({"\u0061rgs":{"k":true}})", "args", R"({"k":true})"},  // an escaped key, by what it decodes to
      {R"({"arg":1,"argss":2})", "args", std::nullopt},
      {R"({})", "args", std::nullopt},
      {R"(["args",1])", "args", std::nullopt},
      {R"("args")", "args", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    ASSERT_TRUE(read_json(c.object));
    auto found = member_text(c.object, c.key);
    ASSERT_EQ(found.has_value(), c.text.has_value());
    if (found) {
      EXPECT_EQ(*found, *c.text);
      EXPECT_GE(found->data(), c.object.data());  // a view into the text itself
      EXPECT_LE(found->data() + found->size(), c.object.data() + c.object.size());
    }
  }
}

}  // namespace
}  // namespace vl::json

namespace vl::json {
namespace {

// The check refuses exactly what reading refuses, in the same words and at the same byte, and
// accepts the rest: the texts every other reader test names, and more of each kind of refusal.
TEST(CheckJson, AgreesWithReadingOnEveryText) {
  using namespace std::string_literals;
  std::string many = "{";
  for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string texts[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB",
      "{} x",
      "{}{}",
      "[1,]",
      "[1 2]",
      "{\"a\":1,}",
      "/*c*/1",
      "01",
      "+1",
      ".5",
      "1.",
      "-",
      "NaN",
      "tru",
      "'a'",
      "\"a\tb\"",
      "\"\\ud800\"",
      "\"\\ud800x\"",
      "\"\\udc00\\ud800\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xFF\"",
      "\"\\x41\"",
      "\"\xE0\x80\x80\"",
      "{\"a\" true}",
      "{\"a\" \"b\\u0001\"}",
      "{\"a\" \"b\x01\"}",
      "{\"a\" 1e400}",
      "\"unterminated",
      "{\"a\":1"s,
      "{\"a\":1}\0garbage"s,
      "[\0]"s,
      "\0"s,
      // numbers out of range, and near it on both sides
      "1e400",
      "-1e400",
      "[1e308]",
      "[1.8e308]",
      "[1.7e308]",
      "1e-400",
      "-1e-400",
      "0.0000e999",
      std::string(309, '9'),
      std::string(308, '9'),
      "-" + std::string(309, '9'),
      std::string(308, '9') + ".5",
      "123456789012345678901234567890",
      "-9223372036854775809",
      "18446744073709551616",
      // repeated keys, however spelled, however many members before them, at any depth
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"a\":}",
      "[{\"k\":[],\"b\":{\"x\":null,\"x\":null}}]",
      R"({"\u0061":1,"a":2})",
      R"({"\/":1,"/":2})",
      R"({"b":1,"a":2,"b":3})",
      many + "\"k7\":0}",
      many + "\"k\\u0037\":0}",
      many + "\"k0\":0}",
      R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})",
      R"({"x\u0000":1,"x":2})",
      R"({"x\u0000":1,"x\u0000":2})",
      // nesting at and past the limit
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '['),
      std::string(127, '{'),
      // values of every kind, with white space around them
      " { \"op\" : \"invoke\" , \"id\" : -0 , \"args\" : { \"a\" : [ 1 , 2.50 , true , null ] } } ",
      "[]",
      "{}",
      "\"\"",
      "\"\\ud83d\\ude00\\n\\\"\\\\\\/\"",
      "-0.0e-0",
      "[\"\xF0\x9F\x98\x80\"]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto read = read_json(text);
    auto checked = check_json(text);
    ASSERT_EQ(checked.has_value(), read.has_value()) << (read ? "" : read.error().message);
    if (read) {
      EXPECT_EQ(checked->is_object, read->is_object());
      continue;
    }
    EXPECT_EQ(checked.error().kind, read.error().kind);
    EXPECT_EQ(checked.error().offset, read.error().offset);
    EXPECT_EQ(checked.error().message, read.error().message);
  }
  // The limits a caller sets hold the same way.
  const ReadOptions tight{.max_depth = 2, .max_bytes = 8};
  for (const std::string text : {"[[[]]]", "[[]]", "\"123456789\"", "\"1234\""}) {
    auto read = read_json(text, tight);
    auto checked = check_json(text, tight);
    ASSERT_EQ(checked.has_value(), read.has_value()) << text;
    if (!read) {
      EXPECT_EQ(checked.error().message, read.error().message) << text;
    }
  }
}

// The members of the outermost object, in the text's order, each value's text exactly as it
// stands: reading that text gives the member's value.
TEST(CheckJson, ListsTheOuterMembersAsTheyStand) {
  const std::string text =
      R"( { "op" : "invoke" , "a\"rgs":1, "\u0061rgs" : {"k":[1, 2.50,{"}":"]"}],"op":"x\"}"} ,"id":-0.5e3,"e":{}})";
  auto checked = check_json(text);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(checked->is_object);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"op", R"("invoke")"}, {"a\"rgs", "1"}, {"args", R"({"k":[1, 2.50,{"}":"]"}],"op":"x\"}"})"},
      {"id", "-0.5e3"},      {"e", "{}"},
  };
  ASSERT_EQ(checked->members.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(checked->members[i].key, expected[i].first);
    EXPECT_EQ(checked->members[i].value, expected[i].second);
  }
  EXPECT_TRUE(check_json("[1,{\"a\":2}]")->members.empty());
  EXPECT_FALSE(check_json("[1,{\"a\":2}]")->is_object);
}

}  // namespace
}  // namespace vl::json
