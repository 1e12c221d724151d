/*
 * Tests json_values_differ on parsed and in-memory values, the checked integer getters get_u64 and
 * get_i64, and the exact wording of the argument error texts.
 */
#include "vl/json/args.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vl::json {
namespace {

// Dereferences the reader's result without checking it, so every text given here must be one the
// reader accepts.
Value parse(std::string_view text) { return *read_json(text); }

TEST(Equality, NumbersAreEqualOnlyWithinOneKind) {
  struct Case {
    const char* a;
    const char* b;
    bool differ;
  };
  // Each case holds two texts and whether they must differ. Numbers of different kinds differ even
  // when numerically equal, object member order does not matter, and array order does.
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
  // Both argument orders are checked, so the expected answer must hold symmetrically.
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_differ(parse(c.a), parse(c.b)), c.differ) << c.a << " vs " << c.b;
    EXPECT_EQ(json_values_differ(parse(c.b), parse(c.a)), c.differ) << c.b << " vs " << c.a;
  }
}

TEST(Equality, InMemorySignedIntegersCountBySign) {
  // nlohmann builds a non-negative int as a signed integer; it must still equal the parsed kind.
  EXPECT_FALSE(json_values_differ(Value(5), parse("5")));
  EXPECT_TRUE(json_values_differ(Value(5), parse("5.0")));
  EXPECT_FALSE(json_values_differ(Value(-5), parse("-5")));
  Value nan = std::numeric_limits<double>::quiet_NaN();
  // NaN counts as differing from itself.
  EXPECT_TRUE(json_values_differ(nan, nan));
}

TEST(Equality, AbsentValues) {
  std::optional<Value> none;
  // Two absent values are equal, while an absent value differs even from a present null.
  EXPECT_FALSE(json_values_differ(none, none));
  EXPECT_TRUE(json_values_differ(none, std::optional<Value>(Value(nullptr))));
  EXPECT_TRUE(json_values_differ(std::optional<Value>(Value(1)), none));
  EXPECT_FALSE(json_values_differ(std::optional<Value>(Value(nullptr)), std::optional<Value>(Value(nullptr))));
}

TEST(CheckedIntegers, NeverTruncateOrWrap) {
  // get_u64 accepts only the Unsigned kind. It refuses negatives, floats with integral values and
  // numeric strings.
  EXPECT_EQ(get_u64(parse("18446744073709551615")), 18446744073709551615ULL);
  EXPECT_EQ(get_u64(parse("-1")), std::nullopt);
  EXPECT_EQ(get_u64(parse("2.0")), std::nullopt);
  EXPECT_EQ(get_u64(parse("2.5")), std::nullopt);
  EXPECT_EQ(get_u64(parse("\"2\"")), std::nullopt);
  EXPECT_EQ(get_u64(Value(7)), 7u);
  // get_i64 accepts exactly the signed 64-bit range and refuses 9223372036854775808, one past
  // INT64_MAX, along with any float.
  EXPECT_EQ(get_i64(parse("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(get_i64(parse("9223372036854775808")), std::nullopt);
  EXPECT_EQ(get_i64(parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(get_i64(parse("-1.0")), std::nullopt);
  EXPECT_EQ(get_i64(parse("1e3")), std::nullopt);
  EXPECT_EQ(get_i64(parse("null")), std::nullopt);
}

TEST(ArgumentTexts, FrameworkFormat) {
  // The full text is "invalid args `<key>` for command `<cmd>`: " followed by the reason.
  EXPECT_EQ(invalid_args_text("json", "save_chart_file", missing_key_reason("save_chart_file", "json")),
            "invalid args `json` for command `save_chart_file`: command save_chart_file missing required key json");
  EXPECT_EQ(invalid_args_text("input", "spatial_project_create", bytes_payload_reason("spatial_project_create", "input")),
            "invalid args `input` for command `spatial_project_create`: command spatial_project_create expected a "
            "value for key input but the IPC call used a bytes payload");
  EXPECT_EQ(invalid_type_reason(parse("\"hunter2\""), "an unsigned integer"),
            "invalid type: string, expected an unsigned integer");
}

}  // namespace
}  // namespace vl::json
