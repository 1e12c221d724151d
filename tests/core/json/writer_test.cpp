#include "vl/json/writer.hpp"
#include "vl/json/reader.hpp"
#include "vl/test/json.hpp"
#include "written_form.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace vl::json {
namespace {

using vl::test::parse_json;

std::string compact(const Value& v) { return encode_json_value(v).value(); }
std::string canonical(const Value& v) { return canonical_json_bytes(v).value(); }

TEST(Writers, FloatingPointForms) {
  struct Case {
    double x;
    const char* compact;
    const char* canonical;
  };
  const Case cases[] = {
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {2.0, "2.0", "2.0"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "0"},
      {123.456, "123.456", "123.456"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001"},
      {1.234e-6, "1.234e-6", "0.000001234"},
      {1e-7, "1e-7", "1e-7"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1.5e15, "1500000000000000.0", "1500000000000000.0"},
      {9007199254740992.0, "9007199254740992.0", "9007199254740992.0"},
      {1e16, "1e+16", "10000000000000000"},
      {1.2345e20, "1.2345e+20", "123450000000000000000"},
      {123456789012345680000.0, "1.2345678901234568e+20", "123456789012345680000"},
      {1e21, "1e+21", "1e+21"},
      {-1.5e300, "-1.5e+300", "-1.5e+300"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      {100.0, "100.0", "100.0"},
      {12.5e1, "125.0", "125.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(Document(c.x)), c.compact) << c.compact;
    EXPECT_EQ(canonical(Document(c.x)), c.canonical) << c.canonical;
  }
}

// A decimal text reduced to its sign, significant digits (no leading or trailing zeros) and the
// power of ten of its last digit, whatever notation it is written in.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
  bool operator==(const Decimal&) const = default;
};

Decimal decimal_of(std::string_view text) {
  Decimal d;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  int exponent = 0;
  if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view ex = text.substr(e + 1);
    if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
    text = text.substr(0, e);
  }
  int after_point = 0;
  bool seen_point = false;
  for (char c : text) {
    if (c == '.') {
      seen_point = true;
    } else {
      d.digits.push_back(c);
      if (seen_point) ++after_point;
    }
  }
  d.exponent = exponent - after_point;
  d.digits.erase(0, std::min(d.digits.find_first_not_of('0'), d.digits.size()));
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  return d;
}

// A float's text by the rules in vl/json/writer.hpp, laid out with plain strings from
// std::to_chars's shortest digits: the writer's formatter, which lays out words, must match it byte
// for byte.
std::string reference_float_text(double x, FloatForm form) {
  if (x == 0.0) return form == FloatForm::Canonical ? "0" : std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (text[0] == '-') {
    out = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int m = std::stoi(std::string(text.substr(e + 1)));
  const int k = static_cast<int>(digits.size());
  if ((m >= -5 && m <= 15) || (form == FloatForm::Canonical && m == -6)) {
    if (m < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-m - 1), '0') + digits;
    } else if (k > m + 1) {
      out += digits.substr(0, static_cast<std::size_t>(m + 1)) + "." + digits.substr(static_cast<std::size_t>(m + 1));
    } else {
      out += digits + std::string(static_cast<std::size_t>(m + 1 - k), '0') + ".0";
    }
  } else if (form == FloatForm::Canonical && m >= 16 && m <= 20) {
    out += digits + std::string(static_cast<std::size_t>(m + 1 - k), '0');
  } else {
    out += digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + (m >= 0 ? "e+" : "e-") +
           std::to_string(std::abs(m));
  }
  return out;
}

// Both float forms carry exactly the digits and exponent of std::to_chars's shortest round trip,
// laid out exactly as the rules say, over random bit patterns, decimals of every length, and the
// edges of the short path (powers of ten, their neighbours, the smallest and largest magnitudes it
// takes, 15 against 16 digits) and of the layouts (where plain notation ends, 2^53, 1e21, zeros).
TEST(Writers, FloatDigitsAreTheShortestRoundTripOfEveryDouble) {
  std::vector<double> xs;
  std::mt19937_64 rng(20260201);
  for (int i = 0; i < 1'000'000; ++i) {
    double x = std::bit_cast<double>(rng());
    if (std::isfinite(x) && x != 0.0) xs.push_back(x);
  }
  std::uniform_int_distribution<int> length(1, 17), exponent(-12, 20);
  for (int i = 0; i < 1'500'000; ++i) {
    std::string text = std::to_string(rng() % 10 == 0 ? 1 : 1 + rng() % 9);
    for (int k = length(rng); k > 1; --k) text.push_back(static_cast<char>('0' + rng() % 10));
    text += "e" + std::to_string(exponent(rng));
    xs.push_back((rng() & 1 ? -1 : 1) * std::strtod(text.c_str(), nullptr));
  }
  for (int i = 0; i < 200'000; ++i) {
    // Coordinates and measures: a whole number of millionths, thousandths, hundredths.
    const double scale[] = {1e2, 1e3, 1e6, 1e9};
    xs.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2'000'000'000) - 1'000'000'000) /
                 scale[rng() % 4]);
  }
  for (int e = -30; e <= 30; ++e) {
    const double p = std::pow(10.0, e);
    for (double edge : {p, 2.0 * p, 9.999999999999999 * p, 9.99999999999999 * p, 1.00000000000001 * p}) {
      double x = edge;
      for (int step = 0; step < 4; ++step) x = std::nextafter(x, 0.0);
      for (int step = 0; step < 9; ++step, x = std::nextafter(x, HUGE_VAL)) xs.push_back(x);
    }
  }
  for (int e = -30; e <= 52; ++e) {
    for (double x : {std::ldexp(1.0, e), std::nextafter(std::ldexp(1.0, e), 0.0)}) xs.push_back(x);
  }
  for (std::uint64_t n = 1; n <= 100'000; ++n) xs.push_back(static_cast<double>(n));
  for (double x : {999999999999999.0, 999999999999999.9, 1e15, 123456789012345.6, 0.1 + 0.2, 1.0 / 3.0,
                   2.2250738585072014e-308, 4.9406564584124654e-324, 1e21, 1e16, 1e-6, 1e-7, 1e-5}) {
    xs.push_back(x);
  }
  // Both signs of the layouts' edges; the random values above already carry either sign.
  for (double edge : {9007199254740992.0, 1e15, 1e16, 1e21, 1e-5, 1e-6, 1e-7, 2.2250738585072014e-308}) {
    double x = edge;
    for (int step = 0; step < 40; ++step) x = std::nextafter(x, 0.0);
    for (int step = 0; step < 81; ++step, x = std::nextafter(x, HUGE_VAL)) xs.insert(xs.end(), {x, -x});
  }
  for (std::uint64_t n = 1; n <= 1'000; ++n) {
    for (std::uint64_t bits : {n, std::uint64_t{0x000F'FFFF'FFFF'FFFF} - n}) {  // the smallest and largest subnormals
      xs.insert(xs.end(), {std::bit_cast<double>(bits), -std::bit_cast<double>(bits)});
    }
  }
  xs.insert(xs.end(), {0.0, -0.0});

  std::size_t mismatches = 0;
  std::string out;
  for (double x : xs) {
    char ref[64];
    auto r = std::to_chars(ref, ref + sizeof ref, x, std::chars_format::scientific);
    const Decimal expected = decimal_of(std::string_view(ref, static_cast<std::size_t>(r.ptr - ref)));
    for (FloatForm form : {FloatForm::Compact, FloatForm::Canonical}) {
      out.clear();
      ASSERT_TRUE(append_json_float(out, x, form));
      if ((decimal_of(out) != expected && x != 0.0) || out != reference_float_text(x, form)) {
        if (++mismatches <= 10) {
          ADD_FAILURE() << std::string_view(ref, static_cast<std::size_t>(r.ptr - ref)) << " written as " << out
                        << ", by the rules " << reference_float_text(x, form);
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Writers, IntegersKeepEveryDigitAndKindSurvivesTheRoundTrip) {
  struct Case {
    const char* text;
    const char* out;
  };
  const Case cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.0", "1.0"},
      {"-0", "-0.0"},
      {"1E400", ""},  // refused by the reader, see below
  };
  for (const auto& c : cases) {
    if (*c.out == '\0') continue;
    EXPECT_EQ(compact(parse_json(c.text)), c.out);
  }
  EXPECT_EQ(canonical(parse_json("-0")), "0");
  EXPECT_NE(canonical(parse_json("1")), canonical(parse_json("1.0")));
}

TEST(Writers, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b", "\"\\u000b\""},
      {"\x7f/", "\"\x7f/\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"nine byte", "\"nine byte\""},
      {"sixteen bytes ab", "\"sixteen bytes ab\""},
      {"seventeen bytes a", "\"seventeen bytes a\""},
      {"nine\tbyte", "\"nine\\tbyte\""},
      {"fifteen bytes\"!", "\"fifteen bytes\\\"!\""},
      {"sixteen bytes \xC3\xA9", "\"sixteen bytes \xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(Document(c.in)), c.out);
    EXPECT_EQ(canonical(Document(c.in)), c.out);
    // The same texts as keys, which short keys leave by a way of their own.
    const Document member = object({{c.in, 1}});
    EXPECT_EQ(compact(member), "{" + c.out + ":1}");
    EXPECT_EQ(canonical(member), "{" + c.out + ":1}");
  }
}

TEST(Writers, CompactKeepsByteOrderCanonicalUsesUtf16Order) {
  // U+1F600 (above U+FFFF) and U+FFFD: byte order puts U+FFFD first, UTF-16 order the other way.
  Document v = parse_json("{\"\xEF\xBF\xBD\":1,\"\xF0\x9F\x98\x80\":2,\"B\":3,\"a\":4,\"\":5}");
  EXPECT_EQ(compact(v), "{\"\":5,\"B\":3,\"a\":4,\"\xEF\xBF\xBD\":1,\"\xF0\x9F\x98\x80\":2}");
  EXPECT_EQ(canonical(v), "{\"\":5,\"B\":3,\"a\":4,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBD\":1}");
  EXPECT_EQ(canonical(parse_json(" { \"b\" : [ 1 , {\"d\":null,\"c\":true} ] , \"a\" : {} } ")),
            "{\"a\":{},\"b\":[1,{\"c\":true,\"d\":null}]}");
  EXPECT_EQ(canonical(parse_json("[[],{},\"\",false]")), "[[],{},\"\",false]");
}

TEST(Utf16Order, Comparisons) {
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"", "", 0},
      {"a", "a", 0},
      {"", "a", -1},
      {"ab", "abc", -1},
      {"B", "a", -1},
      {"\xF0\x9F\x98\x80", "\xEE\x80\x80", -1},        // U+1F600 before U+E000
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", -1},        // before U+FFFD
      {"\xF0\x9F\x98\x80", "\xED\x9F\xBF", 1},         // after U+D7FF
      {"x\xF0\x9F\x98\x80", "x\xF0\x9F\x98\x81", -1},  // same high surrogate
      {"\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", -1},    // U+10000 before U+10FFFF
      {"\xC3\xA9", "\xE2\x82\xAC", -1},
      {"\xC3\xA9", "\xC3\xA8", 1},
  };
  for (const auto& c : cases) {
    auto r = compare_utf16_keys(c.a, c.b);
    int sign = r < 0 ? -1 : r > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
    auto back = compare_utf16_keys(c.b, c.a);
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.sign);
  }
}

TEST(Writers, RefuseWhatCannotBeWrittenAndLeaveTheBufferAlone) {
  const Document bad[] = {
      Document(std::numeric_limits<double>::infinity()),
      Document(-std::numeric_limits<double>::infinity()),
      Document(std::numeric_limits<double>::quiet_NaN()),
      Document(std::string("\xC3")),
      Document(std::string("\xED\xA0\x80")),
  };
  for (const auto& v : bad) {
    EXPECT_FALSE(canonical_json_bytes(v).has_value());
    EXPECT_FALSE(encode_json_value(v).has_value());
    EXPECT_FALSE(compact_json_size(v).has_value());
    Document nested = object({{"k", array({1, v})}});
    std::string out = "prefix";
    EXPECT_FALSE(write_canonical_json(nested, out).has_value());
    EXPECT_EQ(out, "prefix");
    EXPECT_FALSE(write_compact_json(nested, out).has_value());
    EXPECT_EQ(out, "prefix");
    const Document member = object({{"k", v}});
    EXPECT_FALSE(canonical_json_bytes(member).has_value());
    EXPECT_FALSE(stream_canonical_json(member, [](std::string_view) {}).has_value());
    EXPECT_FALSE(compact_json_size(member).has_value());
  }
  Document bad_key = object({{std::string("\xFF"), 1}});
  EXPECT_FALSE(encode_json_value(bad_key).has_value());
  EXPECT_FALSE(canonical_json_bytes(bad_key).has_value());
}

TEST(Writers, ChunkedOutputEqualsTheBufferedText) {
  // Large enough to cross the chunk size many times, with long strings and many floats.
  Builder b;
  b.begin_array();
  for (int i = 0; i < 20000; ++i) {
    b.value(object({{"k" + std::to_string(i), i * 0.001},
                    {"\xF0\x9F\x98\x80", std::string(static_cast<std::size_t>(i % 97), 'x')}}));
  }
  b.string(std::string(300000, 'y'));
  b.end_array();
  Document big = b.finish();
  std::string streamed;
  ASSERT_TRUE(stream_canonical_json(big, [&](std::string_view chunk) { streamed.append(chunk); }));
  EXPECT_EQ(streamed, canonical_json_bytes(big).value());
  EXPECT_EQ(compact_json_size(big).value(), encode_json_value(big).value().size());
  EXPECT_EQ(compact_json_size(Document(1)).value(), 1u);
  EXPECT_FALSE(compact_json_size(Document(std::numeric_limits<double>::infinity())).has_value());
}

TEST(Writers, PrettyFormIsExact) {
  // Files are kept in this form: one member or element a line, two spaces a level, keys in byte
  // order, empty containers on one line, no final newline.
  struct Case {
    const char* text;
    const char* pretty;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"\"a\\u0001\"", "\"a\\u0001\""},
      {"{\"b\":[],\"a\":{}}", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"[1,-2,2.50,{\"k\":[true,null]}]",
       "[\n  1,\n  -2,\n  2.5,\n  {\n    \"k\": [\n      true,\n      null\n    ]\n  }\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pretty_json(parse_json(c.text)).value(), c.pretty);
  }
}

TEST(Writers, AppendingToALargeBufferKeepsItsContent) {
  // Texts that outgrow their first estimate (escapes) appended one after another to one buffer.
  std::string out = "[";
  const std::string text(100, '"');
  for (int i = 0; i < 200; ++i) {
    if (i != 0) out.push_back(',');
    ASSERT_TRUE(append_json_string(out, text));
  }
  out.push_back(']');
  auto back = parse_json(out);
  ASSERT_EQ(back.size(), 200u);
  for (const Value& item : back.items()) EXPECT_EQ(item.as_string(), text);
}

// A string written within a limit is the string append_json_string writes when it fits, quotes
// included, and nothing at all when it is one byte longer or not UTF-8; whatever the buffer held
// before stays, and one that had no room for the text is never enlarged past the limit for it.
TEST(Writers, AStringWithinALimitIsWrittenWholeOrNotAtAll) {
  const std::string zeros(1000, '\0');
  struct Case {
    std::string text;
    std::size_t written;  // its JSON string's length; 0: never written
  } cases[] = {
      {"", 2},
      {"abc", 5},
      {"a\nb", 6},                          // a short escape
      {std::string(1, '\0'), 8},            // \u0000
      {"\x1f\"\\", 12},                     // \u001f, then two short escapes
      {"\xC3\xA9", 4},                      // a two-byte character stands for itself
      {std::string(100, 'p') + '\t', 104},  // a long plain run, then an escape
      {zeros, 6002},
      {"\xFF", 0},
      {"ab\xC3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 16)) + " of " + std::to_string(c.text.size()));
    std::string whole;
    EXPECT_EQ(append_json_string(whole, c.text), c.written != 0);
    EXPECT_EQ(whole.size(), c.written);
    for (const std::string prefix : {"", "[\"x\","}) {
      const std::size_t fits = c.written != 0 ? c.written : c.text.size() + 64;
      for (const std::size_t limit : {fits, fits - 1, c.text.size() + 1, std::size_t{0}}) {
        std::string out = prefix;
        const bool written = append_json_string_within(out, c.text, limit);
        EXPECT_EQ(written, c.written != 0 && limit >= c.written) << limit;
        EXPECT_EQ(out, written ? prefix + whole : prefix) << limit;
      }
    }
  }
  // Every byte's written length, as the writer writes it, in a text long enough to be measured
  // before it is written.
  for (int byte = 0; byte < 0x80; ++byte) {
    const std::string text(50, static_cast<char>(byte));
    std::string whole;
    ASSERT_TRUE(append_json_string(whole, text));
    std::string out;
    EXPECT_FALSE(append_json_string_within(out, text, whole.size() - 1)) << byte;
    EXPECT_TRUE(append_json_string_within(out, text, whole.size())) << byte;
    EXPECT_EQ(out, whole) << byte;
  }
  // A text that escapes to six times its size, within a limit its bytes alone would fit, costs no
  // room when it does not fit: the buffer is never enlarged for it.
  const std::string many(std::size_t{1} << 20, '\0');
  std::string out = "[";
  const std::size_t capacity = out.capacity();
  EXPECT_FALSE(append_json_string_within(out, many, many.size() * 6));
  EXPECT_EQ(out, "[");
  EXPECT_EQ(out.capacity(), capacity);
}

// A caller that reserved room for the exact text gets it written in place: no piece near the end
// (a number, a short text, an escape) makes the buffer move or grow for room it does not use.
TEST(Writers, ExactlyReservedBufferIsWrittenInPlace) {
  std::string long_text(5000, 'z');
  long_text += "\n";
  const Document values[] = {
      parse_json("[1,2,18446744073709551615]"),
      parse_json("[0.1,-2.5e-300,1.7976931348623157e308]"),
      parse_json(R"({"a":"short","b":"eight888","c":"\u0001"})"),
      parse_json(R"(["a string of more than eight bytes that needs no escape at all"])"),
      parse_json(R"({"\u00e9":[true,false,null],"k":-9223372036854775808})"),
      Document(long_text),
      Document(1),
  };
  for (const Document& value : values) {
    for (int form = 0; form < 2; ++form) {
      const std::string expected = form == 0 ? compact(value) : canonical(value);
      SCOPED_TRACE(expected.substr(0, 80));
      for (std::size_t prefix_size : {std::size_t{0}, std::size_t{7}, std::size_t{300}}) {
        std::string out(prefix_size, 'p');
        out.reserve(prefix_size + expected.size());
        const char* data = out.data();
        const std::size_t capacity = out.capacity();
        ASSERT_TRUE(form == 0 ? write_compact_json(value, out) : write_canonical_json(value, out));
        EXPECT_EQ(out, std::string(prefix_size, 'p') + expected);
        EXPECT_EQ(out.capacity(), capacity);
        EXPECT_EQ(out.data(), data);
      }
    }
  }
}

TEST(Writers, DecimalPlaces) {
  struct Case {
    const char* text;
    int places;
  };
  const Case cases[] = {
      {"7", 0},    {"-7", 0},   {"2.5", 1},      {"2.0", 1},       {"0.001", 3}, {"1.5e-7", 8}, {"1e-7", 7},
      {"1e21", 0}, {"1e16", 0}, {"0.123456", 6}, {"0.1234567", 7}, {"1e-6", 6},  {"-0", 1},     {"123.456789", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decimal_places(parse_json(c.text)), c.places) << c.text;
  }
  EXPECT_EQ(decimal_places(parse_json("\"1.5\"")), std::nullopt);
}

TEST(Writers, ParseWriteParseIsStable) {
  const char* texts[] = {
      R"({"z":[1,-2,3.5,1e300,-0,0.0,"\u0000\u001f\u007f\/"],"a":{"\ud83d\ude00":null,"\uffff":true}})",
      "[18446744073709551615,-9223372036854775808,1e-320,2.2250738585072014e-308]",
  };
  for (const char* text : texts) {
    Document v = parse_json(text);
    // The compact form keeps every value and kind.
    std::string once = encode_json_value(v).value();
    EXPECT_FALSE(json_values_differ(v, parse_json(once))) << once;
    // The canonical form may turn a float into an integer text (0, 1e16) but is a fixed point.
    std::string canon = canonical_json_bytes(v).value();
    EXPECT_EQ(canonical_json_bytes(parse_json(canon)).value(), canon);
  }
}

}  // namespace
}  // namespace vl::json

namespace vl::json {
namespace {

// Members added around those of an object written elsewhere keep everyone's order; anything but
// an object text refuses the whole object and leaves the buffer as it was.
TEST(ObjectWriter, TakesTheMembersOfAnObjectWrittenElsewhere) {
  std::string out;
  ASSERT_TRUE(ObjectWriter(out).integer("id", 4).members_of(R"({"z":1,"a":[2]})").boolean("ok", true).finish());
  EXPECT_EQ(out, R"({"id":4,"z":1,"a":[2],"ok":true})");
  out.clear();
  ASSERT_TRUE(ObjectWriter(out).members_of("{}").members_of(R"({"b":null})").finish());
  EXPECT_EQ(out, R"({"b":null})");
  for (std::string_view bad : {"", "[]", "{", "null", R"("{}")"}) {
    out = "kept";
    EXPECT_FALSE(ObjectWriter(out).integer("id", 1).members_of(bad).finish()) << bad;
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace vl::json

namespace vl::json {
namespace {

// The sixteen-byte mask every scan and the writer use marks exactly the bytes the one-byte rule
// says need a look, whatever the byte and wherever it stands in the block or the run.
TEST(WrittenForm, TheBlockMaskAndTheRunMarkExactlyTheBytesThatNeedALook) {
  for (int byte = 0; byte < 256; ++byte) {
    const char b = static_cast<char>(byte);
    const bool look = written::needs_look(static_cast<unsigned char>(b));
    for (int lane = 0; lane < 16; ++lane) {
      char block[16];
      std::memset(block, 'a', sizeof block);
      block[lane] = b;
      EXPECT_EQ(written::look_mask(written::load16(block)), look ? 1u << lane : 0u) << byte << " at " << lane;
    }
    // Runs that end in each of the scans' steps: four blocks, one block, byte by byte.
    for (const std::size_t at : {0u, 5u, 16u, 63u, 64u, 70u, 79u, 80u, 95u}) {
      std::string run(97, 'a');
      run[at] = b;
      const auto expected = static_cast<std::ptrdiff_t>(look ? at : run.size());
      EXPECT_EQ(written::plain_run_end(run.data(), run.data() + run.size()) - run.data(), expected)
          << byte << " at " << at;
      EXPECT_EQ(written::short_run_end(run.data(), run.data() + run.size()) - run.data(), expected)
          << byte << " at " << at;
    }
  }
}

// Every escape the writer makes is known as one it makes and stands for its byte; no other
// spelling is, though the reader takes them all.
TEST(WrittenForm, AnEscapeIsTheWritersExactlyWhenItIsItsSpelling) {
  for (int byte = 0; byte < 0x80; ++byte) {
    std::string text;
    ASSERT_TRUE(append_json_string(text, std::string(1, static_cast<char>(byte))));
    const bool escaped = text[1] == '\\';
    EXPECT_EQ(escaped, written::ESCAPE[static_cast<std::size_t>(byte)] != 0) << byte;
    if (!escaped) continue;
    const char* const end = text.data() + text.size() - 1;  // the closing quote left out
    EXPECT_EQ(written::written_escape(text.data() + 1, end), byte) << text;
    EXPECT_EQ(written::escape_length(text.data() + 1), end - text.data() - 1) << text;
  }
  for (const std::string_view other : {"\\/", "\\u0041", "\\u001F", "\\u0008", "\\u000a", "\\u00e9", "\\u0100",
                                       "\\ud800", "\\U0001", "\\u001", "\\x", "\\"}) {
    EXPECT_EQ(written::written_escape(other.data(), other.data() + other.size()), -1) << other;
  }
}

}  // namespace
}  // namespace vl::json
