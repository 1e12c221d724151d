/*
 * Builds the texts that answer a refused command argument: the full "invalid args" line, and the
 * reasons placed in it for a missing key, a bytes payload where a keyed value was asked, and a
 * member of the wrong type. Each function appends fixed words and its arguments into a fresh
 * string.
 */
#include "vl/json/args.hpp"

namespace vl::json {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out;
  // The fixed words take 32 bytes, so 40 plus the three parts lets every append fit without
  // growing the buffer.
  out.reserve(40 + key.size() + command.size() + reason.size());
  out.append("invalid args `").append(key).append("` for command `").append(command).append("`: ");
  out.append(reason);
  return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string out("command ");
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string out("command ");
  out.append(command).append(" expected a value for key ").append(key);
  out.append(" but the IPC call used a bytes payload");
  return out;
}

std::string_view kind_name(const Value& value) noexcept {
  switch (kind_of(value)) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Unsigned: return "unsigned integer";
    case Kind::Negative: return "negative integer";
    case Kind::Float: return "floating-point number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only when kind_of answers a value outside the eight enumerators handled above.
  return "value";
}

std::string invalid_type_reason(const Value& found, std::string_view expected) {
  std::string out("invalid type: ");
  out.append(kind_name(found)).append(", expected ").append(expected);
  return out;
}

}  // namespace vl::json
