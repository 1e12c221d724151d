/*
 * Produces pseudo-random JSON texts from a seeded 64-bit Mersenne Twister, so one seed and the
 * same sequence of calls always give the same texts. text() builds one value by recursion through
 * write_value, which draws on number, key and space; mutate applies one to four byte-level edits
 * to any string. The engine is the only state and every draw goes through it, so adding or
 * reordering a draw shifts every later output for a seed.
 */
#pragma once
// Generated JSON texts for the fuzz replay and the reader comparisons: random structure, random
// float bit patterns, keys across the UTF-16 order boundary, random white space, and byte-level
// mutations of given texts.
#include "vl/json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vl::json::fuzz {

class Generator {
public:
  explicit Generator(std::uint64_t seed) : m_rng(seed) {}

  std::string text() {
    std::string out;
    write_value(out, 0);
    return out;
  }

  std::string mutate(std::string s) {
    int edits = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < edits; ++i) {
      std::size_t at = s.empty() ? 0 : pick(s.size());
      switch (pick(4)) {
        case 0:
          if (!s.empty()) s[at] = static_cast<char>(pick(256));
          break;
        // The position lies in 0 to size - 1, so an insert lands before an existing byte, or at 0
        // on an empty string.
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(pick(256))); break;
        case 2:
          if (!s.empty()) s.erase(at, 1);
          break;
        default: {
          static const char* tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\u", "-0", "1e400", "\"a\":1,"};
          s.insert(at, tokens[pick(std::size(tokens))]);
        }
      }
    }
    return s;
  }

private:
  // Uniform over 0 to n - 1; every call here passes an n of at least 1.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(m_rng); }

  void space(std::string& out) {
    // Each round goes on with chance 1/4, so three calls in four add nothing and a run averages a
    // third of a character.
    static const char ws[] = {' ', '\t', '\n', '\r'};
    while (pick(4) == 0) out.push_back(ws[pick(4)]);
  }

  std::string key() {
    static const char* pieces[] = {"a",
                                   "B",
                                   "z",
                                   "\xC3\xA9",
                                   "\xEE\x80\x80",
                                   "\xEF\xBF\xBD",
                                   "\xF0\x9F\x98\x80",
                                   "\xF4\x8F\xBF\xBF",
                                   "\\u0000",
                                   "\\\"",
                                   "\\ud83d\\ude00",
                                   "\\uffff",
                                   "/",
                                   "\x7f"};
    std::string k;
    // Zero to three pieces, so a key can be empty.
    std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) k += pieces[pick(std::size(pieces))];
    return k;
  }

  void number(std::string& out) {
    switch (pick(5)) {
      // The random word cast to signed spans the whole int64 range; the next case spans the whole
      // uint64 range.
      case 0: out += std::to_string(static_cast<std::int64_t>(m_rng())); break;
      case 1: out += std::to_string(m_rng()); break;
      case 2: {
        // Any finite double, from raw bits, written in the shortest form the writer knows.
        double d;
        // Redraws while the bit pattern is an infinity or a NaN.
        do {
          std::uint64_t bits = m_rng();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        if (!vl::json::append_json_float(out, d,
                                         pick(2) ? vl::json::FloatForm::Compact : vl::json::FloatForm::Canonical)) {
          // Should the writer refuse the value, a zero keeps the text well formed.
          out += "0";
        }
        break;
      }
      case 3: {
        static const char* forms[] = {"0",
                                      "-0",
                                      "-0.0",
                                      "1.0",
                                      "1E2",
                                      "1e-7",
                                      "0.000001",
                                      "1e16",
                                      "1e21",
                                      "18446744073709551616",
                                      "-9223372036854775809",
                                      "9007199254740993",
                                      "2.50"};
        // Hand-picked spellings, among them a negative zero, an upper-case exponent and integers
        // one past the 64-bit limits.
        out += forms[pick(std::size(forms))];
        break;
      }
      default: {
        std::uniform_real_distribution<double> dist(-1e6, 1e6);
        char buf[64];
        // 1 to 17 significant digits, so values show up in short, long and exponent forms; 999999
        // at one digit prints as 1e+06.
        std::snprintf(buf, sizeof buf, "%.*g", static_cast<int>(1 + pick(17)), dist(m_rng));
        out += buf;
      }
    }
  }

  void write_value(std::string& out, int depth) {
    space(out);
    // Past depth 6 only scalars and strings are drawn, so containers nest at most seven deep.
    std::uint64_t choice = depth > 6 ? pick(4) : pick(6);
    switch (choice) {
      case 0: out += pick(3) == 0 ? "null" : pick(2) ? "true" : "false"; break;
      case 1:
      case 2: number(out); break;
      case 3: out += '"' + key() + '"'; break;
      case 4: {
        out += '[';
        std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          write_value(out, depth + 1);
        }
        space(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        std::size_t n = pick(5);
        std::vector<std::string> used;
        for (std::size_t i = 0; i < n; ++i) {
          std::string k = key();
          // A repeated key is skipped, not redrawn, so an object can end with fewer than n
          // members.
          if (std::find(used.begin(), used.end(), k) != used.end()) continue;
          // The comma goes before each kept member except the first.
          if (!used.empty()) out += ',';
          used.push_back(k);
          space(out);
          out += '"' + k + '"';
          space(out);
          out += ':';
          write_value(out, depth + 1);
        }
        space(out);
        out += '}';
      }
    }
    space(out);
  }

  std::mt19937_64 m_rng;
};

}  // namespace vl::json::fuzz
