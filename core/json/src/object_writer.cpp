/*
 * Writes one JSON object directly onto the end of a caller's string. The constructor notes the
 * string's length and appends '{'. Each member call adds a comma when needed, the quoted key, a
 * colon and the value, and finish closes the object. Failures go to ok while writing continues;
 * finish checks m_ok and, when it is false, cuts the string back to the noted length.
 */
#include "vl/json/writer.hpp"

namespace vl::json {

ObjectWriter::ObjectWriter(std::string& out) : m_out(out), m_mark(out.size()) { m_out.push_back('{'); }

bool ObjectWriter::open_member(std::string_view key) {
  if (!m_first) m_out.push_back(',');
  m_first = false;
  // A failed key still gets its colon, and the caller skips the value on false.
  bool written = append_json_string(m_out, key);
  ok(written);
  m_out.push_back(':');
  return written;
}

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value) {
  if (open_member(key)) ok(append_json_string(m_out, value));
  return *this;
}

ObjectWriter& ObjectWriter::optional_text(std::string_view key, const std::optional<std::string>& value) {
  // An absent value is written as null.
  if (!value) return null(key);
  return text(key, *value);
}

ObjectWriter& ObjectWriter::integer(std::string_view key, std::int64_t value) {
  if (open_member(key)) append_json_integer(m_out, value);
  return *this;
}

ObjectWriter& ObjectWriter::unsigned_integer(std::string_view key, std::uint64_t value) {
  if (open_member(key)) append_json_integer(m_out, value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view key, bool value) {
  if (open_member(key)) m_out.append(value ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view key) {
  if (open_member(key)) m_out.append("null");
  return *this;
}

ObjectWriter& ObjectWriter::value(std::string_view key, const Value& value) {
  if (open_member(key)) ok(write_compact_json(value, m_out).has_value());
  return *this;
}

ObjectWriter& ObjectWriter::text_list(std::string_view key, std::span<const std::string> items) {
  if (!open_member(key)) return *this;
  m_out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) m_out.push_back(',');
    ok(append_json_string(m_out, items[i]));
  }
  m_out.push_back(']');
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view json_text) {
  if (open_member(key)) m_out.append(json_text);
  return *this;
}

ObjectWriter& ObjectWriter::members_of(std::string_view object_json) {
  // Splices the members of an object text such as {"a":1}, without its braces; anything else is a
  // failure, and {} adds nothing, not even a comma.
  if (object_json.size() < 2 || object_json.front() != '{' || object_json.back() != '}') {
    ok(false);
    return *this;
  }
  const std::string_view inside = object_json.substr(1, object_json.size() - 2);
  if (inside.empty()) return *this;
  if (!m_first) m_out.push_back(',');
  m_first = false;
  m_out.append(inside);
  return *this;
}

bool ObjectWriter::finish() {
  // The brace goes in before the check, so on failure the resize to m_mark removes it along with
  // everything written since the constructor.
  m_out.push_back('}');
  if (m_ok) return true;
  m_out.resize(m_mark);
  return false;
}

}  // namespace vl::json
