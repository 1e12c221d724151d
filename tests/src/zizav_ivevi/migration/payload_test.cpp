// The parsers of the older version's stored values: each key's table, the JSON reading with its
// number rewrite, the room-use vocabulary and the small checks the migration shares.
#include "payload_cases.hpp"
#include "vl/test/migration/inventory.hpp"

#include "vl/migration/catalogue.hpp"
#include "vl/migration/payload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

namespace mig = vl::migration;
using vl::json::Document;
using vl::json::Kind;
using vl::json::Value;
using vl::migration::testing::parse;

TEST(LegacyPayload, EveryKeysTable) {
  for (const auto& c : vl::migration::testing::payload_cases()) {
    SCOPED_TRACE(c.name);
    auto payload = mig::parse_legacy_payload(c.text, c.key);
    ASSERT_EQ(payload.has_value(), c.payload.has_value()) << c.text;
    if (payload) {
      EXPECT_EQ(*payload, *c.payload) << "got " << *payload;
    }
  }
}

// A missing text gives nothing even for a real key. So does a key from another storage kind, such
// as the IndexedDB captures key. Keys are matched exactly: a trailing space, upper case or an
// empty key all give nothing.
TEST(LegacyPayload, NoTextAndKeysOutsideTheWebStorageCatalogueGiveNothing) {
  EXPECT_FALSE(mig::parse_legacy_payload(std::nullopt, mig::PLAN_KEY));
  EXPECT_FALSE(mig::parse_legacy_payload("[]", mig::INDEXED_DB_CAPTURES_KEY));
  EXPECT_FALSE(mig::parse_legacy_payload("[]", "vl-vastu-plan "));
  EXPECT_FALSE(mig::parse_legacy_payload("[]", "VL-VASTU-PLAN"));
  EXPECT_FALSE(mig::parse_legacy_payload("[]", ""));
  // Every web-storage key has its parser: each accepts some value.
  for (const auto& source : mig::LEGACY_SOURCES) {
    // Sources of other storage kinds are skipped here; the captures key above shows that
    // parse_legacy_payload gives nothing for such a key.
    if (source.storage_kind != mig::LOCAL_STORAGE) continue;
    bool accepted = false;
    for (const auto& c : vl::migration::testing::payload_cases()) {
      // A key passes once any one of its table cases parses. Adding a web-storage source to
      // LEGACY_SOURCES therefore also needs at least one accepted case in payload_cases, or this
      // check fails for that key.
      if (c.key == source.key && mig::parse_legacy_payload(c.text, c.key)) accepted = true;
    }
    EXPECT_TRUE(accepted) << source.key;
  }
}

// Number kinds after the rewrite: the integral floats the older version wrote become integers,
// within the ranges of the integer kinds; every other number keeps its floating form.
TEST(LegacyJson, NumberRewrite) {
  // The expected kind picks which of u, i or d is compared; the other two stay zero and are never
  // read.
  struct Case {
    const char* text;
    Kind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };
  constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
  constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
  // Worked edges: "-0.0" and "-0" lose their sign and become unsigned 0. "4503599627370497.0" is
  // 2^52+1, still exact as a double, so it becomes that integer. "1.8446744073709552e19" is the
  // double 2^64 and clamps to U64_MAX, while 2^65 stays a float. "-9223372036854775808.0" is
  // exactly -2^63 and becomes I64_MIN.
  const Case cases[] = {
      {"1.0", Kind::Unsigned, 1},
      {"1e2", Kind::Unsigned, 100},
      {"0.0", Kind::Unsigned, 0},
      {"-0.0", Kind::Unsigned, 0},
      {"-0", Kind::Unsigned, 0},
      {"0e7", Kind::Unsigned, 0},
      {"4503599627370497.0", Kind::Unsigned, 4503599627370497ull},
      {"18446744073709551615", Kind::Unsigned, U64_MAX},
      {"18446744073709551616", Kind::Unsigned, U64_MAX},  // 2^64 is kept as the largest unsigned integer
      {"1.8446744073709552e19", Kind::Unsigned, U64_MAX},
      {"3.6893488147419103e19", Kind::Float, 0, 0, 3.6893488147419103e19},  // 2^65
      {"-3.0", Kind::Negative, 0, -3},
      {"-1.5e3", Kind::Negative, 0, -1500},
      {"-9223372036854775808.0", Kind::Negative, 0, I64_MIN},
      {"-9223372036854777856", Kind::Float, 0, 0, -9223372036854777856.0},  // just below -2^63
      {"2.5", Kind::Float, 0, 0, 2.5},
      {"-0.5", Kind::Float, 0, 0, -0.5},
      {"1e300", Kind::Float, 0, 0, 1e300},
      {"5e-324", Kind::Float, 0, 0, 5e-324},
      {"7", Kind::Unsigned, 7},
      {"-7", Kind::Negative, 0, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same number alone, and deep inside arrays and objects.
    for (const std::string& text : {std::string(c.text), "[{\"a\":[0.5,{\"b\":" + std::string(c.text) + "}]}]"}) {
      auto doc = mig::parse_legacy_json(text);
      ASSERT_TRUE(doc) << text;
      // The first byte picks the path: none of the bare case texts starts with '[', so only the
      // nested form is walked.
      const Value& v = text.front() == '[' ? (*doc)[0]["a"][1]["b"] : *doc;
      // The kind is asserted before any accessor, so as_u64, as_i64 or as_double is read only for
      // the kind it matches.
      ASSERT_EQ(v.kind(), c.kind);
      if (c.kind == Kind::Unsigned) {
        EXPECT_EQ(v.as_u64(), c.u);
      }
      if (c.kind == Kind::Negative) {
        EXPECT_EQ(v.as_i64(), c.i);
      }
      if (c.kind == Kind::Float) {
        EXPECT_EQ(v.as_double(), c.d);
      }
      if (text.front() == '[') {
        EXPECT_TRUE((*doc)[0]["a"][0].is_float());
      }
    }
  }
}

// The depth limit is 128 levels: 128 nested arrays pass and 129 fail. An enclosing object counts
// as a level, so 127 arrays inside one object pass and 128 fail.
TEST(LegacyJson, ReadingRules) {
  // nested(n) gives n opening then n closing brackets, e.g. nested(2) is "[[]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(128), true},
      {nested(129), false},
      {"{\"a\":" + nested(127) + "}", true},
      {"{\"a\":" + nested(128) + "}", false},
      {" \t\r\n[1] \t\r\n", true},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[1] [2]", false},
      {"[1]x", false},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF[1]", false},    // a byte order mark
      {"{\"a\":1,\"a\":1}", false},  // a repeated key
      {"[1e400]", false},            // beyond the largest double
      {"[\"\\ud800\"]", false},      // an unpaired surrogate escape
      {"[NaN]", false},
      {"'a'", false},
  };
  for (const Case& c : cases) {
    // Only acceptance is compared; the echoed text is cut to 40 bytes because the nesting cases
    // run to hundreds of brackets.
    EXPECT_EQ(mig::parse_legacy_json(c.text).has_value(), c.accepted) << c.text.substr(0, 40);
  }
  // A refusal carries the VALIDATION code, shown here with a trailing comma.
  EXPECT_EQ(mig::parse_legacy_json("[1,]").error(), vl::spatial::VALIDATION);
}

// This text holds no integral float: 1 and -4 are already integers and 2.5 is not integral. The
// legacy reader must therefore give the same document as the plain parse helper, so the rewrite
// touches nothing else.
TEST(LegacyJson, ValuesWithoutIntegralFloatsComeBackUnchanged) {
  const char* text = R"({"b":[1,2.5,"x",null,true,{"c":-4}],"a":"\u00e9"})";
  auto doc = mig::parse_legacy_json(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, parse(text));
}

TEST(RoomUseVocabulary, IsTheBuiltInListExactly) {
  const std::string_view text = mig::room_use_vocabulary();
  // The size and the digest together pin the list exactly; the counts and ends below make a
  // failure easier to place.
  EXPECT_EQ(text.size(), 6707u);
  // The whole list, byte for byte: an edited label of the same length would pass every other check.
  EXPECT_EQ(vl::migration::testing::sha256_hex(text),
            "f3d3ea550747fcd7b6995de8d9ac5df86070228e039e47ce5644f7b379845765");
  // 219 newlines and 219 labels mean that every label, the last included, ends in a newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 219);
  EXPECT_TRUE(text.starts_with("AC / cooling / heat-rejecting units\nAccounts / cash / finance\n"));
  EXPECT_TRUE(text.ends_with("Well / borewell / tube-well\nWorkers' quarters / labour rest\n"));
  // Every line is a label; nothing else is.
  std::size_t start = 0;
  std::size_t labels = 0;
  while (start < text.size()) {
    // Because the text ends with a newline, find never returns npos here while start is inside the
    // text, so end - start is always a real label length.
    const std::size_t end = text.find('\n', start);
    EXPECT_TRUE(mig::is_room_use_label(text.substr(start, end - start))) << text.substr(start, end - start);
    ++labels;
    start = end + 1;
  }
  EXPECT_EQ(labels, 219u);
  // These fail because matching is byte for byte. The list includes the empty text, case changes,
  // a space at either end, and labels written with a plain "a", a hyphen, or no trailing space
  // where the vocabulary form differs.
  for (std::string_view not_a_label :
       {"", "\n", "Kitchen\n", "kitchen", "KITCHEN", "Kitchen ", " Kitchen", "Brahmasthan (centre)", "Dining room ",
        "Veedhi śūla / road-hit: E (Indra/Sūrya) ", "Loading-unloading / dispatch bay",
        "AC / cooling / heat-rejecting units\nAccounts / cash / finance"}) {
    EXPECT_FALSE(mig::is_room_use_label(not_a_label)) << not_a_label;
  }
  // Accepted forms use the vocabulary's exact bytes, including the macron, the en dash, the
  // apostrophe and the em dash.
  for (std::string_view label : {"Kitchen", "Brahmasthān (centre)", "Veedhi śūla / road-hit: E (Indra/Sūrya)",
                                 "Loading–unloading / dispatch bay", "Mirrors (retail, to 'double' stock)",
                                 "Brahmasthān (CENTER) — plot", "Children's bedroom"}) {
    EXPECT_TRUE(mig::is_room_use_label(label)) << label;
  }
}

// The sixteen compass points and CENTER pass, as does one cardinal letter followed by a digit,
// from N1 and E4 to S8 and W8.
TEST(DoshaPlacement, DirectionKeys) {
  for (std::string_view key : {"N",   "E",   "S",   "W",   "NE",  "SE",     "SW", "NW", "NNE", "ENE", "ESE",
                               "SSE", "SSW", "WSW", "WNW", "NNW", "CENTER", "N1", "E4", "S8",  "W8"}) {
    EXPECT_TRUE(mig::is_direction_key(key)) << key;
  }
  // Lower case, spelled-out names, "CENTRE", digits 0 and 9, a digit after a two-letter point, a
  // digit first, non-compass pairs, a bare "C" and an inner space all fail.
  for (std::string_view key : {"", "n", "NORTH", "CENTRE", "N0", "N9", "NE1", "X1", "1N", "NN", "EN", "C", "S 1"}) {
    EXPECT_FALSE(mig::is_direction_key(key)) << key;
  }
}

TEST(DoshaPlacement, CheckRoomUseLabelOrderAndNormalisation) {
  mig::IdSet items;
  std::vector<mig::DoshaPlacement> out;
  ASSERT_TRUE(mig::check_room_use_label(items, out, "Kitchen", parse("\"\\u00a0ne \"")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].item, "Kitchen");
  EXPECT_EQ(out[0].dir_key, "NE");
  // A repeated item fails, and so does a bad direction after a good item; neither adds anything
  // to the output.
  EXPECT_FALSE(mig::check_room_use_label(items, out, "Kitchen", parse("\"S\"")));
  EXPECT_FALSE(mig::check_room_use_label(items, out, "Dining", parse("\"north\"")));
  EXPECT_EQ(out.size(), 1u);
  // Only ASCII letters are upper-cased: a dotless or accented letter stays and fails.
  EXPECT_FALSE(mig::check_room_use_label(items, out, "Store room", parse("\"\\u0131\"")));
  // A direction that is not a JSON string, here an array, fails.
  EXPECT_FALSE(mig::check_room_use_label(items, out, "Mirror", parse("[\"N\"]")));
  // An item longer than 160 characters fails before the vocabulary is consulted.
  EXPECT_FALSE(mig::check_room_use_label(items, out, std::string(161, 'a'), parse("\"N\"")));
}

// A string matches only if it starts with the exact, case-sensitive prefix "data:image/"; nothing
// after the slash is needed.
TEST(CaptureDataUrl, FindsTheFirstImageDataUrl) {
  struct Case {
    const char* payload;
    std::optional<std::string_view> url;
  };
  // An object is searched under dataUrl, imageData and image; dataUrl wins over capture, and image
  // "x" falls through to imageData. In an array the first element that yields a URL wins, one
  // level deep only: an inner array, or an object under an unknown key, is not searched.
  const Case cases[] = {
      {R"("data:image/png;x")", "data:image/png;x"},
      {R"("data:image/")", "data:image/"},
      {R"("data:image")", std::nullopt},
      {R"("Data:image/png")", std::nullopt},
      {R"(" data:image/png")", std::nullopt},
      {R"({"capture":"data:image/c","dataUrl":"data:image/a"})", "data:image/a"},
      {R"({"image":"x","imageData":"data:image/d"})", "data:image/d"},
      {R"({"other":"data:image/png"})", std::nullopt},
      {R"([{"key":"3d","dataUrl":"data:image/r","savedAt":1}])", "data:image/r"},
      {R"(["nope",{"image":5},"data:image/second",{"dataUrl":"data:image/third"}])", "data:image/second"},
      {R"([["data:image/nested"]])", std::nullopt},
      {R"([{"x":{"dataUrl":"data:image/deep"}}])", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mig::capture_data_url(parse(c.payload)), c.url) << c.payload;
  }
}

TEST(SharedChecks, KeySetsAndTextLists) {
  const Document ab = parse(R"({"a":1,"b":null})");
  // exact_key_object needs the key set to be exactly the given keys, in any order; a null value
  // still counts as present.
  EXPECT_TRUE(mig::exact_key_object(ab, {"a", "b"}));
  EXPECT_TRUE(mig::exact_key_object(ab, {"b", "a"}));
  EXPECT_FALSE(mig::exact_key_object(ab, {"a"}));
  EXPECT_FALSE(mig::exact_key_object(ab, {"a", "b", "c"}));
  EXPECT_FALSE(mig::exact_key_object(ab, {"a", "c"}));
  EXPECT_FALSE(mig::exact_key_object(parse("[1,2]"), {"a", "b"}));
  // On success it points at the very value passed in, not at a copy.
  EXPECT_EQ(*mig::exact_key_object(ab, {"a", "b"}), &static_cast<const Value&>(ab));

  // object_with_keys takes required then allowed keys. Every required key must be present, and
  // every present key must be in one of the two lists, so {"a"} with nothing optional fails on b.
  EXPECT_TRUE(mig::object_with_keys(ab, {"a"}, {"b", "c"}));
  EXPECT_TRUE(mig::object_with_keys(ab, {"a", "b"}, {}));
  EXPECT_FALSE(mig::object_with_keys(ab, {"a", "c"}, {"b"}));
  EXPECT_FALSE(mig::object_with_keys(ab, {"a"}, {}));
  EXPECT_FALSE(mig::object_with_keys(parse("null"), {}, {}));

  const std::vector<std::string> warnings = {"A", "B"};
  // json_texts_equal needs an array of strings matching the list in order and length; an empty
  // array matches an empty list, but null does not.
  EXPECT_TRUE(mig::json_texts_equal(parse(R"(["A","B"])"), warnings));
  EXPECT_FALSE(mig::json_texts_equal(parse(R"(["B","A"])"), warnings));
  EXPECT_FALSE(mig::json_texts_equal(parse(R"(["A"])"), warnings));
  EXPECT_FALSE(mig::json_texts_equal(parse(R"(["A","B","B"])"), warnings));
  EXPECT_FALSE(mig::json_texts_equal(parse(R"(["A",null])"), warnings));
  EXPECT_FALSE(mig::json_texts_equal(parse(R"({"0":"A","1":"B"})"), warnings));
  EXPECT_TRUE(mig::json_texts_equal(parse("[]"), std::vector<std::string>{}));
  EXPECT_FALSE(mig::json_texts_equal(parse("null"), std::vector<std::string>{}));
}

TEST(SharedChecks, PointsPolygonsAndIds) {
  // A point is an object with exactly x and y, in any order, both numbers, whether integer or
  // float.
  EXPECT_TRUE(mig::check_legacy_point(parse(R"({"x":1.5,"y":-2})")));
  EXPECT_TRUE(mig::check_legacy_point(parse(R"({"y":0,"x":-1e300})")));
  EXPECT_FALSE(mig::check_legacy_point(parse(R"({"x":1})")));
  EXPECT_FALSE(mig::check_legacy_point(parse(R"({"x":1,"y":2,"z":3})")));
  EXPECT_FALSE(mig::check_legacy_point(parse(R"({"x":null,"y":2})")));
  EXPECT_FALSE(mig::check_legacy_point(parse(R"([1,2])")));

  const Document line = parse(R"([{"x":0,"y":0},{"x":1,"y":1},{"x":2,"y":2}])");
  // Three points are the minimum. With the flag set, these three collinear points are refused.
  EXPECT_TRUE(mig::check_legacy_polygon(line, false));
  EXPECT_FALSE(mig::check_legacy_polygon(line, true));
  EXPECT_FALSE(mig::check_legacy_polygon(parse(R"([{"x":0,"y":0},{"x":1,"y":1}])"), false));
  EXPECT_FALSE(mig::check_legacy_polygon(parse(R"([{"x":0,"y":0},{"x":1,"y":1},{"x":2}])"), false));
  EXPECT_FALSE(mig::check_legacy_polygon(parse(R"({"0":{"x":0,"y":0}})"), false));

  // The set holds views into the records, which live as long as it does.
  const Document records = parse(R"([{"id":"a"},{"id":"A"},{"id":"a"},{"id":""},{"id":1},{"name":"b"}])");
  mig::IdSet ids;
  EXPECT_TRUE(mig::check_unique_id(records[0], ids));
  EXPECT_TRUE(mig::check_unique_id(records[1], ids));
  for (std::size_t i = 2; i < records.size(); ++i) EXPECT_FALSE(mig::check_unique_id(records[i], ids)) << i;
  EXPECT_EQ(ids.size(), 2u);
}

TEST(LegacyPayload, ManyRecordsAreCheckedWhole) {
  // A plan with thousands of rooms, walls and furniture: the last record's repeated id is found.
  Document plan = vl::migration::testing::valid_floor_plan();
  vl::json::Builder rooms;
  rooms.begin_array();
  // 20000 rooms, each with a unique id and a three-point polygon, so only the duplicate set below
  // can make the plan fail.
  const std::size_t n = 20000;
  for (std::size_t i = 0; i < n; ++i) {
    rooms.begin_object().key("id").string("room-" + std::to_string(i)).key("name").string("Room");
    rooms.key("polygon").value(parse(R"([{"x":0,"y":0},{"x":1,"y":0},{"x":0,"y":1}])")).end_object();
  }
  rooms.end_array();
  ASSERT_TRUE(plan.set("/rooms", rooms.finish()));
  EXPECT_TRUE(mig::parse_legacy_payload(vl::migration::testing::compact(plan), mig::FLOORPLAN_KEY));
  // The last room, /rooms/19999, takes the first room's id; the refusal shows the uniqueness check
  // walks the full list.
  ASSERT_TRUE(plan.set("/rooms/" + std::to_string(n - 1) + "/id", "room-0"));
  EXPECT_FALSE(mig::parse_legacy_payload(vl::migration::testing::compact(plan), mig::FLOORPLAN_KEY));
}

}  // namespace
