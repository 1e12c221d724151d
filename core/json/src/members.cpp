/*
 * Finds one member's value in an object's text by walking the members in order and checking only
 * the separators; member_text then bounds that value with skip_value, also unchecked.
 */
#include "members.hpp"

#include "lexis.hpp"
#include "vl/json/reader.hpp"

namespace vl::json {

const char* detail::member_value_begin(std::string_view object_text, std::string_view key) {
  const char* p = object_text.data();
  const char* const end = p + object_text.size();
  p = lexis::skip_spaces(p, end);
  if (p == end || *p != '{') return nullptr;
  ++p;
  for (;;) {
    p = lexis::skip_spaces(p, end);
    if (p == end || *p != '"') return nullptr;
    const char* key_begin = p;
    p = lexis::skip_string(p, end);
    const std::string_view quoted_key(key_begin, static_cast<std::size_t>(p - key_begin));
    bool match;
    if (quoted_key.find('\\') == std::string_view::npos) {
      // A key without escapes is compared by the bytes between its quotes; the size check stops a
      // lone quote cut off by the text's end from matching an empty key.
      match = quoted_key.size() >= 2 && quoted_key.substr(1, quoted_key.size() - 2) == key;
    } else {
      auto decoded = read_json(quoted_key);
      match = decoded && decoded->as_string() == key;
    }
    p = lexis::skip_spaces(p, end);
    if (p == end || *p != ':') return nullptr;
    p = lexis::skip_spaces(p + 1, end);
    if (match) return p;
    // Not the key: its value is skipped, and a closing brace here ends the walk with null.
    p = lexis::skip_spaces(lexis::skip_value(p, end), end);
    if (p == end || *p != ',') return nullptr;
    ++p;
  }
}

std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  const char* const value = detail::member_value_begin(object_text, key);
  if (value == nullptr) return std::nullopt;
  const char* const value_end = lexis::skip_value(value, object_text.data() + object_text.size());
  return std::string_view(value, static_cast<std::size_t>(value_end - value));
}

}  // namespace vl::json
