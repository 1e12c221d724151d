#include "vl/json/value.hpp"

#include <limits>

namespace vl::json {

Kind kind_of(const Value& value) noexcept {
  switch (value.type()) {
    case Value::value_t::null: return Kind::Null;
    case Value::value_t::boolean: return Kind::Boolean;
    case Value::value_t::number_unsigned: return Kind::Unsigned;
    case Value::value_t::number_integer:
      return value.get_ref<const Value::number_integer_t&>() < 0 ? Kind::Negative : Kind::Unsigned;
    case Value::value_t::number_float: return Kind::Float;
    case Value::value_t::string: return Kind::String;
    case Value::value_t::array: return Kind::Array;
    case Value::value_t::object: return Kind::Object;
    default: return Kind::Other;
  }
}

std::optional<std::uint64_t> get_u64(const Value& value) noexcept {
  if (value.is_number_unsigned()) return value.get_ref<const Value::number_unsigned_t&>();
  if (value.is_number_integer()) {
    auto v = value.get_ref<const Value::number_integer_t&>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> get_i64(const Value& value) noexcept {
  if (value.is_number_unsigned()) {
    auto v = value.get_ref<const Value::number_unsigned_t&>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get_ref<const Value::number_integer_t&>();
  return std::nullopt;
}

bool json_values_differ(const Value& a, const Value& b) noexcept {
  Kind ka = kind_of(a);
  if (ka != kind_of(b)) return true;
  switch (ka) {
    case Kind::Null: return false;
    case Kind::Boolean: return a.get<bool>() != b.get<bool>();
    case Kind::Unsigned: return *get_u64(a) != *get_u64(b);
    case Kind::Negative: return *get_i64(a) != *get_i64(b);
    case Kind::Float:
      return !(a.get_ref<const Value::number_float_t&>() == b.get_ref<const Value::number_float_t&>());
    case Kind::String: return a.get_ref<const Value::string_t&>() != b.get_ref<const Value::string_t&>();
    case Kind::Array: {
      const auto& xa = a.get_ref<const Value::array_t&>();
      const auto& xb = b.get_ref<const Value::array_t&>();
      if (xa.size() != xb.size()) return true;
      for (std::size_t i = 0; i < xa.size(); ++i) {
        if (json_values_differ(xa[i], xb[i])) return true;
      }
      return false;
    }
    case Kind::Object: {
      const auto& oa = a.get_ref<const Value::object_t&>();
      const auto& ob = b.get_ref<const Value::object_t&>();
      if (oa.size() != ob.size()) return true;
      // Both maps are sorted by key, so members pair up in order.
      for (auto ia = oa.begin(), ib = ob.begin(); ia != oa.end(); ++ia, ++ib) {
        if (ia->first != ib->first || json_values_differ(ia->second, ib->second)) return true;
      }
      return false;
    }
    case Kind::Other: return true;
  }
  return true;
}

bool json_values_differ(const std::optional<Value>& a, const std::optional<Value>& b) noexcept {
  if (!a.has_value() || !b.has_value()) return a.has_value() != b.has_value();
  return json_values_differ(*a, *b);
}

}  // namespace vl::json
