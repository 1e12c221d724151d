#include "vl/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace vl::json {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at s[i] (a lead byte >= 0x80), or 0 if invalid.
// Rejects overlong forms, surrogates and code points above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// 0: copy as is; 1: needs an escape (quote, backslash, C0 control); 2: non-ASCII lead byte.
constexpr std::array<std::uint8_t, 256> make_class_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto CLASS = make_class_table();

struct Digits {
  char digits[20];  // at most 17 significant digits
  int count;        // k
  int exponent;     // m, with |x| = d1.d2...dk * 10^m
  bool negative;
};

// Shortest round-trip digits of a finite, non-zero double, taken from std::to_chars.
Digits shortest_digits(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  Digits d{};
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // Scientific output never has leading zeros; drop trailing ones (to_chars emits none, but the
  // digit string must end in a non-zero digit whatever the library does).
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  ++p;  // 'e'
  int exponent = 0;
  std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exponent);
  d.exponent = exponent;
  return d;
}

void append_exponent_form(std::string& out, const Digits& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  out.push_back(d.exponent >= 0 ? '+' : '-');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, d.exponent >= 0 ? d.exponent : -d.exponent);
  out.append(buf, res.ptr);
}

// Plain notation for -6 <= m <= 15 (the caller decides the range).
void append_plain_form(std::string& out, const Digits& d) {
  int k = d.count, m = d.exponent;
  if (m < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-m - 1), '0');
    out.append(d.digits, k);
  } else if (k > m + 1) {
    out.append(d.digits, m + 1);
    out.push_back('.');
    out.append(d.digits + m + 1, k - m - 1);
  } else {
    out.append(d.digits, k);
    out.append(static_cast<std::size_t>(m + 1 - k), '0');
    out.append(".0");
  }
}

bool write_string(std::string& out, std::string_view s) {
  const std::size_t mark = out.size();
  out.push_back('"');
  std::size_t i = 0, run = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint8_t cls = CLASS[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t len = utf8_sequence_length(s, i);
      if (len == 0) {
        out.resize(mark);
        return false;
      }
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 0x08: out.push_back('b'); break;
      case 0x09: out.push_back('t'); break;
      case 0x0A: out.push_back('n'); break;
      case 0x0C: out.push_back('f'); break;
      case 0x0D: out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
  return true;
}

enum class Style { Compact, Canonical };

// Past this many buffered bytes a writer with a sink hands the chunk on, so digests and size
// checks of multi-megabyte values never hold the whole text.
constexpr std::size_t CHUNK_BYTES = 64 * 1024;

class Writer {
public:
  Writer(std::string& out, Style style, const ChunkSink* sink = nullptr) : m_out(out), m_style(style), m_sink(sink) {}

  void flush() {
    if (m_sink != nullptr && !m_out.empty()) {
      (*m_sink)(m_out);
      m_out.clear();
    }
  }

  bool write(const Value& v) {
    if (m_sink != nullptr && m_out.size() >= CHUNK_BYTES) flush();
    switch (v.type()) {
      case Value::value_t::null: m_out.append("null"); return true;
      case Value::value_t::boolean: m_out.append(v.get<bool>() ? "true" : "false"); return true;
      case Value::value_t::number_unsigned:
        append_json_integer(m_out, static_cast<std::uint64_t>(v.get_ref<const Value::number_unsigned_t&>()));
        return true;
      case Value::value_t::number_integer:
        append_json_integer(m_out, static_cast<std::int64_t>(v.get_ref<const Value::number_integer_t&>()));
        return true;
      case Value::value_t::number_float:
        if (!append_json_float(m_out, v.get_ref<const Value::number_float_t&>(),
                               m_style == Style::Compact ? FloatForm::Compact : FloatForm::Canonical)) {
          return fail("non-finite number");
        }
        return true;
      case Value::value_t::string:
        if (!write_string(m_out, v.get_ref<const Value::string_t&>())) return fail("string is not valid UTF-8");
        return true;
      case Value::value_t::array: {
        m_out.push_back('[');
        bool first = true;
        for (const auto& item : v.get_ref<const Value::array_t&>()) {
          if (!first) m_out.push_back(',');
          first = false;
          if (!write(item)) return false;
        }
        m_out.push_back(']');
        return true;
      }
      case Value::value_t::object: return write_object(v.get_ref<const Value::object_t&>());
      default: return fail("value is not JSON");
    }
  }

  const std::string& error() const { return m_error; }

private:
  bool fail(const char* message) {
    m_error = message;
    return false;
  }

  bool member(const std::string& key, const Value& value) {
    if (!write_string(m_out, key)) return fail("key is not valid UTF-8");
    m_out.push_back(':');
    return write(value);
  }

  bool write_object(const Value::object_t& members) {
    m_out.push_back('{');
    bool first = true;
    if (m_style == Style::Compact || !needs_utf16_sort(members)) {
      // The map's byte order equals UTF-16 order unless a key holds a character at or above
      // U+E000, so the common case needs no sort.
      for (const auto& [key, value] : members) {
        if (!first) m_out.push_back(',');
        first = false;
        if (!member(key, value)) return false;
      }
    } else {
      std::vector<const Value::object_t::value_type*> order;
      order.reserve(members.size());
      for (const auto& entry : members) order.push_back(&entry);
      std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return compare_utf16_keys(a->first, b->first) < 0;
      });
      for (const auto* entry : order) {
        if (!first) m_out.push_back(',');
        first = false;
        if (!member(entry->first, entry->second)) return false;
      }
    }
    m_out.push_back('}');
    return true;
  }

  static bool needs_utf16_sort(const Value::object_t& members) {
    for (const auto& entry : members) {
      for (char ch : entry.first) {
        if (static_cast<unsigned char>(ch) >= 0xEE) return true;
      }
    }
    return false;
  }

  std::string& m_out;
  Style m_style;
  const ChunkSink* m_sink;
  std::string m_error;
};

std::expected<void, WriteError> write_chunked(const Value& value, Style style, const ChunkSink& sink) {
  std::string buffer;
  buffer.reserve(CHUNK_BYTES + 1024);
  Writer writer(buffer, style, &sink);
  try {
    if (!writer.write(value)) return std::unexpected(WriteError{writer.error()});
  } catch (const std::exception&) {
    return std::unexpected(WriteError{"JSON value could not be written"});
  }
  writer.flush();
  return {};
}

std::expected<void, WriteError> write_with(const Value& value, std::string& out, Style style) {
  const std::size_t mark = out.size();
  Writer writer(out, style);
  try {
    if (writer.write(value)) return {};
  } catch (const std::exception&) {
    out.resize(mark);
    return std::unexpected(WriteError{"JSON value could not be written"});
  }
  out.resize(mark);
  return std::unexpected(WriteError{writer.error()});
}

// The first UTF-16 code unit of the character that starts at s[i], and its length in bytes.
// Invalid UTF-8 yields the byte itself, so ordering still terminates and stays total.
std::pair<std::uint32_t, std::size_t> utf16_unit_at(std::string_view s, std::size_t i) noexcept {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = utf8_sequence_length(s, i);
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 2: return {((c & 0x1Fu) << 6) | (at(i + 1) & 0x3F), 2};
    case 3: return {((c & 0x0Fu) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F), 3};
    case 4: {
      std::uint32_t cp = ((c & 0x07u) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) |
                         (at(i + 3) & 0x3F);
      // Mark supplementary characters by their full code point shifted above the BMP, keyed by
      // the high surrogate first: high surrogate, then low surrogate.
      std::uint32_t v = cp - 0x10000;
      return {((0xD800u + (v >> 10)) << 16) | (0xDC00u + (v & 0x3FF)), 4};
    }
    default: return {c, 1};
  }
}

}  // namespace

std::strong_ordering compare_utf16_keys(std::string_view a, std::string_view b) noexcept {
  // Skip the common prefix bytewise, then back up to the start of the character holding the first
  // difference (continuation bytes are 10xxxxxx) and compare that character's code units.
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() <=> b.size();
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  std::uint32_t ua = utf16_unit_at(a, i).first;
  std::uint32_t ub = utf16_unit_at(b, i).first;
  // A supplementary character is encoded as (high << 16 | low); a BMP unit is below 0x10000.
  // Compare by first unit, then by the second.
  std::uint32_t fa = ua > 0xFFFF ? ua >> 16 : ua;
  std::uint32_t fb = ub > 0xFFFF ? ub >> 16 : ub;
  if (fa != fb) return fa <=> fb;
  std::uint32_t sa = ua > 0xFFFF ? (ua & 0xFFFF) : 0;
  std::uint32_t sb = ub > 0xFFFF ? (ub & 0xFFFF) : 0;
  if (sa != sb) return sa <=> sb;
  // Same first unit and same second unit can only mean invalid bytes met: fall back to bytes.
  return a.substr(i) <=> b.substr(i);
}

bool append_json_string(std::string& out, std::string_view text) { return write_string(out, text); }

bool append_json_float(std::string& out, double x, FloatForm form) {
  if (!std::isfinite(x)) return false;
  if (x == 0.0) {
    if (form == FloatForm::Canonical) {
      out.push_back('0');
    } else {
      out.append(std::signbit(x) ? "-0.0" : "0.0");
    }
    return true;
  }
  Digits d = shortest_digits(x);
  if (d.negative) out.push_back('-');
  int m = d.exponent;
  if (m >= -5 && m <= 15) {
    append_plain_form(out, d);
  } else if (form == FloatForm::Canonical && m == -6) {
    append_plain_form(out, d);  // 0. then five zeros then the digits
  } else if (form == FloatForm::Canonical && m >= 16 && m <= 20) {
    out.append(d.digits, d.count);
    out.append(static_cast<std::size_t>(m + 1 - d.count), '0');
  } else {
    append_exponent_form(out, d);
  }
  return true;
}

void append_json_integer(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::expected<std::string, WriteError> encode_json_value(const Value& value) {
  // Sizing first costs one more walk but saves the reallocation copies and page faults of growing
  // a multi-megabyte buffer, which cost more than the walk.
  std::string out;
  if (value.is_array() || value.is_object()) {
    auto size = compact_json_size(value);
    if (!size) return std::unexpected(std::move(size.error()));
    out.reserve(*size);
  } else {
    out.reserve(128);
  }
  if (auto r = write_with(value, out, Style::Compact); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, WriteError> write_compact_json(const Value& value, std::string& out) {
  return write_with(value, out, Style::Compact);
}

std::expected<std::string, WriteError> canonical_json_bytes(const Value& value) {
  // Sized first, for the same reason as the compact form.
  std::string out;
  if (value.is_array() || value.is_object()) {
    std::size_t total = 0;
    ChunkSink count = [&total](std::string_view chunk) { total += chunk.size(); };
    if (auto r = write_chunked(value, Style::Canonical, count); !r) return std::unexpected(std::move(r.error()));
    out.reserve(total);
  } else {
    out.reserve(128);
  }
  if (auto r = write_with(value, out, Style::Canonical); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, WriteError> write_canonical_json(const Value& value, std::string& out) {
  return write_with(value, out, Style::Canonical);
}

std::expected<std::size_t, WriteError> compact_json_size(const Value& value) {
  std::size_t total = 0;
  ChunkSink count = [&total](std::string_view chunk) { total += chunk.size(); };
  if (auto r = write_chunked(value, Style::Compact, count); !r) return std::unexpected(std::move(r.error()));
  return total;
}

std::expected<void, WriteError> stream_canonical_json(const Value& value, const ChunkSink& sink) {
  return write_chunked(value, Style::Canonical, sink);
}

std::optional<int> decimal_places(const Value& value) {
  std::string text;
  if (value.is_number_integer() || value.is_number_unsigned()) return 0;
  if (!value.is_number_float()) return std::nullopt;
  if (!append_json_float(text, value.get<double>(), FloatForm::Compact)) return std::nullopt;
  std::string_view t = text;
  int exponent = 0;
  std::string_view mantissa = t;
  if (auto e = t.find('e'); e != std::string_view::npos) {
    mantissa = t.substr(0, e);
    std::string_view ex = t.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
    if (neg) exponent = -exponent;
  }
  int fraction = 0;
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    fraction = static_cast<int>(mantissa.size() - dot - 1);
  }
  return std::max(0, fraction - exponent);
}

}  // namespace vl::json
