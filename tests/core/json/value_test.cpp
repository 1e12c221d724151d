/*
 * Exercises the JSON value layer through its public calls: json_values_differ on parsed and
 * in-memory values, getters that refuse anything outside their integer range or kind, and Document
 * sharing, building, copying and editing by pointer. Most inputs go through parse_json, so a
 * number's kind follows its text, and 1 and 1.0 are different values. The last test fixes the
 * exact wording of the argument error texts.
 */
#include "vl/json/value.hpp"
#include "vl/json/args.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vl::json {
namespace {

using vl::test::parse_json;

TEST(Equality, NumbersAreEqualOnlyWithinOneKind) {
  struct Case {
    const char* a;
    const char* b;
    // Expected result of json_values_differ, which must be the same in both orders of the pair.
    bool differ;
  };
  const Case cases[] = {
      {"1", "1", false},
      {"1", "1.0", true},
      {"2.5", "25e-1", false},
      {"0", "-0", true},  // integer 0 against float -0.0
      {"0.0", "-0.0", false},
      {"-1", "-1.0", true},
      {"18446744073709551615", "18446744073709551615", false},
      {"18446744073709551616", "18446744073709551616", false},
      {"\"a\"", "\"a\"", false},
      {"\"a\"", "\"A\"", true},
      {"null", "false", true},
      {"[1,2]", "[2,1]", true},
      {"[1,[2]]", "[1,[2.0]]", true},
      {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", false},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", true},
      {"{\"a\":1}", "{\"b\":1}", true},
      {"{}", "[]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_differ(parse_json(c.a), parse_json(c.b)), c.differ) << c.a << " vs " << c.b;
    EXPECT_EQ(json_values_differ(parse_json(c.b), parse_json(c.a)), c.differ) << c.b << " vs " << c.a;
  }
}

TEST(Equality, InMemorySignedIntegersCountBySign) {
  // A non-negative int built in memory must still equal the parsed kind.
  EXPECT_FALSE(json_values_differ(Document(5), parse_json("5")));
  EXPECT_TRUE(json_values_differ(Document(5), parse_json("5.0")));
  // A negative int built in memory and a parsed -5 take the same negative kind.
  EXPECT_FALSE(json_values_differ(Document(-5), parse_json("-5")));
  Document nan = std::numeric_limits<double>::quiet_NaN();
  // NaN differs even from itself, so a document holding NaN never equals its own copy.
  EXPECT_TRUE(json_values_differ(nan, nan));
}

// An absent value equals only another absent value; a present null is not absent.
TEST(Equality, AbsentValues) {
  std::optional<Document> none;
  EXPECT_FALSE(json_values_differ(none, none));
  EXPECT_TRUE(json_values_differ(none, std::optional<Document>(Document(nullptr))));
  EXPECT_TRUE(json_values_differ(std::optional<Document>(Document(1)), none));
  EXPECT_FALSE(
      json_values_differ(std::optional<Document>(Document(nullptr)), std::optional<Document>(Document(nullptr))));
}

// Each refusal is std::nullopt, never a converted value: a whole-valued float text (2.0, 1e3), a
// negative for u64, a string, null, or one past the range, as 9223372036854775808 is INT64_MAX +
// 1.
TEST(CheckedIntegers, NeverTruncateOrWrap) {
  EXPECT_EQ(get_u64(parse_json("18446744073709551615")), 18446744073709551615ULL);
  EXPECT_EQ(get_u64(parse_json("-1")), std::nullopt);
  EXPECT_EQ(get_u64(parse_json("2.0")), std::nullopt);
  EXPECT_EQ(get_u64(parse_json("2.5")), std::nullopt);
  EXPECT_EQ(get_u64(parse_json("\"2\"")), std::nullopt);
  EXPECT_EQ(get_u64(Document(7)), 7u);
  EXPECT_EQ(get_i64(parse_json("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(get_i64(parse_json("9223372036854775808")), std::nullopt);
  EXPECT_EQ(get_i64(parse_json("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(get_i64(parse_json("-1.0")), std::nullopt);
  EXPECT_EQ(get_i64(parse_json("1e3")), std::nullopt);
  EXPECT_EQ(get_i64(parse_json("null")), std::nullopt);
}

TEST(Document, PartsOutliveTheWholeAndShareItsText) {
  Document part;
  {
    Document whole = parse_json(R"({"big":{"text":"a string longer than eight bytes","n":[1,2,3]},"other":1})");
    // share takes the whole as well as the member, so the returned part can keep the whole's
    // storage alive once whole is destroyed at the end of the block.
    part = whole.share(whole["big"]);
  }
  // The whole document is gone; its arena lives on with the part.
  EXPECT_EQ(part["text"].as_string(), "a string longer than eight bytes");
  EXPECT_EQ(part["n"][2].as_u64(), 3u);
  Document copy = part;
  EXPECT_EQ(copy, part);
  // copy_of builds a document from the member's value alone, which writes back as the same text.
  Document deep = Document::copy_of(part["n"]);
  EXPECT_EQ(encode_json_value(deep).value(), "[1,2,3]");
}

TEST(Document, BuiltObjectsAreInByteOrderWithKindsBySign) {
  // Keys given out of order are sorted by byte when built; the lead byte 0xC3 is above every ASCII
  // byte, so that key comes last, and 2.0 keeps its .0 as a float.
  Document built = object({{"b", -1}, {"a", 2u}, {"\xC3\xA9", 2.0}, {"c", array({nullptr, true, "x"})}});
  EXPECT_EQ(encode_json_value(built).value(), R"({"a":2,"b":-1,"c":[null,true,"x"],"é":2.0})");
  EXPECT_EQ(kind_of(built["a"]), Kind::Unsigned);
  EXPECT_EQ(kind_of(built["b"]), Kind::Negative);
  EXPECT_EQ(kind_of(built["é"]), Kind::Float);
  // Equality with the parsed text ignores member order.
  EXPECT_EQ(built, parse_json(R"({"c":[null,true,"x"],"b":-1,"a":2,"é":2.0})"));
  // Absent members and elements read as null; find() tells absent from null.
  EXPECT_TRUE(built["zz"].is_null());
  EXPECT_TRUE(built["c"][7].is_null());
  EXPECT_EQ(built.find("zz"), nullptr);
  EXPECT_NE(parse_json(R"({"k":null})").find("k"), nullptr);
}

TEST(Document, EditsByPointerRebuildTheDocument) {
  Document d = parse_json(R"({"a":{"b":[1,2,3]},"c":"x"})");
  Document before = d;
  // Paths are JSON Pointers: "-" appends after the last element, so /a/b/- grows the array to four
  // elements.
  EXPECT_TRUE(d.set("/a/b/1", "two"));
  EXPECT_TRUE(d.set("/a/b/-", 4));
  EXPECT_TRUE(d.set("/a/new", object({{"k", nullptr}})));
  EXPECT_TRUE(d.erase("/c"));
  EXPECT_EQ(encode_json_value(d).value(), R"({"a":{"b":[1,"two",3,4],"new":{"k":null}}})");
  // A copy taken before the edits is unchanged.
  EXPECT_EQ(encode_json_value(before).value(), R"({"a":{"b":[1,2,3]},"c":"x"})");
  // An absent intermediate key fails rather than being created, and index 9 of a four-element
  // array is refused rather than padded.
  EXPECT_FALSE(d.set("/missing/x", 1));
  EXPECT_FALSE(d.set("/a/b/9", 1));
  EXPECT_FALSE(d.erase("/a/zz"));
  EXPECT_TRUE(d.set("/a~1b", 1));  // "~1" is a slash in the key
  EXPECT_EQ(d["a/b"].as_u64(), 1u);
}

TEST(DocumentDeathTest, BuildingAKeyTwiceIsABrokenInvariant) {
  // A duplicate key aborts with that message instead of returning a document, hence the death
  // test.
  EXPECT_DEATH(object({{"a", 1}, {"a", 2}}), "the same key twice");
}

// The key comes before the command in invalid_args_text but after it in missing_key_reason and
// bytes_payload_reason.
TEST(ArgumentTexts, FrameworkFormat) {
  EXPECT_EQ(invalid_args_text("json", "save_chart_file", missing_key_reason("save_chart_file", "json")),
            "invalid args `json` for command `save_chart_file`: command save_chart_file missing required key json");
  EXPECT_EQ(
      invalid_args_text("input", "spatial_project_create", bytes_payload_reason("spatial_project_create", "input")),
      "invalid args `input` for command `spatial_project_create`: command spatial_project_create expected a "
      "value for key input but the IPC call used a bytes payload");
  // The reason names only the kind of the value received, never its content.
  EXPECT_EQ(invalid_type_reason(parse_json("\"hunter2\""), "an unsigned integer"),
            "invalid type: string, expected an unsigned integer");
}

}  // namespace
}  // namespace vl::json
