/*
 * Checks the text validators and text rules against tables of accepted and refused inputs, each
 * table run through one shared loop that reports the failing input by name. The cases pin exact
 * bounds: owner ids are limited to 128 bytes, project ids to 128 ASCII bytes, and text fields to
 * 256 bytes. They also pin character classes, the UUID version and variant, and calendar rules.
 * Byte strings are written as UTF-8 escapes, so a case can put a multi-byte character exactly at a
 * bound.
 */
#include "vl/spatial/validators.hpp"
#include "vl/spatial/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl::spatial {
namespace {

// One row of a table: the input and whether the predicate must accept it.
struct Case {
  std::string text;
  bool ok;
};

// Runs the predicate on every row, so one bad row does not stop the rest; the text is printed in
// brackets so leading or trailing spaces show in the failure.
void check(bool (*pred)(std::string_view) noexcept, std::initializer_list<Case> cases, const char* name) {
  for (const auto& c : cases) EXPECT_EQ(pred(c.text), c.ok) << name << ": [" << c.text << "]";
}

// Builds n copies of s; for a UTF-8 s the byte length is n times its size, which is how the bound
// cases are sized.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The owner bound counts bytes, not characters: 64 two-byte characters make 128 bytes and pass,
// one more byte fails, though that is only 65 characters. White space is refused only at the ends,
// control characters anywhere.
TEST(Validators, OwnerId) {
  check(is_valid_owner_id,
        {
            {"user-1", true},
            {"a b", true},                   // inner space
            {"\xD7\x90\xD7\x91", true},      // Hebrew letters
            {repeat("\xC3\xA9", 64), true},  // 128 bytes of two-byte characters
            {repeat("\xC3\xA9", 64) + "x", false},
            {repeat("a", 128), true},
            {repeat("a", 129), false},
            {"", false},
            {" a", false},
            {"a ", false},
            {"a\xC2\xA0", false},      // no-break space
            {"a\xE3\x80\x80", false},  // ideographic space
            {"\xE2\x80\xA8"
             "a",
             false},          // line separator
            {"a\tb", false},  // control, even inside
            {"a\x7f"
             "b",
             false},
            {"a\xC2\x85"
             "b",
             false},  // NEL: control
            {"a\xC2\x9F"
             "b",
             false},
            {"a\xC2\xA1"
             "b",
             true},
            {std::string("a\0b", 3), false},
        },
        "owner");
}

// A project id starts with an ASCII letter or digit, may then use "-", ".", ":" and "_", and takes
// no space, slash or non-ASCII byte, at most 128 bytes.
TEST(Validators, ProjectId) {
  check(is_valid_project_id,
        {
            {"a", true},
            {"7", true},
            {"p-1.x:y_z", true},
            {repeat("a", 128), true},
            {repeat("a", 129), false},
            {"", false},
            {"-a", false},
            {".a", false},
            {":a", false},
            {"_a", false},
            {"a b", false},
            {"a/b", false},
            {"\xC3\xA9", false},
            {"a\xC3\xA9", false},
        },
        "project");
}

// Only lower-case hex in the 8-4-4-4-12 layout passes, with version digit 7 and a variant digit of
// 8, 9, a or b; "c" and "f" fail.
TEST(Validators, UuidV7) {
  check(is_uuid_v7,
        {
            {"01890a5d-ac96-774b-bcce-b302099a8057", true},
            {"01890a5d-ac96-774b-8cce-b302099a8057", true},
            {"01890a5d-ac96-774b-9cce-b302099a8057", true},
            {"01890a5d-ac96-774b-acce-b302099a8057", true},
            {"01890a5d-ac96-774b-ccce-b302099a8057", false},  // variant
            {"01890a5d-ac96-774b-fcce-b302099a8057", false},
            {"01890a5d-ac96-474b-bcce-b302099a8057", false},  // version 4
            {"01890A5D-ac96-774b-bcce-b302099a8057", false},  // upper case
            {"01890a5d-ac96-774b-Bcce-b302099a8057", false},
            {"01890a5d-ac96-774b-bcce-b302099a805", false},
            {"01890a5d-ac96-774b-bcce-b302099a80577", false},
            {"01890a5dac96-774b-bcce-b302099a80577", false},
            {"01890a5d-ac96-774b-bcce-b302099a805g", false},
        },
        "uuid");
}

// Exactly 64 lower-case hex digits: 63, 65, a non-hex letter or one upper-case digit all fail.
TEST(Validators, Sha256Hex) {
  check(is_sha256_hex,
        {
            {repeat("0123456789abcdef", 4), true},
            {repeat("0123456789abcdef", 3) + "0123456789abcdeF", false},
            {repeat("a", 63), false},
            {repeat("a", 65), false},
            {repeat("g", 64), false},
        },
        "sha");
}

// Days follow the leap rule: 2024, 2000 and 0000 (divisible by 400) have 29 February, 1900 and
// 2023 do not. A fraction has one to nine digits, offsets stop at 23:59, and second 60 is refused.
TEST(Validators, Rfc3339Timestamp) {
  check(is_rfc3339_timestamp,
        {
            {"2024-02-29T12:00:00Z", true},
            {"2000-02-29T00:00:00Z", true},
            {"0000-02-29T00:00:00Z", true},
            {"1900-02-29T00:00:00Z", false},
            {"2023-02-29T00:00:00Z", false},
            {"2023-02-28T23:59:59Z", true},
            {"2023-04-31T00:00:00Z", false},
            {"2023-04-30T00:00:00Z", true},
            {"2023-13-01T00:00:00Z", false},
            {"2023-00-01T00:00:00Z", false},
            {"2023-01-00T00:00:00Z", false},
            {"2023-01-01T24:00:00Z", false},
            {"2023-01-01T23:60:00Z", false},
            {"2023-01-01T23:59:60Z", false},
            {"2023-01-01t00:00:00Z", false},
            {"2023-01-01 00:00:00Z", false},
            {"2023-01-01T00:00:00z", false},
            {"2023-01-01T00:00:00.Z", false},
            {"2023-01-01T00:00:00.1Z", true},
            {"2023-01-01T00:00:00.123456789Z", true},
            {"2023-01-01T00:00:00.1234567890Z", false},
            {"2023-01-01T00:00:00.123456789+23:59", true},  // 35 bytes
            {"2023-01-01T00:00:00-23:59", true},
            {"2023-01-01T00:00:00+24:00", false},
            {"2023-01-01T00:00:00+00:60", false},
            {"2023-01-01T00:00:00+0000", false},
            {"2023-01-01T00:00:00+00:00x", false},
            {"2023-01-01T00:00:00Zx", false},
            {"2023-01-01T00:00:00", false},
            {"2023-01-01T00:00:0aZ", false},
            {"+023-01-01T00:00:00Z", false},
        },
        "timestamp");
}

// Both enumerations match exactly and case-sensitively: no spelling variants, padding, plurals or
// "_" for "-".
TEST(Validators, Enumerations) {
  for (const char* unit : {"metre", "centimetre", "millimetre", "foot", "inch"}) EXPECT_TRUE(is_display_unit(unit));
  for (const char* bad : {"Metre", "METRE", " metre", "metre ", "meter", "", "feet"})
    EXPECT_FALSE(is_display_unit(bad));
  for (const char* program : {"farm", "plot", "office", "retail", "campus", "custom", "factory", "apartment",
                              "warehouse", "mixed-use", "residential", "hospitality", "institutional"}) {
    EXPECT_TRUE(is_property_program(program)) << program;
  }
  for (const char* bad : {"Farm", "FARM", " farm", "mixed_use", "", "plots"}) EXPECT_FALSE(is_property_program(bad));
}

TEST(TextRules, TrimCountAndControls) {
  // Trimming strips white space, including control white space such as tab, from both ends and
  // keeps the inner space of "a b".
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80\t a b\xC2\x85\xE2\x80\x8A"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B"
                                     "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not White_Space
  EXPECT_TRUE(is_blank(" \xC2\xA0\xE1\x9A\x80\xE2\x80\xAF\xE2\x81\x9F"));
  EXPECT_FALSE(is_blank("."));
  // Ten bytes in one-, two-, three- and four-byte sequences count as four scalar values.
  EXPECT_EQ(count_scalar_values("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  EXPECT_FALSE(has_control_character("a\xC2\xA0"));
  EXPECT_TRUE(has_control_character("a\xC2\x80"));
}

// Subtags are split on single hyphens; the first has two or three letters, later ones one to eight
// characters but not one letter alone, and the whole tag is at most 35 bytes.
TEST(TextRules, LocaleTags) {
  check(is_locale_tag,
        {
            {"en", true},
            {"en-US", true},
            {"zh-Hant-TW", true},
            {"de-CH-1996", true},
            {"haw", true},
            {"e", false},
            {"en-", false},
            {"-en", false},
            {"en--US", false},
            {"1en", false},
            {"engl", false},
            {"en-123456789", false},
            {"en-U", false},
            {"en_US", false},
            {"ab-" + repeat("abcdefgh-", 3) + "abcdef", false},  // 36 bytes
            {"ab-" + repeat("abcdefgh-", 3) + "abcde", true},    // 35 bytes
        },
        "locale");
}

// A text field is one to 256 bytes, with no leading white space, newline or other control
// character.
TEST(TextRules, TextField) {
  check(is_valid_text_field,
        {{"x", true},
         {repeat("a", 256), true},
         {repeat("a", 257), false},
         {"", false},
         {" x", false},
         {"x\n", false},
         {"a\x01"
          "b",
          false},
         {"a b", true}},
        "text field");
}

}  // namespace
}  // namespace vl::spatial
