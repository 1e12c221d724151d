#pragma once
// The JSON value shared by every module.
//
// A `Value` is a 16-byte tagged node: numbers by the kind their text gave them, strings (eight
// bytes or fewer held in the node itself), arrays as contiguous nodes, objects as member arrays
// sorted by key bytes (lookup by binary search). Nodes never own memory: they live in the arena of
// a `Document`, which owns the root node and shares its arena with every document made from a part
// of it, so a member can leave the text it was read from without a copy. Values are never changed
// once built; `Builder` makes new ones, and a document's edits rebuild it.
//
// A `Value` cannot be copied on its own (a copy would outlive the arena it points into): hold a
// `const Value&` while the document lives, or a `Document` to keep it.
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::json {

// Number kinds by text: a non-negative integer that fits is Unsigned, a negative one that fits is
// Negative, everything else (fraction, exponent, too large, -0) is Float. A value built in memory
// from a signed integer counts by its sign.
enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

namespace detail {
class Arena;
class Assembler;
struct ValueAccess;
struct BuilderState;
}  // namespace detail

// The value types live in a namespace of their own, so that a call such as
// `encode_json_value(document)` in another module finds that module's function, not this one's
// by argument-dependent lookup. They are used as vl::json::Value and so on.
namespace types {

class Document;
class Builder;
struct Member;
class Init;

class Value {
public:
  Kind kind() const noexcept { return m_kind; }
  bool is_null() const noexcept { return m_kind == Kind::Null; }
  bool is_boolean() const noexcept { return m_kind == Kind::Boolean; }
  bool is_unsigned() const noexcept { return m_kind == Kind::Unsigned; }
  bool is_negative() const noexcept { return m_kind == Kind::Negative; }
  bool is_integer() const noexcept { return m_kind == Kind::Unsigned || m_kind == Kind::Negative; }
  bool is_float() const noexcept { return m_kind == Kind::Float; }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return m_kind == Kind::String; }
  bool is_array() const noexcept { return m_kind == Kind::Array; }
  bool is_object() const noexcept { return m_kind == Kind::Object; }

  // Raw access by kind; a value of another kind gives false, 0 or an empty text.
  bool as_bool() const noexcept { return m_kind == Kind::Boolean && m_u.boolean; }
  std::uint64_t as_u64() const noexcept { return m_kind == Kind::Unsigned ? m_u.u : 0; }
  std::int64_t as_i64() const noexcept { return m_kind == Kind::Negative ? m_u.i : 0; }
  double as_double() const noexcept { return m_kind == Kind::Float ? m_u.d : 0.0; }
  // Any number as a double (integers beyond 2^53 round); 0 for a value that is not a number.
  double number() const noexcept;
  std::string_view as_string() const noexcept {
    if (m_kind != Kind::String) return {};
    return {(m_flags & INLINE_TEXT) != 0 ? m_u.inline_text : m_u.text, m_size};
  }

  // Elements of an array, members of an object (ascending byte order of keys); 0 otherwise.
  std::size_t size() const noexcept { return m_kind == Kind::Array || m_kind == Kind::Object ? m_size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const Value> items() const noexcept;
  std::span<const Member> members() const noexcept;

  // The member under `key`, or null when this is not an object or has no such member.
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The member under `key`; a null value when absent (use find() where absent and null differ).
  const Value& operator[](std::string_view key) const noexcept;
  const Value& operator[](const char* key) const noexcept { return (*this)[std::string_view(key)]; }
  const Value& operator[](const std::string& key) const noexcept { return (*this)[std::string_view(key)]; }
  // The element at `index`; a null value past the end or when this is not an array.
  template <std::integral I>
  const Value& operator[](I index) const noexcept {
    return element(static_cast<std::size_t>(index));
  }

  // Kind-aware equality: numbers equal only within one kind (1 != 1.0; 0.0 == -0.0; NaN differs
  // from itself), strings by bytes, arrays in order, objects member by member.
  friend bool operator==(const Value& a, const Value& b) noexcept;
  // Against a scalar, by the same rule: a string of those bytes, a boolean, null, an integer of
  // the kind its sign gives, a float.
  friend bool operator==(const Value& a, std::string_view b) noexcept { return a.is_string() && a.as_string() == b; }
  friend bool operator==(const Value& a, const char* b) noexcept { return a == std::string_view(b); }
  friend bool operator==(const Value& a, std::nullptr_t) noexcept { return a.is_null(); }
  friend bool operator==(const Value& a, bool b) noexcept { return a.is_boolean() && a.as_bool() == b; }
  friend bool operator==(const Value& a, double b) noexcept { return a.is_float() && a.as_double() == b; }
  template <std::integral T>
  requires(!std::same_as<T, bool>) friend bool operator==(const Value& a, T b) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (b < 0) return a.is_negative() && a.as_i64() == static_cast<std::int64_t>(b);
    }
    return a.is_unsigned() && a.as_u64() == static_cast<std::uint64_t>(b);
  }
  // The compact text, for diagnostics.
  friend void PrintTo(const Value& value, std::ostream* os);
  friend std::ostream& operator<<(std::ostream& os, const Value& value);

  // The null value that lookups of absent members answer.
  static const Value& null_value() noexcept;

protected:
  Value() noexcept = default;
  Value(const Value&) noexcept = default;
  Value& operator=(const Value&) noexcept = default;
  ~Value() = default;

private:
  friend class Document;
  friend class Builder;
  friend class detail::Assembler;
  friend struct detail::ValueAccess;
  friend struct Member;

  static constexpr std::uint8_t INLINE_TEXT = 1;  // strings: the bytes are in the node
  static constexpr std::uint8_t UTF16_ORDER = 2;  // objects: a key may sort differently by UTF-16 units
  // Arrays and objects: the reader kept the text they were read from, already in the canonical
  // form, in front of their items or members (vl/json/reader.hpp, canonical_text).
  static constexpr std::uint8_t CANONICAL_TEXT = 4;

  const Value& element(std::size_t index) const noexcept;

  union Payload {
    std::uint64_t u;
    std::int64_t i;
    double d;
    bool boolean;
    const char* text;
    char inline_text[8];
    const Value* items;
    const Member* members;
  } m_u{.u = 0};
  std::uint32_t m_size = 0;
  Kind m_kind = Kind::Null;
  std::uint8_t m_flags = 0;
  std::uint16_t m_unused = 0;
};
static_assert(sizeof(Value) == 16);

struct Member {
  std::string_view key() const noexcept { return m_key.as_string(); }
  const Value& value() const noexcept { return m_value; }

  Value m_key;  // a string node
  Value m_value;
};
static_assert(sizeof(Member) == 32);

// A value that owns its arena: the root of a text read, of a build, or a part of either that
// shares the arena of the whole. Copies share the arena and cost two words; the arena goes when the
// last document using it goes.
class Document : public Value {
public:
  Document() noexcept = default;
  Document(std::nullptr_t) noexcept {}
  Document(bool b) noexcept;
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Document(T n)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      set_integer(static_cast<std::int64_t>(n));
    } else {
      set_unsigned(static_cast<std::uint64_t>(n));
    }
  }
  Document(double d) noexcept;
  Document(std::string_view text);
  Document(const char* text) : Document(std::string_view(text)) {}
  Document(const std::string& text) : Document(std::string_view(text)) {}

  Document(const Document& other) noexcept;
  Document(Document&& other) noexcept;
  Document& operator=(const Document& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  ~Document();

  // A deep copy of any value into a new arena.
  static Document copy_of(const Value& value);
  // A document for `part`, a value inside this document, sharing this document's arena.
  Document share(const Value& part) const noexcept;
  // The length of the text this document's values were read from (the whole text, for a part
  // shared from it); 0 for one built in code. What a value's compact text will take, about, known
  // without writing it.
  std::size_t read_text_bytes() const noexcept;

  const Value& value() const noexcept { return *this; }

  // Edits, by JSON pointer (RFC 6901): the document is rebuilt with the change. `set` replaces a
  // member or element, adds a missing object member, or appends to an array at "-"; `erase`
  // removes one. False (and no change) when the pointer's parent does not exist.
  bool set(std::string_view pointer, const Init& value);
  bool erase(std::string_view pointer);

private:
  friend class Builder;
  friend class detail::Assembler;
  void set_integer(std::int64_t n) noexcept;
  void set_unsigned(std::uint64_t n) noexcept;

  std::shared_ptr<const detail::Arena> m_arena;
};

// One item of `object()` and `array()`: a scalar, a text, or any value (copied).
class Init {
public:
  Init(std::nullptr_t) noexcept : m_kind(Kind::Null) {}
  Init(bool b) noexcept : m_kind(Kind::Boolean) { m_u.boolean = b; }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Init(T n)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        m_kind = Kind::Negative;
        m_u.i = static_cast<std::int64_t>(n);
        return;
      }
    }
    m_kind = Kind::Unsigned;
    m_u.u = static_cast<std::uint64_t>(n);
  }
  Init(double d) noexcept : m_kind(Kind::Float) { m_u.d = d; }
  Init(std::string_view text) noexcept : m_kind(Kind::String), m_text(text) {}
  Init(const char* text) noexcept : Init(std::string_view(text)) {}
  Init(const std::string& text) noexcept : Init(std::string_view(text)) {}
  Init(const Value& value) noexcept : m_value(&value) {}

private:
  friend class Builder;
  Kind m_kind = Kind::Null;
  union {
    bool boolean;
    std::uint64_t u;
    std::int64_t i;
    double d;
  } m_u{};
  std::string_view m_text;
  const Value* m_value = nullptr;
};

struct MemberInit {
  std::string_view key;
  Init value;
};

// Builds one value in its own arena, depth first: begin a container, add its items (each object
// member a key then a value), end it. Object members may come in any order; a key given twice in
// one object is a broken invariant of the caller and ends the process.
class Builder {
public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& null();
  Builder& boolean(bool b);
  Builder& unsigned_integer(std::uint64_t n);
  Builder& signed_integer(std::int64_t n);  // by its sign: 5 is Unsigned, -5 Negative
  Builder& floating(double d);
  Builder& string(std::string_view text);
  Builder& value(const Value& v);  // a deep copy
  Builder& item(const Init& init);
  Builder& begin_array();
  Builder& end_array();
  Builder& begin_object();
  Builder& key(std::string_view k);
  Builder& end_object();

  // The built value; the builder is empty again afterwards.
  Document finish();

private:
  std::unique_ptr<detail::BuilderState> m_state;
  detail::Assembler* m_assembler;
};

}  // namespace types

using types::Builder;
using types::Document;
using types::Init;
using types::Member;
using types::MemberInit;
using types::Value;

// An object from its members (given in any order; keys must differ) and an array from its items.
Document object(std::initializer_list<MemberInit> members = {});
Document array(std::initializer_list<Init> items = {});

// True when the two values differ (the negation of ==). Two absent values are equal; absent and
// present differ.
bool json_values_differ(const Value& a, const Value& b) noexcept;
bool json_values_differ(const std::optional<Document>& a, const std::optional<Document>& b) noexcept;

Kind kind_of(const Value& value) noexcept;

// Checked integer access: a Float never converts (2.0 is not an integer here), and a value outside
// the target range gives nothing instead of wrapping.
std::optional<std::uint64_t> get_u64(const Value& value) noexcept;
std::optional<std::int64_t> get_i64(const Value& value) noexcept;

}  // namespace vl::json
