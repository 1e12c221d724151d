#include "vl/json/quoted.hpp"

#include "vl/json/utf8.hpp"
#include "vl/json/writer.hpp"

#include <algorithm>
#include <cstdint>

namespace vl::json {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// One step of decoding at s[i]: the bytes it covers, and whether they form a character (else they
// are one maximal ill-formed subpart, which becomes one U+FFFD; a byte that starts nothing is one).
struct Step {
  std::size_t bytes;
  bool valid;
};

Step step_at(std::string_view s, std::size_t i) noexcept {
  const Utf8Sequence sequence = utf8_sequence_at(s, i);
  return {sequence.accepted == 0 ? 1 : sequence.accepted, sequence.complete};
}

// Appends `text` to `out` with every maximal ill-formed subpart replaced, stopping before the
// character that would take the appended bytes past `limit`. True when the text was cut.
bool append_replaced(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Step step = step_at(text, i);
    const std::string_view piece = step.valid ? text.substr(i, step.bytes) : REPLACEMENT;
    if (used + piece.size() > limit) return true;
    out.append(piece);
    used += piece.size();
    i += step.bytes;
  }
  return false;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_replaced(out, bytes, static_cast<std::size_t>(-1));
  return out;
}

std::string quoted(std::string_view text) { return json::quoted(std::string_view(), text, std::string_view()); }

std::string quoted(std::string_view before, std::string_view outside, std::string_view after) {
  constexpr std::size_t UNLIMITED = static_cast<std::size_t>(-1);
  std::string text;
  text.reserve(before.size() + std::min(outside.size(), QUOTED_MAX_BYTES) + QUOTED_CUT_MARKER.size() + after.size());
  append_replaced(text, before, UNLIMITED);
  if (append_replaced(text, outside, QUOTED_MAX_BYTES)) text.append(QUOTED_CUT_MARKER);
  append_replaced(text, after, UNLIMITED);
  std::string out;
  out.reserve(text.size() + 2);
  // The text is valid UTF-8 by now, so the house writer (which refuses anything else) takes it.
  if (!append_json_string(out, text)) out = "\"\"";
  return out;
}

}  // namespace vl::json
