/*
 * Builds the failure texts used when a record is read, and reads single members into their C++
 * types. Each read_member overload checks the Value's kind and range. On success it stores into
 * `out` and answers nullopt; otherwise it leaves `out` as it was and answers a text. Enum cases
 * are matched by their position in a table of wire names. A Document member shares its owner's
 * arena instead of being copied.
 */
#include "vl/json/record.hpp"

#include <limits>

namespace vl::json::record_detail {

// Lists expected keys in backticks: one key alone, two joined by "or", three or more as "one of
// `a`, `b`, `c`"; with n of 0 the text is just "one of ".
std::string quoted_keys(const std::string_view* keys, std::size_t n) {
  std::string out;
  if (n == 1) return "`" + std::string(keys[0]) + "`";
  if (n == 2) return "`" + std::string(keys[0]) + "` or `" + std::string(keys[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "`";
    out += keys[i];
    out += "`";
  }
  return out;
}

std::string record_text(std::string_view name) { return "struct " + std::string(name); }

// For example, key `colour` with keys `color` and `size` gives "unknown field `colour`, expected
// `color` or `size`".
Failure unknown_field(std::string_view key, const std::string_view* keys, std::size_t n) {
  return "unknown field `" + std::string(key) + "`, expected " + quoted_keys(keys, n);
}

Failure missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// For example, 2 found for name P with 3 expected gives "invalid length 2, expected struct P with
// 3 elements".
Failure too_short(std::size_t found, std::string_view name, std::size_t expected) {
  return "invalid length " + std::to_string(found) + ", expected " + record_text(name) + " with " +
         std::to_string(expected) + " elements";
}

// The longer case reports only the length found, not the count expected.
Failure too_long(std::size_t found) {
  return "invalid length " + std::to_string(found) + ", expected fewer elements in array";
}

Failure read_member(const Value& v, const Document&, std::string& out) {
  if (!v.is_string()) return invalid_type_reason(v, "a string");
  out.assign(v.as_string());
  return std::nullopt;
}

// An integer that get_i64 refuses is an unsigned one above the i64 maximum, so as_u64 shows it;
// any non-integer kind gets the generic type text.
Failure read_member(const Value& v, const Document&, std::int64_t& out) {
  if (v.is_integer()) {
    if (auto n = get_i64(v)) {
      out = *n;
      return std::nullopt;
    }
    return "invalid value: integer `" + std::to_string(v.as_u64()) + "`, expected i64";
  }
  return invalid_type_reason(v, "i64");
}

// Only the Unsigned kind converts; a negative integer gets its own message before the generic one
// for other kinds.
Failure read_member(const Value& v, const Document&, std::uint64_t& out) {
  if (auto n = get_u64(v)) {
    out = *n;
    return std::nullopt;
  }
  if (v.is_negative()) return "invalid value: negative integer, expected u64";
  return invalid_type_reason(v, "u64");
}

// Accepts unsigned integers up to the u32 maximum, for example 4294967296 gives "integer
// `4294967296`, expected u32".
Failure read_member(const Value& v, const Document&, std::uint32_t& out) {
  if (v.is_integer()) {
    auto n = get_u64(v);
    if (n && *n <= std::numeric_limits<std::uint32_t>::max()) {
      out = static_cast<std::uint32_t>(*n);
      return std::nullopt;
    }
    // A value get_u64 answers is too large; otherwise the integer is negative and only as_i64
    // shows it.
    std::string shown = n ? std::to_string(*n) : std::to_string(v.as_i64());
    return "invalid value: integer `" + shown + "`, expected u32";
  }
  return invalid_type_reason(v, "u32");
}

Failure read_member(const Value& v, const Document&, bool& out) {
  if (!v.is_boolean()) return invalid_type_reason(v, "a boolean");
  out = v.as_bool();
  return std::nullopt;
}

// Elements go into a local list, so `out` is replaced only once all of them have been read; on the
// first failing element its text is answered and the partial list is dropped.
Failure read_member(const Value& v, const Document& owner, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type_reason(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Value& item : v.items()) {
    // emplace_back gives each element a fresh string to read into.
    if (auto f = read_member(item, owner, list.emplace_back())) return f;
  }
  out = std::move(list);
  return std::nullopt;
}

// Accepts a variant as a bare string or as a one-key object whose value is null, and answers
// through `index` the position of its wire name in `wire`; `index` is untouched on failure.
Failure read_enum_index(const Value& v, std::string_view name, const std::string_view* wire, std::size_t n,
                        std::size_t& index) {
  std::string_view text;
  if (v.is_string()) {
    text = v.as_string();
  } else if (v.is_object()) {
    // A case without data, as a tagged union writes it: {"ready": null}.
    if (v.size() != 1) {
      return "invalid length " + std::to_string(v.size()) + ", expected enum " + std::string(name) +
             " as an object with one key";
    }
    const Member& only = v.members()[0];
    if (!only.value().is_null()) return invalid_type_reason(only.value(), "null for a unit variant");
    text = only.key();
  } else {
    return invalid_type_reason(v, "enum " + std::string(name));
  }
  // The first equal name wins.
  for (std::size_t i = 0; i < n; ++i) {
    if (wire[i] == text) {
      index = i;
      return std::nullopt;
    }
  }
  // The text read is not quoted: it came from outside and may be anything.
  return "unknown variant, expected " + quoted_keys(wire, n);
}

// No copy is made: `out` views `v` inside the owner's arena and keeps that arena alive through the
// shared handle.
Failure read_member(const Value& v, const Document& owner, Document& out) {
  out = owner.share(v);
  return std::nullopt;
}

}  // namespace vl::json::record_detail
