// Record descriptors: the member kinds and write forms beyond plain declaration order, on small
// records made for the purpose (the spatial and connector records are tested with their modules).
#include "vl/json/record.hpp"

#include "vl/json/reader.hpp"
#include "vl/test/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace demo {

enum class Light : std::uint8_t { red, amber, green };
constexpr auto json_enum(const Light*) { return vl::json::enumeration<Light>("Light", {"red", "amber", "green"}); }

struct Inner {
  vl::json::RequiredNullable<std::uint64_t> z;
  std::optional<std::string> a;
  friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto json_record(const Inner*) {
  return vl::json::describe<Inner>("Inner", vl::json::field("z", &Inner::z), vl::json::field("a", &Inner::a))
      .written_as({vl::json::KeyOrder::Ascending, vl::json::AbsentOptional::Omitted});
}

// Fields out of key order on purpose, one of each kind the connector's records use.
struct Sample {
  std::uint64_t count = 0;
  vl::json::RequiredNullable<std::string> label;
  Light light = Light::red;
  std::optional<bool> flag;
  std::optional<Inner> inner;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto sample_fields() {
  return vl::json::describe<Sample>("Sample", vl::json::field("count", &Sample::count),
                                    vl::json::field("label", &Sample::label), vl::json::field("Light", &Sample::light),
                                    vl::json::field("flag", &Sample::flag), vl::json::field("inner", &Sample::inner));
}
constexpr auto json_record(const Sample*) {
  return sample_fields().written_as({vl::json::KeyOrder::Ascending, vl::json::AbsentOptional::Omitted});
}

// The same record written the default way: declaration order, absent optionals as null.
struct Declared : Sample {};
constexpr auto json_record(const Declared*) {
  return vl::json::describe<Declared>(
      "Declared", vl::json::field("count", &Declared::count), vl::json::field("label", &Declared::label),
      vl::json::field("Light", &Declared::light), vl::json::field("flag", &Declared::flag),
      vl::json::field("inner", &Declared::inner));
}

}  // namespace demo

namespace vl::json {
namespace {

using demo::Light;
using demo::Sample;

using vl::test::parse_json;

std::string written(const auto& record) {
  std::string out;
  EXPECT_TRUE(write_record(out, record));
  return out;
}

TEST(RecordDescriptors, UnsignedIntegersAreIntegerTextsOfTheirRange) {
  struct Case {
    const char* count;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits reads as a float
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"Light":"red","label":null,"count":)") + c.count + "}";
    auto r = read_record<Sample>(parse_json(text));
    if (c.value) {
      ASSERT_TRUE(r) << c.count << ": " << r.error();
      EXPECT_EQ(r->count, *c.value);
    } else {
      EXPECT_FALSE(r) << c.count;
    }
  }
  EXPECT_EQ(read_record<Sample>(parse_json(R"({"Light":"red","label":null,"count":-1})")).error(),
            "invalid value: negative integer, expected u64");
  EXPECT_EQ(read_record<Sample>(parse_json(R"({"Light":"red","label":null,"count":1.0})")).error(),
            "invalid type: floating-point number, expected u64");
}

TEST(RecordDescriptors, PresenceKindsReadAndWrite) {
  struct Case {
    const char* text;
    const char* error;   // empty: accepted
    const char* writes;  // what the accepted record writes back
  };
  const Case cases[] = {
      // A required-nullable key must be there; null and a value both read, and null is written.
      {R"({"count":1,"Light":"red"})", "missing field `label`", ""},
      {R"({"count":1,"Light":"red","label":null})", "", R"({"Light":"red","count":1,"label":null})"},
      {R"({"count":1,"Light":"red","label":"x"})", "", R"({"Light":"red","count":1,"label":"x"})"},
      {R"({"count":1,"Light":"red","label":2})", "invalid type: unsigned integer, expected a string", ""},
      // An optional key may be absent or null; either way it is left out when written.
      {R"({"count":1,"Light":"red","label":null,"flag":null})", "", R"({"Light":"red","count":1,"label":null})"},
      {R"({"count":1,"Light":"red","label":null,"flag":false})", "",
       R"({"Light":"red","count":1,"flag":false,"label":null})"},
      // A nested record writes in its own form.
      {R"({"count":1,"Light":"red","label":null,"inner":{"z":null}})", "",
       R"({"Light":"red","count":1,"inner":{"z":null},"label":null})"},
      {R"({"count":1,"Light":"red","label":null,"inner":{"a":"b","z":7}})", "",
       R"({"Light":"red","count":1,"inner":{"a":"b","z":7},"label":null})"},
      {R"({"count":1,"Light":"red","label":null,"inner":{"a":"b"}})", "missing field `z`", ""},
      // Array form: every field in declaration order, nulls where the kinds allow them.
      {R"([1,null,"green",null,null])", "", R"({"Light":"green","count":1,"label":null})"},
      {R"([1,"x",{"amber":null},true,[null,null]])", "",
       R"({"Light":"amber","count":1,"flag":true,"inner":{"z":null},"label":"x"})"},
      {R"([1,"x","red",null])", "invalid length 4, expected struct Sample with 5 elements", ""},
      {R"([1,"x","red",null,null,null])", "invalid length 6, expected fewer elements in array", ""},
      {R"([null,"x","red",null,null])", "invalid type: null, expected u64", ""},
  };
  for (const auto& c : cases) {
    auto r = read_record<Sample>(parse_json(c.text));
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(written(*r), c.writes) << c.text;
      // What is written reads back to the same record.
      auto again = read_record<Sample>(parse_json(written(*r)));
      ASSERT_TRUE(again) << c.text;
      EXPECT_EQ(*again, *r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(RecordDescriptors, DefaultFormKeepsDeclarationOrderAndWritesAbsentAsNull) {
  demo::Declared d;
  d.count = 3;
  d.light = Light::green;
  EXPECT_EQ(written(d), R"({"count":3,"label":null,"Light":"green","flag":null,"inner":null})");
  Sample s;
  s.count = 3;
  s.light = Light::green;
  // Ascending byte order puts the upper-case key first.
  EXPECT_EQ(written(s), R"({"Light":"green","count":3,"label":null})");
}

TEST(RecordDescriptors, EnumerationsReadFromTheirTextOrAOneKeyObjectWithNull) {
  struct Case {
    const char* light;
    std::optional<Light> value;
  };
  const Case cases[] = {
      {R"("red")", Light::red},
      {R"("amber")", Light::amber},
      {R"("green")", Light::green},
      {R"({"green":null})", Light::green},
      {R"({"green":1})", std::nullopt},
      {R"({"green":{}})", std::nullopt},
      {R"({"blue":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"red":null,"green":null})", std::nullopt},
      {R"("Red")", std::nullopt},
      {R"("red ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"(0)", std::nullopt},
      {R"(["red"])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_enum<Light>(parse_json(c.light));
    if (c.value) {
      ASSERT_TRUE(r) << c.light << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.light;
    } else {
      EXPECT_FALSE(r) << c.light;
    }
  }
  // The description names the texts allowed, never the one read.
  EXPECT_EQ(read_enum<Light>(parse_json(R"("secret")")).error(),
            "unknown variant, expected one of `red`, `amber`, `green`");
  EXPECT_EQ(wire_name(Light::amber), "amber");
  EXPECT_EQ(wire_name(static_cast<Light>(7)), "");
}

TEST(RecordDescriptors, OptionalKeysListsTheOptionalMembersInDeclarationOrder) {
  constexpr auto keys = optional_keys<Sample>();
  static_assert(keys.size() == 2);
  EXPECT_EQ(keys[0], "flag");
  EXPECT_EQ(keys[1], "inner");
  static_assert(optional_keys<demo::Inner>().size() == 1);
}

}  // namespace
}  // namespace vl::json
