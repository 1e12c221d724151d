/*
 * Tests the canonical JSON writer and digest. The digest ignores member order and white space but
 * keeps integers apart from floating numbers, and it refuses forbidden keys at any depth and
 * non-finite numbers with VALIDATION. It must match whether it is hashed from text the reader kept
 * or written afresh from a copy. A recursive visitor hands every non-empty container to one check
 * that compares the two paths, and a seeded random builder sends canonical, compact and pretty
 * texts through that same check. Smaller tests pin the inclusive size limit, SHA-256 hex output,
 * decimal-place counting and the fixed error texts.
 */
#include "vl/spatial/canonical.hpp"

#include "vl/json/reader.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/revision.hpp"
#include "vl/test/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vl::spatial {
namespace {

using vl::test::parse_json;

TEST(CanonicalDigest, IndependentOfMemberOrderAndWhiteSpaceButNotOfNumberKind) {
  // 1.0 and 10e-1 read as the same floating value, so both texts give one digest once members are
  // sorted and white space dropped; below, the integer 1 in the same place gives another digest,
  // so number kind is part of the canonical form.
  auto a = canonical_json_digest(parse_json(R"({"b":1,"a":[1.0,"x"]})"));
  auto b = canonical_json_digest(parse_json(" {\n\"a\" : [ 10e-1 , \"x\" ] ,\t\"b\" : 1 } "));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "4968a479071bd6847021e3afc53fe2860ae25d748fcd5ba01c50e2085b7aa868");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(canonical_json_digest(parse_json(R"({"b":1,"a":[1,"x"]})")).value(),
            "a88dede55f330dbae7d6c99cb78c43213f114625ed11c8fd0b769d117c06bb50");
}

TEST(CanonicalDigest, ForbiddenKeysAtAnyDepthButNotAsValues) {
  // Each forbidden name sits as a key inside an object inside an array, to show the check
  // recurses; as_value puts the same word in a string element, which must still be accepted.
  for (const char* key : {"__proto__", "constructor", "prototype"}) {
    std::string nested = std::string(R"({"a":[1,{"b":{")") + key + R"(":0}}]})";
    json::Document v = parse_json(nested);
    EXPECT_EQ(reject_forbidden_keys(v).error(), VALIDATION) << key;
    EXPECT_EQ(canonical_json_digest(v).error(), VALIDATION) << key;
    EXPECT_TRUE(canonical_json_bytes(v).has_value());  // the bytes alone do not apply the rule
    std::string as_value = std::string(R"({"a":[")") + key + R"("]})";
    EXPECT_TRUE(canonical_json_digest(parse_json(as_value)).has_value()) << key;
  }
  // Matching is exact and case-sensitive: a changed case, a missing trailing underscore pair or an
  // extra letter are all accepted.
  EXPECT_TRUE(reject_forbidden_keys(parse_json(R"({"Constructor":1,"__proto":2,"prototypes":3})")).has_value());
}

TEST(CanonicalDigest, NonFiniteIsValidation) {
  // The infinity is inside an array, not at the top, so the refusal must come from the recursive
  // writer.
  json::Document v = json::array({1, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(canonical_json_bytes(v).error(), VALIDATION);
  EXPECT_EQ(canonical_json_digest(v).error(), VALIDATION);
  // On failure write_canonical_json answers no value and leaves the caller's string as it was, so
  // no partial output is left behind.
  std::string out = "keep";
  EXPECT_FALSE(write_canonical_json(v, out).has_value());
  EXPECT_EQ(out, "keep");
  // NaN is refused by encode_json_value as well, not only by the canonical writer.
  EXPECT_EQ(encode_json_value(json::Document(std::numeric_limits<double>::quiet_NaN())).error(), VALIDATION);
}

// ---- the digest of a value read from text already canonical hashes that text ----

// Every object and array keeps its text when it is canonical, whatever its length.
constexpr json::ReadOptions KEEP_ALL{.canonical_text_min_bytes = 0};

// Post-order walk: a nested value is visited before the value holding it, the root last, and any
// value whose empty() is true, such as {}, is skipped.
void each_container(const json::Value& v, const std::function<void(const json::Value&)>& visit) {
  if (v.is_array()) {
    for (const json::Value& item : v.items()) each_container(item, visit);
  } else if (v.is_object()) {
    for (const json::Member& m : v.members()) each_container(m.value(), visit);
  }
  if (!v.empty()) visit(v);
}

// Reads `text` keeping canonical texts and compares, for the whole and every part, the digest
// through the kept text with the digest of a copy (which has none, so it is written): equal, or
// VALIDATION both. Answers how many parts were hashed from their kept text.
int expect_both_paths_agree(std::string_view text) {
  // KEEP_ALL sets the threshold to zero, so even short canonical containers keep their text.
  auto read = json::read_json(text, KEEP_ALL);
  EXPECT_TRUE(read) << text;
  if (!read) return 0;
  int from_text = 0;
  each_container(*read, [&](const json::Value& part) {
    // copy_of gives a document with no kept text, so its digest always goes through the writer;
    // the next check guards that premise.
    json::Document copy = json::Document::copy_of(part);
    EXPECT_FALSE(json::canonical_text(copy));
    // A part counts only when canonical_text with ForbiddenKeys::Refuse answers a text, so the
    // total shows how often the kept-text path was really open.
    if (json::canonical_text(part, json::ForbiddenKeys::Refuse)) ++from_text;
    auto kept = canonical_json_digest(part);
    auto written = canonical_json_digest(copy);
    // The paths must agree on success, and when both fail, on the error code too.
    EXPECT_EQ(kept.has_value(), written.has_value()) << text;
    if (kept && written) {
      EXPECT_EQ(*kept, *written) << text;
    } else if (!kept && !written) {
      EXPECT_EQ(kept.error(), written.error()) << text;
    }
  });
  return from_text;
}

TEST(CanonicalDigest, TheKeptTextGivesTheDigestTheWriterGives) {
  // The texts mix integers with floats, exponents, large unsigned integers, escapes of control
  // characters, and non-ASCII keys and values.
  const char* texts[] = {
      R"({"a":[1,1.0,-2.5,0.000001,1.5e-7,1e+21,1000000000000000.0],"b":{"c":"x"},"d":[]})",
      "{\"\xF0\x9F\x98\x80\":[\"\\u001f\\\\\\\"\\n\"],\"\xEF\xBF\xBD\":{\"\xC3\xA9\":\"/\x7f\"}}",
      R"([{"x":0.1,"y":0.30000000000000004},{"x":1e-7,"y":18446744073709551615}])",
      // Not canonical as written, with canonical parts inside.
      R"({"b":[1,2],"a":{"y":[3],"x":1.50}})",
      R"([ {"x":1}, [1e2], ["\/"], {"k":-0} ])",
      // A forbidden key refuses the digest by either path, at any depth.
      R"({"a":[1,{"b":{"__proto__":0}}],"c":[2]})",
      R"([{"constructor":1},{"prototype":[]}])",
  };
  int from_text = 0;
  for (const char* text : texts) from_text += expect_both_paths_agree(text);
  // This is a floor summed over all texts: if kept text were never used, the digests would still
  // match and only this check would fail.
  EXPECT_GE(from_text, 12);  // the kept texts were used, not only the writer

  // The text is kept even though it holds a forbidden key, so the digest must still check keys
  // rather than hash the kept text as it stands.
  auto forbidden = json::read_json(R"({"a":{"__proto__":0}})", KEEP_ALL);
  ASSERT_TRUE(forbidden);
  EXPECT_TRUE(json::canonical_text(*forbidden));
  EXPECT_EQ(canonical_json_digest(*forbidden).error(), VALIDATION);
}

// Random values, written canonical, compact and pretty, read back and digested by both paths.
TEST(CanonicalDigest, RandomValuesInEveryFormDigestTheSameByBothPaths) {
  // The fixed seed makes each run draw the same values. pick(n) draws uniformly from 0 to n-1, so
  // n must be at least 1.
  std::mt19937_64 rng(0x5eed);
  auto pick = [&rng](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  static const char* keys[] = {
      "a",    "B",     "id",        "x",         "\xC3\xA9", "\xEE\x80\x80", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80",
      "k\"q", "tab\t", "__proto__", "prototypes"};
  static const char* strings[] = {"", "plain", "\x01\x1f", "quote\" and \\ slash /", "\xE2\x80\xA8", "\x7f"};
  std::function<void(json::Builder&, int)> value = [&](json::Builder& b, int depth) {
    // Past depth 4 only cases 0 to 4, all scalars, are drawn, which bounds the nesting.
    switch (depth > 4 ? pick(5) : pick(7)) {
      case 0: b.item(pick(2) == 0 ? json::Init(nullptr) : json::Init(pick(2) == 0)); break;
      // A right shift of 0 to 63 bits spreads magnitudes from full 64-bit values down to 0 or -1;
      // on a signed value the shift keeps the sign.
      case 1: b.signed_integer(static_cast<std::int64_t>(rng()) >> pick(64)); break;
      case 2: b.unsigned_integer(rng() >> pick(64)); break;
      case 3: {
        double d;
        if (pick(2) == 0) {
          // A coordinate-like decimal of a few digits.
          d = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / std::pow(10.0, pick(8));
        } else {
          // Random bit patterns reach subnormals, huge exponents and negative zero; infinities and
          // NaN are drawn again because the writer refuses them.
          do d = std::bit_cast<double>(rng());
          while (!std::isfinite(d));
        }
        b.floating(d);
        break;
      }
      case 4: b.string(strings[pick(std::size(strings))]); break;
      case 5: {
        b.begin_array();
        for (std::uint64_t i = pick(5); i > 0; --i) value(b, depth + 1);
        b.end_array();
        break;
      }
      default: {
        b.begin_object();
        std::vector<std::string> used;
        for (std::uint64_t i = pick(5); i > 0; --i) {
          // Seven times in eight the last two keys, "__proto__" and "prototypes", are left out of
          // the draw, so forbidden keys turn up only now and then.
          std::string k = keys[pick(std::size(keys) - (pick(8) == 0 ? 0 : 2))];
          // A repeated key is skipped rather than redrawn, so an object can end with fewer members
          // than drawn.
          if (std::find(used.begin(), used.end(), k) != used.end()) continue;
          used.push_back(k);
          b.key(k);
          value(b, depth + 1);
        }
        b.end_object();
      }
    }
  };
  int from_text = 0;
  for (int i = 0; i < 1500; ++i) {
    json::Builder b;
    value(b, 0);
    json::Document v = b.finish();
    // Each value goes through three writers, so the reader sees three texts of one value.
    for (auto text : {json::canonical_json_bytes(v), json::encode_json_value(v), json::pretty_json(v)}) {
      ASSERT_TRUE(text);
      from_text += expect_both_paths_agree(*text);
    }
    // Stops at the first failing value so one fault does not repeat 1500 times.
    if (HasFailure()) return;
  }
  EXPECT_GE(from_text, 1000);
}

TEST(CanonicalDigest, RevisionContentHashIsTheSameFromTheKeptText) {
  std::string snapshot = R"({"levels":[)";
  // The loop runs until the text is at least twice CANONICAL_TEXT_MIN_BYTES, so it is long enough
  // to keep its text when read for a digest; keys are already in sorted order and each z ends in
  // ".5", so the text is canonical.
  for (int i = 0; snapshot.size() < 2 * json::CANONICAL_TEXT_MIN_BYTES; ++i) {
    if (i != 0) snapshot += ',';
    snapshot += R"({"id":"level-)" + std::to_string(i) + R"(","z":)" + std::to_string(i) + ".5}";
  }
  snapshot += R"(],"schemaVersion":2})";
  // A stored snapshot read to be checked again keeps its text; one read for any other use does not.
  EXPECT_FALSE(json::canonical_text(parse_stored_json(snapshot).value()));
  SpatialRevisionEnvelope kept;
  kept.snapshot = parse_stored_json_for_digest(snapshot).value();
  // The kept text equals the input byte for byte, which confirms the input is canonical.
  ASSERT_EQ(json::canonical_text(kept.snapshot), snapshot);
  kept.ordered_command_ids = {"c1", "c2"};
  kept.parent_content_hash = std::string(64, 'a');
  kept.provenance_digest = std::string(64, 'b');
  kept.schema_version = 2;
  kept.verification_state = "DRAFT";
  // The copy differs from kept only in having no kept text, so any hash difference would come from
  // the path taken.
  SpatialRevisionEnvelope written = kept;
  written.snapshot = json::Document::copy_of(kept.snapshot);
  ASSERT_FALSE(json::canonical_text(written.snapshot));
  auto a = revision_content_hash(kept);
  auto b = revision_content_hash(written);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Through the kept text the digest is exactly the SHA-256 of the snapshot text.
  EXPECT_EQ(canonical_json_digest(kept.snapshot).value(), sha256_hex(std::string_view(snapshot)));

  // The padding makes the text long enough to be kept; the forbidden key must still make
  // revision_content_hash fail.
  kept.snapshot = parse_stored_json_for_digest(R"({"levels":[{"__proto__":1}],"pad":")" +
                                               std::string(json::CANONICAL_TEXT_MIN_BYTES, 'p') + R"("})")
                      .value();
  ASSERT_TRUE(json::canonical_text(kept.snapshot));
  EXPECT_EQ(revision_content_hash(kept).error(), VALIDATION);
}

TEST(SizeLimit, BoundaryIsInclusive) {
  json::Document v = parse_json(R"({"k":[1,2.5,"\u00e9"]})");
  std::size_t n = encode_json_value(v).value().size();
  EXPECT_EQ(n, std::string(R"({"k":[1,2.5,"é"]})").size());
  // A limit equal to the size passes and one byte less fails.
  EXPECT_TRUE(check_json_size(v, n).has_value());
  EXPECT_EQ(check_json_size(v, n - 1).error(), VALIDATION);
}

TEST(Sha256Hex, KnownAnswers) {
  // Output is lowercase hex, 64 characters.
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DecimalPlaces, AsTheValidatorsCountThem) {
  EXPECT_TRUE(within_decimal_places(parse_json("1.123456"), 6));
  EXPECT_FALSE(within_decimal_places(parse_json("1.1234567"), 6));
  EXPECT_TRUE(within_decimal_places(parse_json("0.123456789"), 9));
  // An integer too large for 64-bit signed still counts as zero decimal places.
  EXPECT_TRUE(within_decimal_places(parse_json("12345678901234567890"), 0));
  // 1e-7 counts as seven places even though it is written without a decimal point.
  EXPECT_FALSE(within_decimal_places(parse_json("1e-7"), 6));
  // Strings and null are never within a limit, whatever it is.
  EXPECT_FALSE(within_decimal_places(parse_json("\"1\""), 6));
  EXPECT_FALSE(within_decimal_places(parse_json("null"), 6));
}

TEST(ErrorTexts, FixedPerCode) {
  // Each code has a fixed name and a fixed message that do not depend on the request.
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
