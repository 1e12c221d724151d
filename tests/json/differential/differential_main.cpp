// Runs the previous reader and the current one side by side over the same texts: the reader test
// table and edge cases below, the fuzz seeds, and generated and mutated texts. For every text both
// must accept or both refuse; a refusal must be of the same kind with the same message (the
// message carries the position); an accepted text must give the same value, kind by kind, floats
// bit for bit. The one intended difference, a NUL byte after the value (which the previous reader
// took for the end of input), is counted on its own.
//
//   json_differential <corpus dir> <generated texts>
#include "legacy_reader.hpp"

#include "../fuzz/generator.hpp"

#include "vl/json/reader.hpp"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Legacy = nlohmann::json;

// Compares a value from the previous reader with one from the current reader, recursing through
// arrays and objects. A match needs the same kind as well as the same number, so integer 1 against
// float 1.0 is a mismatch. The switch covers each kind the builder can produce.
bool same_value(const Legacy& a, const vl::json::Value& b) {
  using vl::json::Kind;
  switch (a.type()) {
    case Legacy::value_t::null: return b.kind() == Kind::Null;
    case Legacy::value_t::boolean: return b.kind() == Kind::Boolean && a.get<bool>() == b.as_bool();
    case Legacy::value_t::number_unsigned: return b.kind() == Kind::Unsigned && a.get<std::uint64_t>() == b.as_u64();
    case Legacy::value_t::number_integer: {
      auto v = a.get<std::int64_t>();
      // A signed value counts as Negative only below zero. A non-negative signed value must meet
      // the current reader's Unsigned kind, so signed 5 matches Unsigned 5.
      if (v < 0) return b.kind() == Kind::Negative && v == b.as_i64();
      return b.kind() == Kind::Unsigned && static_cast<std::uint64_t>(v) == b.as_u64();
    }
    case Legacy::value_t::number_float:
      // Floats compare by their bit patterns, so 0.0 and -0.0 differ, and two NaNs with identical
      // bits match.
      return b.kind() == Kind::Float &&
             std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.as_double());
    case Legacy::value_t::string: return b.kind() == Kind::String && a.get_ref<const std::string&>() == b.as_string();
    case Legacy::value_t::array: {
      if (b.kind() != Kind::Array || a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b.items()[i])) return false;
      }
      return true;
    }
    case Legacy::value_t::object: {
      // The sizes are checked first, so the index `i` stepping through `b`'s members below never
      // runs past the end.
      if (b.kind() != Kind::Object || a.size() != b.size()) return false;
      std::size_t i = 0;
      // Both hold members in ascending byte order of their keys.
      for (const auto& [key, value] : a.items()) {
        const auto& m = b.members()[i++];
        if (m.key() != key || !same_value(value, m.value())) return false;
      }
      return true;
    }
    // Any other previous-reader type, such as a binary value, never matches.
    default: return false;
  }
}

// Counts for one group of texts. `by_kind` is indexed by the integer value of the current reader's
// refusal kind, and the report reads slots 1 to 5 of its six.
struct Tally {
  long texts = 0;
  long accepted = 0;
  long refused = 0;
  long nul_after_value = 0;
  long mismatches = 0;
  long by_kind[6] = {};
};

// Shows at most the first 400 bytes on stderr. Printable ASCII other than backslash is shown as
// is, and every other byte becomes \xNN. Escaping the backslash keeps a literal "\x41" in the text
// apart from an escaped byte; "..." marks a cut text.
void print_escaped(std::string_view text) {
  std::string shown;
  for (unsigned char c : text.substr(0, 400)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
    }
  }
  std::fprintf(stderr, "  text: %s%s\n", shown.c_str(), text.size() > 400 ? "..." : "");
}

// Sorts each text into one of four outcomes. Both accept: the values must match. Both refuse: the
// kind and message must match, and since the message carries the position, so must the offsets.
// The previous reader accepts and the byte just before the current reader's error offset is NUL:
// the intended difference. Anything else, including the current reader accepting what the previous
// one refused, is a mismatch.
void compare(std::string_view text, Tally& tally, const vl::json::ReadOptions& options = {}) {
  ++tally.texts;
  auto old_result = vl::json::legacy::read_json(text, options);
  auto new_result = vl::json::read_json(text, options);
  if (old_result && new_result) {
    ++tally.accepted;
    if (!same_value(*old_result, *new_result)) {
      ++tally.mismatches;
      std::fprintf(stderr, "different values\n");
      print_escaped(text);
    }
    return;
  }
  if (!old_result && !new_result) {
    ++tally.refused;
    // Refusals are tallied under the current reader's kind, even when the two kinds disagree.
    ++tally.by_kind[static_cast<int>(new_result.error().kind)];
    if (old_result.error().kind != new_result.error().kind || old_result.error().message != new_result.error().message) {
      ++tally.mismatches;
      std::fprintf(stderr, "different refusals: before \"%s\", now \"%s\"\n", old_result.error().message.c_str(),
                   new_result.error().message.c_str());
      print_escaped(text);
    }
    return;
  }
  // The bounds check keeps `offset - 1` inside the text. For example, with "1\0x" and a reported
  // offset of 2, text[1] is the NUL, so the text is counted here rather than as a mismatch.
  if (old_result && !new_result && new_result.error().offset >= 1 && new_result.error().offset <= text.size() &&
      text[new_result.error().offset - 1] == '\0') {
    ++tally.nul_after_value;
    return;
  }
  ++tally.mismatches;
  // Each reader's error() is read only on the side of the ternary where that reader refused.
  std::fprintf(stderr, "accepted by one reader only (before: %s, now: %s)\n",
               old_result ? "accepted" : old_result.error().message.c_str(),
               new_result ? "accepted" : new_result.error().message.c_str());
  print_escaped(text);
}

// Fixed texts for the table, also reused as mutation seeds. They cover empty and blank input,
// partial byte order marks, trailing data, number shapes at the integer and double limits, bad
// escapes and UTF-8, duplicate keys, truncation and embedded NUL bytes.
std::vector<std::string> edge_cases() {
  std::vector<std::string> texts = {
      "", " ", "   ", "\xEF\xBB\xBF{}", "\xEF\xBB", "\xEF", "\xEFx", "\xEF\xBBx", "{} x", "{}{}", "[1,]", "{\"a\":1,}",
      "/*c*/1", "01", "-01", "+1", ".5", "1.", "1.e5", "1e", "1e+", "-", "--1", "-a", "NaN", "Infinity", "'a'",
      "\"a\tb\"", "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\x\"", "\"\\ud800\\u00\"", "\"\\ud800\\u0041\"",
      "\"\\udc00\\ud800\"", "\"\\udc00\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"",
      "\"\\x41\"", "\"\\u12\"", "\"\\u12G4\"", "\"abc", "\"abc\\", "\"\xE2\x82\"", "\"\xE2\x82", "1e400", "-1e400",
      "[1e400]", "{\"a\":1e400}", "{\"a\" 1e400}", "{\"a\":1,\"a\":2}", R"({"a":1,"\u0061":2})",
      "[{\"k\":[],\"b\":{\"x\":null,\"x\":null}}]", "{\"a\":1,\"a\":}", "{\"b\":1,\"a\":2,\"b\":3}", "0", "-0",
      "-0.0", "0.0", "2.0", "2e0", "1E2", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "99999999999999999999999", "-99999999999999999999999", "2.4703282292062328e-334",
      "2.4703282292062328e-324", "2.4703282292062327e-324", "5e-324", "1e-400", "-1e-400", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.7976931348623159e308", "0.000001e-330", "123456789012345678901234567890e-330",
      "1000000000000000000000000000000000000000e270", "0e999999999", "0.0e-999999999999999999999", "tru", "trux",
      "nul", "nulx", "nullx", "falsey", "[tru]", "{\"a\" true}", "{\"a\" \"b\\u0001\"}", "{1:2}", "{\"a\"}", "{\"a\":}",
      "[1 2]", "[1,2 3]", "\"a\" \"b\"", "1 2", "1 x", "[", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "[1", "[1,",
      "]", "}", ":", ",", "\x01", "\xC3\xA9", "[\"\\u0000\"]", "\"\\/\"", "{\"\":0}",
      std::string("1\0", 2), std::string("1\0x", 3), std::string("[\0", 2), std::string("\0", 1),
      std::string("\"a\0\"", 4), std::string("{}\0", 3), std::string("[1]\0garbage", 11), std::string(" \0", 2),
  };
  // Nesting at, just past and far past the limit.
  for (std::size_t depth : {126u, 127u, 128u, 129u, 5000u}) {
    // Each depth yields three texts. For depth 2 they are "[[0]]", "{\"k\":{\"k\":0}}" and the
    // unclosed "[[".
    std::string arrays(depth, '[');
    arrays += "0";
    arrays.append(depth, ']');
    texts.push_back(arrays);
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "0";
    objects.append(depth, '}');
    texts.push_back(objects);
    texts.push_back(std::string(depth, '['));
  }
  // Objects large enough for the set of seen keys, with a duplicate late and out of order.
  std::string many = "{";
  // Keys run from k40 down to k1, so they arrive in descending order, and the string ends in a
  // trailing comma.
  for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The first variant repeats k7 long after its first use; the second closes with a new key, k0.
  texts.push_back(many + "\"k7\":0}");
  texts.push_back(many + "\"k0\":0}");
  return texts;
}

// Number texts of every shape: long mantissas, leading zeros, huge and tiny exponents, near the
// integer limits and the ends of the double range.
std::string random_number(std::mt19937_64& rng) {
  // Draws uniformly from 0 to n-1. Every call here passes a constant of at least 2.
  auto pick = [&rng](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  std::string s;
  if (pick(2)) s += '-';
  // One text in four gets 1 to 40 digits, the rest 1 to 21, which straddles the 20 digits of
  // 18446744073709551615. A first digit of 0 gives leading zeros.
  std::size_t digits = 1 + pick(pick(4) == 0 ? 40 : 21);
  for (std::size_t i = 0; i < digits; ++i) s += static_cast<char>('0' + pick(10));
  if (pick(3) == 0) {
    s += '.';
    // The fraction may have no digits, giving texts such as "12." with nothing after the point.
    std::size_t fraction = pick(30);
    for (std::size_t i = 0; i < fraction; ++i) s += static_cast<char>('0' + pick(10));
  }
  if (pick(2) == 0) {
    s += pick(2) ? 'e' : 'E';
    switch (pick(3)) {
      case 0: s += '+'; break;
      case 1: s += '-'; break;
      default: break;
    }
    // One exponent in four is drawn below one billion, far past the double range; the rest stay
    // below 350, near its ends. The exponent sign is '+', '-' or absent.
    std::uint64_t e = pick(4) == 0 ? pick(1'000'000'000) : pick(350);
    s += std::to_string(e);
  }
  return s;
}

}  // namespace

// Takes the corpus directory and the number of generated rounds. It returns 2 on bad usage, 1 if
// any group had a mismatch, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus dir> <generated texts>\n", argv[0]);
    return 2;
  }
  // atol gives 0 for a non-numeric argument, which leaves the generated and number groups empty.
  const long generated = std::atol(argv[2]);

  Tally table;
  for (const auto& t : edge_cases()) compare(t, table);
  // Empty nested arrays are read under two explicit limits. Depths 10 and 11 straddle the limit of
  // 10, and 128 and 129 straddle 128.
  for (std::size_t depth : {10u, 11u, 128u, 129u}) {
    std::string s(depth, '[');
    s.append(depth, ']');
    compare(s, table, vl::json::ReadOptions{.max_depth = 128});
    compare(s, table, vl::json::ReadOptions{.max_depth = 10});
  }

  Tally corpus;
  std::vector<std::string> seeds;
  // Each regular file in the directory is read whole, in binary, as one text; entries that are not
  // regular files are skipped. directory_iterator throws if the directory cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    compare(seeds.back(), corpus);
  }
  // Appending the edge cases means seeds.size() is never zero when the modulo below uses it.
  for (const auto& t : edge_cases()) seeds.push_back(t);

  Tally random;
  // A fixed seed makes every run generate and mutate the same texts.
  vl::json::fuzz::Generator gen(0xd1ff'e4e7'11a1ULL);
  for (long i = 0; i < generated; ++i) {
    std::string t = gen.text();
    compare(t, random);
    // Mutations of a generated text, of a seed, and a second round on a mutation.
    std::string m = gen.mutate(i % 3 == 0 ? seeds[static_cast<std::size_t>(i) % seeds.size()] : t);
    compare(m, random);
    if (i % 4 == 0) compare(gen.mutate(m), random);
  }

  Tally numbers;
  std::mt19937_64 rng(0x4e75'6d62'6572ULL);
  // There are generated/4 rounds, and each number is compared both bare and wrapped, for example
  // "-012e+5" and "[-012e+5]".
  for (long i = 0; i < generated / 4; ++i) {
    std::string n = random_number(rng);
    compare(n, numbers);
    compare("[" + n + "]", numbers);
  }

  // Prints one line per group, with the refusals split by kind in the order of the `by_kind` slots
  // named.
  auto report = [](const char* name, const Tally& t) {
    std::printf("%-10s %9ld texts: %9ld accepted by both, %9ld refused by both (syntax %ld, number range %ld, "
                "duplicate key %ld, nesting %ld, byte order mark %ld), %ld NUL after the value, %ld mismatches\n",
                name, t.texts, t.accepted, t.refused, t.by_kind[2], t.by_kind[3], t.by_kind[4], t.by_kind[5],
                t.by_kind[1], t.nul_after_value, t.mismatches);
  };
  report("table", table);
  report("corpus", corpus);
  report("generated", random);
  report("numbers", numbers);
  // The exit status depends only on this summed mismatch count.
  const long mismatches = table.mismatches + corpus.mismatches + random.mismatches + numbers.mismatches;
  std::printf("differential: %ld texts, %ld mismatches\n",
              table.texts + corpus.texts + random.texts + numbers.texts, mismatches);
  return mismatches == 0 ? 0 : 1;
}
