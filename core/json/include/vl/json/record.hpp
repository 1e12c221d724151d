#pragma once
// Record descriptors: a record type's JSON form, described once by its members in declaration
// order, read and written by the same walk for every record.
//
// A record is read from an object with exactly its keys (any order; optional members absent or
// null) or from an array holding every member in declaration order; it is written as an object
// with every member in declaration order, absent optionals as null. JSON members of a record
// (`Document`) share the arena of the text they were read from: however large, they are never
// copied.
//
// A type takes part by an overload found by argument-dependent lookup:
//
//   constexpr auto json_record(const SpatialActor*) {
//     return json::describe<SpatialActor>("SpatialActor", json::field("kind", &SpatialActor::kind),
//                                         json::field("id", &SpatialActor::id));
//   }
//
// Members may be std::string, std::int64_t, std::uint32_t, bool, json::Document, a described
// record, a std::vector of texts or of described records, or a std::optional of any of these
// (optional members may be absent or null).
#include "vl/json/args.hpp"
#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vl::json {

namespace record_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace record_detail

template <class R, class M>
struct Field {
  using Record = R;
  using Type = M;
  static constexpr bool OPTIONAL = record_detail::is_optional<M>::value;
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

template <class R, class... F>
struct RecordDescriptor {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t SIZE = sizeof...(F);
};

template <class R, class... F>
constexpr RecordDescriptor<R, F...> describe(std::string_view name, F... fields) {
  return RecordDescriptor<R, F...>{name, std::tuple<F...>(fields...)};
}

template <class T>
concept Described = requires { json_record(static_cast<const T*>(nullptr)); };

template <Described T>
std::expected<T, std::string> read_record(const Value& value, const Document& owner);
template <Described T>
std::expected<T, std::string> read_record(const Document& document) {
  return read_record<T>(document, document);
}
template <Described T>
[[nodiscard]] bool write_record(std::string& out, const T& record);

namespace record_detail {

using Failure = std::optional<std::string>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string quoted_keys(const std::string_view* keys, std::size_t n);
std::string record_text(std::string_view name);
Failure unknown_field(std::string_view key, const std::string_view* keys, std::size_t n);
Failure missing_field(std::string_view key);
Failure too_short(std::size_t found, std::string_view name, std::size_t expected);
Failure too_long(std::size_t found);

Failure read_member(const Value& v, const Document& owner, std::string& out);
Failure read_member(const Value& v, const Document& owner, std::int64_t& out);
Failure read_member(const Value& v, const Document& owner, std::uint32_t& out);
Failure read_member(const Value& v, const Document& owner, bool& out);
Failure read_member(const Value& v, const Document& owner, std::vector<std::string>& out);
Failure read_member(const Value& v, const Document& owner, Document& out);

template <Described T>
Failure read_member(const Value& v, const Document& owner, T& out) {
  auto r = read_record<T>(v, owner);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

template <Described T>
Failure read_member(const Value& v, const Document& owner, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type_reason(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const Value& item : v.items()) {
    if (auto f = read_member(item, owner, out.emplace_back())) return f;
  }
  return std::nullopt;
}

template <class T>
Failure read_member(const Value& v, const Document& owner, std::optional<T>& out) {
  T value{};
  if (auto f = read_member(v, owner, value)) return f;
  out = std::move(value);
  return std::nullopt;
}

template <class D, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(const D& d, std::index_sequence<I...>) {
  return {std::get<I>(d.fields).key...};
}

inline void write_member(ObjectWriter& w, std::string_view key, const std::string& v) { w.text(key, v); }
inline void write_member(ObjectWriter& w, std::string_view key, std::int64_t v) { w.integer(key, v); }
inline void write_member(ObjectWriter& w, std::string_view key, std::uint32_t v) { w.unsigned_integer(key, v); }
inline void write_member(ObjectWriter& w, std::string_view key, bool v) { w.boolean(key, v); }
inline void write_member(ObjectWriter& w, std::string_view key, const Document& v) { w.value(key, v); }
inline void write_member(ObjectWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.text_list(key, v);
}
template <Described T>
void write_member(ObjectWriter& w, std::string_view key, const T& v) {
  w.nested(key, [&v](std::string& out) { return write_record(out, v); });
}
template <Described T>
void write_member(ObjectWriter& w, std::string_view key, const std::vector<T>& v) {
  w.nested(key, [&v](std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.push_back(',');
      if (!write_record(out, v[i])) return false;
    }
    out.push_back(']');
    return true;
  });
}
template <class T>
void write_member(ObjectWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v) {
    write_member(w, key, *v);
  } else {
    w.null(key);
  }
}

}  // namespace record_detail

template <Described T>
std::expected<T, std::string> read_record(const Value& v, const Document& owner) {
  using namespace record_detail;
  static constexpr auto d = json_record(static_cast<const T*>(nullptr));
  constexpr std::size_t N = decltype(d)::SIZE;
  static constexpr auto keys = keys_of(d, std::make_index_sequence<N>());
  T record{};
  // Reads the value of field `index` into the record.
  auto member = [&]<std::size_t... I>(std::size_t index, const Value& value, std::index_sequence<I...>) {
    Failure failure;
    (void)((index == I ? (failure = read_member(value, owner, record.*(std::get<I>(d.fields).member)), true) : false) ||
           ...);
    return failure;
  };
  auto optional_at = []<std::size_t... I>(std::size_t index, std::index_sequence<I...>) {
    bool optional = false;
    (void)((index == I ? (optional = std::tuple_element_t<I, decltype(d.fields)>::OPTIONAL, true) : false) || ...);
    return optional;
  };
  const auto seq = std::make_index_sequence<N>();
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (const Member& m : v.members()) {
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == m.key()) {
          index = i;
          break;
        }
      }
      if (index == N) return std::unexpected(std::move(*unknown_field(m.key(), keys.data(), N)));
      seen[index] = true;
      if (optional_at(index, seq) && m.value().is_null()) continue;
      if (auto f = member(index, m.value(), seq)) return std::unexpected(std::move(*f));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !optional_at(i, seq)) return std::unexpected(std::move(*missing_field(keys[i])));
    }
    return record;
  }
  if (v.is_array()) {
    auto items = v.items();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= items.size()) return std::unexpected(std::move(*too_short(items.size(), d.name, N)));
      if (optional_at(i, seq) && items[i].is_null()) continue;
      if (auto f = member(i, items[i], seq)) return std::unexpected(std::move(*f));
    }
    if (items.size() > N) return std::unexpected(std::move(*too_long(items.size())));
    return record;
  }
  return std::unexpected(invalid_type_reason(v, record_text(d.name)));
}

template <Described T>
bool write_record(std::string& out, const T& record) {
  static constexpr auto d = json_record(static_cast<const T*>(nullptr));
  ObjectWriter w(out);
  std::apply([&](const auto&... f) { (record_detail::write_member(w, f.key, record.*(f.member)), ...); }, d.fields);
  return w.finish();
}

}  // namespace vl::json
