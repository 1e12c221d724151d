#include "vl/spatial/canonical.hpp"

#include "vl/json/reader.hpp"
#include "vl/test/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vl::spatial {
namespace {

using vl::test::parse_json;

TEST(CanonicalDigest, IndependentOfMemberOrderAndWhiteSpaceButNotOfNumberKind) {
  auto a = canonical_json_digest(parse_json(R"({"b":1,"a":[1.0,"x"]})"));
  auto b = canonical_json_digest(parse_json(" {\n\"a\" : [ 10e-1 , \"x\" ] ,\t\"b\" : 1 } "));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "4968a479071bd6847021e3afc53fe2860ae25d748fcd5ba01c50e2085b7aa868");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(canonical_json_digest(parse_json(R"({"b":1,"a":[1,"x"]})")).value(),
            "a88dede55f330dbae7d6c99cb78c43213f114625ed11c8fd0b769d117c06bb50");
}

TEST(CanonicalDigest, ForbiddenKeysAtAnyDepthButNotAsValues) {
  for (const char* key : {"__proto__", "constructor", "prototype"}) {
    std::string nested = std::string(R"({"a":[1,{"b":{")") + key + R"(":0}}]})";
    json::Document v = parse_json(nested);
    EXPECT_EQ(reject_forbidden_keys(v).error(), VALIDATION) << key;
    EXPECT_EQ(canonical_json_digest(v).error(), VALIDATION) << key;
    EXPECT_TRUE(canonical_json_bytes(v).has_value());  // the bytes alone do not apply the rule
    std::string as_value = std::string(R"({"a":[")") + key + R"("]})";
    EXPECT_TRUE(canonical_json_digest(parse_json(as_value)).has_value()) << key;
  }
  EXPECT_TRUE(reject_forbidden_keys(parse_json(R"({"Constructor":1,"__proto":2,"prototypes":3})")).has_value());
}

TEST(CanonicalDigest, NonFiniteIsValidation) {
  json::Document v = json::array({1, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(canonical_json_bytes(v).error(), VALIDATION);
  EXPECT_EQ(canonical_json_digest(v).error(), VALIDATION);
  std::string out = "keep";
  EXPECT_FALSE(write_canonical_json(v, out).has_value());
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(encode_json_value(json::Document(std::numeric_limits<double>::quiet_NaN())).error(), VALIDATION);
}

TEST(SizeLimit, BoundaryIsInclusive) {
  json::Document v = parse_json(R"({"k":[1,2.5,"\u00e9"]})");
  std::size_t n = encode_json_value(v).value().size();
  EXPECT_EQ(n, std::string(R"({"k":[1,2.5,"é"]})").size());
  EXPECT_TRUE(check_json_size(v, n).has_value());
  EXPECT_EQ(check_json_size(v, n - 1).error(), VALIDATION);
}

TEST(Sha256Hex, KnownAnswers) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DecimalPlaces, AsTheValidatorsCountThem) {
  EXPECT_TRUE(within_decimal_places(parse_json("1.123456"), 6));
  EXPECT_FALSE(within_decimal_places(parse_json("1.1234567"), 6));
  EXPECT_TRUE(within_decimal_places(parse_json("0.123456789"), 9));
  EXPECT_TRUE(within_decimal_places(parse_json("12345678901234567890"), 0));
  EXPECT_FALSE(within_decimal_places(parse_json("1e-7"), 6));
  EXPECT_FALSE(within_decimal_places(parse_json("\"1\""), 6));
  EXPECT_FALSE(within_decimal_places(parse_json("null"), 6));
}

TEST(ErrorTexts, FixedPerCode) {
  EXPECT_EQ(LOCKED.code_name(), "LOCKED");
  EXPECT_EQ(LOCKED.message(), "spatial repository is locked");
  EXPECT_EQ(CONFLICT.message(), "spatial repository conflict");
  EXPECT_EQ(VALIDATION.message(), "spatial repository request is invalid");
  EXPECT_EQ(INTEGRITY.message(), "spatial repository integrity check failed");
  EXPECT_EQ(RECOVERY_FAILED.code_name(), "RECOVERY_FAILED");
  EXPECT_EQ(RECOVERY_FAILED.message(), "spatial repository recovery failed");
}

}  // namespace
}  // namespace vl::spatial
