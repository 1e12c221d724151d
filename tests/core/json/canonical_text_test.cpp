// The reader keeps the text of an object or array that is already in the canonical form: it must
// never keep one the canonical writer would write differently, and must keep every one it would
// write the same.
#include "fuzz/generator.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vl::json {
namespace {

// Every container keeps its text when it can, whatever its length.
constexpr ReadOptions KEEP_ALL{.canonical_text_min_bytes = 0};

Document read_keeping(std::string_view text) {
  auto r = read_json(text, KEEP_ALL);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : Document();
}

// Calls `visit` for every non-empty object and array inside `v`, `v` included.
void each_container(const Value& v, const std::function<void(const Value&)>& visit) {
  if (v.is_array()) {
    for (const Value& item : v.items()) each_container(item, visit);
  } else if (v.is_object()) {
    for (const Member& m : v.members()) each_container(m.value(), visit);
  }
  if (!v.empty()) visit(v);
}

// Whatever a text is, what the reader kept anywhere in it is the canonical writer's text for that
// part, and the whole text is kept exactly when it is that text itself.
void expect_kept_texts_are_canonical(std::string_view text) {
  auto read = read_json(text, KEEP_ALL);
  if (!read) return;
  each_container(*read, [&](const Value& part) {
    auto kept = canonical_text(part);
    if (!kept) return;
    auto written = canonical_json_bytes(part);
    ASSERT_TRUE(written) << text;
    EXPECT_EQ(*kept, *written) << "in " << text;
  });
  if (read->empty()) return;
  auto written = canonical_json_bytes(*read);
  ASSERT_TRUE(written) << text;
  // White space around the value is no part of it.
  const auto first = text.find_first_not_of(" \t\n\r");
  const auto last = text.find_last_not_of(" \t\n\r");
  EXPECT_EQ(canonical_text(*read).has_value(), text.substr(first, last + 1 - first) == *written) << text;
}

TEST(CanonicalText, KeptExactlyWhenTheTextIsTheCanonicalForm) {
  struct Case {
    const char* text;
    bool canonical;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2.5,"x",true,null,{}],"c":[]})", true},
      {R"([0.000001,1.5e-7,1e+21,1.0,-2.5,1000000000000000.0,0.1,123456789012.125])", true},
      {R"([10000000000000000,18446744073709551615,-9223372036854775808,0])", true},  // integers
      {R"([100000000000000000000,1.7976931348623157e+308,5e-324,0.30000000000000004])", true},
      {"[\"\\u001f\\\\\\\"\\b\\t\\n\\f\\r\",\"\xC3\xA9\x7f/\"]", true},
      {"{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBF\xBD\":2}", true},  // UTF-16 order, not byte order
      {"{\"B\":1,\"a\":2,\"\xC3\xA9\":3}", true},
      // White space anywhere inside.
      {R"({"a": 1})", false},
      {R"([1, 2])", false},
      {R"([{ }])", false},
      {"[[\n]]", false},
      {R"({"a":1 })", false},
      // Member order.
      {R"({"b":1,"a":2})", false},
      {"{\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}", false},  // byte order, not UTF-16 order
      // Numbers the canonical writer writes otherwise.
      {"[1.50]", false},
      {"[1E2]", false},
      {"[1e2]", false},
      {"[0.0]", false},
      {"[-0]", false},
      {"[-0.0]", false},
      {"[1e-6]", false},
      {"[0.0000001]", false},
      {"[1.0e+21]", false},
      {"[1e+021]", false},
      {"[1e21]", false},
      {"[1.5E-7]", false},
      {"[10000000000000000.0]", false},
      {"[18446744073709551616]", false},
      {"[-9223372036854775809]", false},
      {"[0.1000000000000000055511151231257827]", false},
      {"[1e-400]", false},
      // Escapes the canonical writer does not write.
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u001F"])", false},
      {R"(["\u0008"])", false},
      {R"(["\u00e9"])", false},
      {R"(["\ud83d\ude00"])", false},
      {R"({"\u0061":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Document v = read_keeping(c.text);
    auto kept = canonical_text(v);
    EXPECT_EQ(kept.has_value(), c.canonical);
    if (kept) {
      EXPECT_EQ(*kept, c.text);
    }
    expect_kept_texts_are_canonical(c.text);
  }
}

TEST(CanonicalText, PartsKeepTheirOwnTextInsideAWholeThatIsNot) {
  Document v = read_keeping(R"({"z":[1,{"b":2}], "a":{"q":[0.5]},"m":{"y":1,"x":2}})");
  EXPECT_FALSE(canonical_text(v));
  EXPECT_EQ(canonical_text(v["z"]), R"([1,{"b":2}])");
  EXPECT_EQ(canonical_text(v["z"][1]), R"({"b":2})");
  EXPECT_EQ(canonical_text(v["a"]), R"({"q":[0.5]})");
  EXPECT_EQ(canonical_text(v["a"]["q"]), "[0.5]");
  EXPECT_FALSE(canonical_text(v["m"]));
  // Scalars and empty containers keep nothing; the writer's text of them is trivial.
  EXPECT_FALSE(canonical_text(v["z"][0]));
  EXPECT_FALSE(canonical_text(read_keeping("{}")));
  EXPECT_FALSE(canonical_text(read_keeping(R"("text")")));
}

TEST(CanonicalText, ForbiddenKeysAreReportedWhereverTheyAre) {
  Document v = read_keeping(R"({"a":{"b":[{"__proto__":1}]},"c":{"constructor":2},"d":[1]})");
  for (const char* path : {"", "a", "c"}) {
    const Value& part = *path != '\0' ? v[path] : static_cast<const Value&>(v);
    EXPECT_TRUE(canonical_text(part, ForbiddenKeys::Allow)) << path;
    EXPECT_FALSE(canonical_text(part, ForbiddenKeys::Refuse)) << path;
  }
  EXPECT_EQ(canonical_text(v["d"], ForbiddenKeys::Refuse), "[1]");
  // The same words as values, or as parts of longer keys, are allowed.
  EXPECT_TRUE(canonical_text(read_keeping(R"({"__proto":"prototype","constructors":1})"), ForbiddenKeys::Refuse));
}

TEST(CanonicalText, KeptOnlyWhenAskedFromTheLeastLengthAndOnlyByWhatWasRead) {
  // A canonical text of a few kilobytes: one array of many small objects.
  std::string text = "[";
  for (int i = 0; text.size() < 2 * CANONICAL_TEXT_MIN_BYTES; ++i) {
    if (i != 0) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"x":)" + std::to_string(i) + ".25}";
  }
  text += "]";
  // A read whose value is digested asks for kept texts; the read's own text is gone once it returns.
  ReadOptions digested;
  digested.canonical_text_min_bytes = CANONICAL_TEXT_MIN_BYTES;
  auto read = read_json(std::string(text), digested);
  ASSERT_TRUE(read);
  EXPECT_EQ(canonical_text(*read), text);
  EXPECT_FALSE(canonical_text((*read)[0])) << "shorter than the least length";

  // Any other read keeps none, however long and canonical its text.
  EXPECT_FALSE(canonical_text(read_json(text).value()));
  ReadOptions wiped = digested;
  wiped.wipe = true;
  EXPECT_EQ(canonical_text(read_json(text, wiped).value()), text);
  wiped.canonical_text_min_bytes = ReadOptions{}.canonical_text_min_bytes;
  EXPECT_FALSE(canonical_text(read_json(text, wiped).value()));

  // A part shared keeps it; a copy, a built value and an edited document do not.
  Document all = read_keeping(text);
  EXPECT_EQ(canonical_text(all.share(all[3])), R"({"id":3,"x":3.25})");
  Document copy = Document::copy_of(*read);
  EXPECT_FALSE(canonical_text(copy));
  EXPECT_EQ(canonical_json_bytes(copy).value(), text);
  Document edited = *read;
  ASSERT_TRUE(edited.set("/0/x", 1));
  EXPECT_FALSE(canonical_text(edited));
  EXPECT_FALSE(canonical_text(array({1, 2})));
}

// Random texts and their canonical forms: no false keep anywhere, no miss of a canonical whole.
TEST(CanonicalText, RandomTextsAndTheirCanonicalForms) {
  fuzz::Generator gen(0xc0ffee);
  for (int i = 0; i < 4000; ++i) {
    std::string text = gen.text();
    expect_kept_texts_are_canonical(text);
    if (auto value = read_json(text)) {
      if (auto canonical = canonical_json_bytes(*value)) expect_kept_texts_are_canonical(*canonical);
      if (auto compact = encode_json_value(*value)) expect_kept_texts_are_canonical(*compact);
    }
    expect_kept_texts_are_canonical(gen.mutate(text));
    if (HasFailure()) {
      ADD_FAILURE() << "first failing input: " << text;
      return;
    }
  }
}

}  // namespace
}  // namespace vl::json
