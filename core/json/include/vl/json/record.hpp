#pragma once
// Record descriptors: a record type's JSON form, described once by its members in declaration
// order, read and written by the same walk for every record.
//
// A record is read from an object with exactly its keys (any order; optional members absent or
// null; a `RequiredNullable` member present, null or a value) or from an array holding every
// member in declaration order; it is written as an object with every member in declaration order,
// absent optionals as null. A descriptor may ask instead for its members in ascending byte order
// of their keys, or for absent optionals to be left out (`written_as`). JSON members of a record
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
// Members may be std::string, std::int64_t, std::uint64_t, std::uint32_t, bool, json::Document, a
// wire enumeration, a described record, a std::vector of texts or of described records, or a
// std::optional (may be absent or null) or a RequiredNullable (must be present, may be null) of
// any of these. Integers are read only from integer texts of their range: 1.0, 1e3 and -1 are not
// unsigned integers.
//
// A wire enumeration is an enum whose values, in declaration order, have fixed texts:
//
//   constexpr auto json_enum(const ThreadKind*) {
//     return json::enumeration<ThreadKind>("ThreadKind", {"direct", "group", "broadcast", "unknown"});
//   }
//
// It is read from one of its texts, or from an object with exactly one key that is one of its
// texts and whose value is null (the form a tagged union gives a case without data); it is written
// as its text.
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

// A member whose key must be present and whose value may be null: exactly two cases, a value or
// null, and none for an absent key. Default-constructed or from std::nullopt, it is null (no
// constructor from nullptr: a literal 0 would then be ambiguous for an integer member).
template <class T>
class RequiredNullable {
public:
  using value_type = T;
  constexpr RequiredNullable() noexcept = default;
  constexpr RequiredNullable(std::nullopt_t) noexcept {}
  constexpr RequiredNullable(T value) : m_value(std::move(value)) {}

  constexpr bool is_null() const noexcept { return !m_value.has_value(); }
  constexpr bool has_value() const noexcept { return m_value.has_value(); }
  constexpr const T& operator*() const noexcept { return *m_value; }
  constexpr T& operator*() noexcept { return *m_value; }
  constexpr const T* operator->() const noexcept { return &*m_value; }
  constexpr const std::optional<T>& as_optional() const noexcept { return m_value; }

  friend constexpr bool operator==(const RequiredNullable&, const RequiredNullable&) = default;

private:
  std::optional<T> m_value;
};

// The texts of a wire enumeration's values, in declaration order.
template <class E, std::size_t N>
struct EnumDescriptor {
  std::string_view name;
  std::array<std::string_view, N> wire;
  static constexpr std::size_t SIZE = N;
};

template <class E, std::size_t N>
constexpr EnumDescriptor<E, N> enumeration(std::string_view name, const std::string_view (&wire)[N]) {
  static_assert(std::is_enum_v<E>);
  EnumDescriptor<E, N> d{name, {}};
  for (std::size_t i = 0; i < N; ++i) d.wire[i] = wire[i];
  return d;
}
template <class E, std::size_t N>
constexpr EnumDescriptor<E, N> enumeration(std::string_view name, const std::array<std::string_view, N>& wire) {
  static_assert(std::is_enum_v<E>);
  return EnumDescriptor<E, N>{name, wire};
}

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  json_enum(static_cast<const E*>(nullptr));
};

// The text of an enumeration value ("" for a value outside its descriptor).
template <WireEnum E>
constexpr std::string_view wire_name(E value) noexcept {
  constexpr auto d = json_enum(static_cast<const E*>(nullptr));
  const auto index = static_cast<std::size_t>(value);
  return index < d.wire.size() ? d.wire[index] : std::string_view();
}

// Reads an enumeration value by the rule above; the failure is a description that never quotes
// the text that was read.
template <WireEnum E>
std::expected<E, std::string> read_enum(const Value& value);

// How a record is written: members in declaration order or in ascending byte order of their keys
// (as a generic JSON value lists them), and absent optionals as null or left out.
enum class KeyOrder : std::uint8_t { Declaration, Ascending };
enum class AbsentOptional : std::uint8_t { Null, Omitted };
struct WriteForm {
  KeyOrder order = KeyOrder::Declaration;
  AbsentOptional absent = AbsentOptional::Null;
};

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
  WriteForm form{};
  static constexpr std::size_t SIZE = sizeof...(F);

  constexpr RecordDescriptor written_as(WriteForm f) const {
    RecordDescriptor copy = *this;
    copy.form = f;
    return copy;
  }
};

template <class R, class... F>
constexpr RecordDescriptor<R, F...> describe(std::string_view name, F... fields) {
  return RecordDescriptor<R, F...>{name, std::tuple<F...>(fields...), WriteForm{}};
}

template <class T>
concept Described = requires {
  json_record(static_cast<const T*>(nullptr));
};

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
Failure read_member(const Value& v, const Document& owner, std::uint64_t& out);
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

// The index of the enumeration value that `v` names among `wire`, or a failure.
Failure read_enum_index(const Value& v, std::string_view name, const std::string_view* wire, std::size_t n,
                        std::size_t& index);

template <WireEnum E>
Failure read_member(const Value& v, const Document&, E& out) {
  auto r = read_enum<E>(v);
  if (!r) return std::move(r.error());
  out = *r;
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

// The value's kind first, so that a kind which itself accepts null (a JSON member) keeps it.
template <class T>
Failure read_member(const Value& v, const Document& owner, RequiredNullable<T>& out) {
  T value{};
  if (auto f = read_member(v, owner, value)) {
    if (!v.is_null()) return f;
    out = std::nullopt;
    return std::nullopt;
  }
  out = std::move(value);
  return std::nullopt;
}

template <class D, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(const D& d, std::index_sequence<I...>) {
  return {std::get<I>(d.fields).key...};
}

inline void write_member(ObjectWriter& w, std::string_view key, const std::string& v) { w.text(key, v); }
inline void write_member(ObjectWriter& w, std::string_view key, std::int64_t v) { w.integer(key, v); }
inline void write_member(ObjectWriter& w, std::string_view key, std::uint64_t v) { w.unsigned_integer(key, v); }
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
template <WireEnum E>
void write_member(ObjectWriter& w, std::string_view key, E v) {
  w.text(key, wire_name(v));
}
template <class T>
void write_member(ObjectWriter& w, std::string_view key, const RequiredNullable<T>& v) {
  if (v.has_value()) {
    write_member(w, key, *v);
  } else {
    w.null(key);
  }
}
template <class T>
void write_member(ObjectWriter& w, std::string_view key, const std::optional<T>& v, AbsentOptional absent) {
  if (v) {
    write_member(w, key, *v);
  } else if (absent == AbsentOptional::Null) {
    w.null(key);
  }
}

// The field indices of `keys` in ascending byte order of the keys (char_traits<char> compares as
// unsigned bytes); a key given twice is refused at compile time.
template <std::size_t N>
constexpr std::array<std::size_t, N> ascending_key_order(const std::array<std::string_view, N>& keys) {
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  for (std::size_t i = 1; i < N; ++i) {
    for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) {
      std::size_t t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  }
  for (std::size_t i = 1; i < N; ++i) {
    if (keys[order[i]] == keys[order[i - 1]]) throw "a record describes one key twice";
  }
  return order;
}

}  // namespace record_detail

template <Described T>
std::expected<T, std::string> read_record(const Value& v, const Document& owner) {
  using namespace record_detail;
  static constexpr auto d = json_record(static_cast<const T*>(nullptr));
  constexpr std::size_t N = decltype(d)::SIZE;
  static constexpr auto keys = keys_of(d, std::make_index_sequence<N>());
  static_assert(ascending_key_order(keys).size() == N);  // a key described twice does not compile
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

template <WireEnum E>
std::expected<E, std::string> read_enum(const Value& value) {
  static constexpr auto d = json_enum(static_cast<const E*>(nullptr));
  std::size_t index = 0;
  if (auto f = record_detail::read_enum_index(value, d.name, d.wire.data(), d.wire.size(), index)) {
    return std::unexpected(std::move(*f));
  }
  return static_cast<E>(index);
}

// The keys of a record's optional members, in declaration order.
template <Described T>
constexpr auto optional_keys() {
  constexpr auto d = json_record(static_cast<const T*>(nullptr));
  using Fields = decltype(d.fields);
  constexpr std::size_t N = std::tuple_size_v<std::remove_const_t<Fields>>;
  constexpr std::size_t M = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{std::tuple_element_t<I, std::remove_const_t<Fields>>::OPTIONAL} + ... + 0);
  }
  (std::make_index_sequence<N>());
  std::array<std::string_view, M> keys{};
  std::size_t at = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::tuple_element_t<I, std::remove_const_t<Fields>>::OPTIONAL ? (void)(keys[at++] = std::get<I>(d.fields).key)
                                                                     : void()),
     ...);
  }
  (std::make_index_sequence<N>());
  return keys;
}

template <Described T>
bool write_record(std::string& out, const T& record) {
  using namespace record_detail;
  static constexpr auto d = json_record(static_cast<const T*>(nullptr));
  constexpr std::size_t N = decltype(d)::SIZE;
  static constexpr auto keys = keys_of(d, std::make_index_sequence<N>());
  static constexpr auto ascending = ascending_key_order(keys);
  ObjectWriter w(out);
  auto write_field = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    const auto& f = std::get<I>(d.fields);
    if constexpr (std::tuple_element_t<I, decltype(d.fields)>::OPTIONAL) {
      write_member(w, f.key, record.*(f.member), d.form.absent);
    } else {
      write_member(w, f.key, record.*(f.member));
    }
  };
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    if constexpr (d.form.order == KeyOrder::Ascending) {
      (write_field(std::integral_constant<std::size_t, ascending[J]>()), ...);
    } else {
      (write_field(std::integral_constant<std::size_t, J>()), ...);
    }
  }
  (std::make_index_sequence<N>());
  return w.finish();
}

}  // namespace vl::json
