// The compact checker: whether a text is already what the compact writer writes, judged by the
// writer's own rules (written_form.hpp). Kept in step with the writer by JsonFuzz.ReplayAndGenerated
// (tests/core/json/fuzz: a text is judged compact exactly when writing its value anew gives it
// back, and the writer's every text is judged compact), with CompactText.AgreesWithReadingAndWritingAnew
// and CompactText.LargeTextsAsTheWriterMakesThem for the cases by name.
#include "vl/json/compact_text.hpp"

#include "lexis.hpp"
#include "members.hpp"
#include "vl/json/utf8.hpp"
#include "written_form.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vl::json {
namespace {

// One object being read: the key before the one being read, to keep them in strictly ascending
// byte order. A key with escapes is compared by the bytes it stands for, decoded into one of two
// buffers (the previous key may sit in the other); such a key is named by its buffer rather than
// viewed, so that frames may move.
struct Frame {
  bool object = false;
  bool has_key = false;
  std::string_view plain_key;  // the key as it stands in the text, when it has no escape
  int decoded_key = -1;        // else the buffer that holds it
  std::string decoded[2];

  std::string_view key() const noexcept { return decoded_key < 0 ? plain_key : std::string_view(decoded[decoded_key]); }
};

class Scanner {
public:
  Scanner(const char* end, std::size_t max_depth) : m_end(end), m_max_depth(max_depth) {}

  // Past the compact value that starts at p, or null when there is none there.
  const char* value(const char* p);

private:
  // Past the closing quote of the compact string at p (on its opening quote), or null; `escaped`
  // is set when it holds an escape.
  const char* string(const char* p, bool& escaped) const noexcept;
  // Past a member's key and its colon, the key checked against the one before it in `frame`.
  const char* key(const char* p, Frame& frame);
  const char* number(const char* p) const noexcept;
  const char* literal(const char* p, std::string_view word) const noexcept {
    if (static_cast<std::size_t>(m_end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
      return nullptr;
    }
    return p + word.size();
  }

  const char* m_end;
  std::size_t m_max_depth;
  std::vector<Frame> m_frames;  // kept across values; m_depth of them are open
  std::size_t m_depth = 0;
};

const char* Scanner::string(const char* p, bool& escaped) const noexcept {
  ++p;
  for (;;) {
    p = written::plain_run_end(p, m_end);
    if (p == m_end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      if (written::written_escape(p, m_end) < 0) return nullptr;
      escaped = true;
      p += written::escape_length(p);
      continue;
    }
    if (c < 0x20) return nullptr;
    // A multi-byte character: written as it stands once it is well formed.
    const Utf8Sequence sequence = utf8_sequence_at(std::string_view(p, static_cast<std::size_t>(m_end - p)), 0);
    if (!sequence.complete) return nullptr;
    p += sequence.accepted;
  }
}

const char* Scanner::key(const char* p, Frame& frame) {
  if (p == m_end || *p != '"') return nullptr;
  bool escaped = false;
  const char* end = string(p, escaped);
  if (end == nullptr) return nullptr;
  const std::string_view text(p + 1, static_cast<std::size_t>(end - p - 2));
  std::string_view key = text;
  int slot = -1;
  if (escaped) {
    slot = frame.decoded_key == 0 ? 1 : 0;
    std::string& into = frame.decoded[slot];
    into.clear();
    for (const char* q = text.data(); q < text.data() + text.size();) {
      if (*q == '\\') {
        // Checked by string() as one the writer makes.
        into.push_back(static_cast<char>(written::written_escape(q, text.data() + text.size())));
        q += written::escape_length(q);
      } else {
        into.push_back(*q++);
      }
    }
    key = into;
  }
  // Strictly ascending: an equal key is one the reader refuses as repeated.
  if (frame.has_key && !(frame.key() < key)) return nullptr;
  frame.has_key = true;
  frame.plain_key = text;
  frame.decoded_key = slot;
  if (end == m_end || *end != ':') return nullptr;
  return end + 1;
}

const char* Scanner::number(const char* p) const noexcept {
  const char* const start = p;
  const lexis::NumberLex lex = lexis::lex_number(p, m_end);
  if (!lex.ok) return nullptr;
  p = lex.end;
  if (!lex.is_float()) {
    // An integer is written back in the same digits when it fits its kind; one that does not is a
    // float, and a float's compact text always has a "." or an exponent. "-0" is the float -0.0.
    const auto v = lexis::digits_value(lex.digits, p);
    if (!v) return nullptr;
    if (*start == '-' && (*v == 0 || *v > lexis::NEGATIVE_MAGNITUDE_MAX)) return nullptr;
    return p;
  }
  // Read as the reader reads it, written as the writer writes it: the text must come back.
  const auto read = [start, p]() -> std::optional<double> {
    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(start, p, d);
    if (ec != std::errc() || ptr != p) return std::nullopt;
    return d;
  };
  if (!written::is_written_float_text(start, p, lex.dot, lex.exponent, FloatForm::Compact, read)) return nullptr;
  return p;
}

const char* Scanner::value(const char* p) {
  m_depth = 0;
  for (;;) {
    // A value starts at p.
    if (p == m_end) return nullptr;
    switch (*p) {
      case '{':
      case '[': {
        const bool object = *p == '{';
        if (m_depth >= m_max_depth) return nullptr;
        ++p;
        if (p < m_end && *p == (object ? '}' : ']')) {
          ++p;
          break;
        }
        if (m_depth == m_frames.size()) m_frames.emplace_back();
        Frame& frame = m_frames[m_depth++];
        frame.object = object;
        frame.has_key = false;
        frame.decoded_key = -1;
        if (object) {
          p = key(p, frame);
          if (p == nullptr) return nullptr;
        }
        continue;
      }
      case '"': {
        bool escaped = false;
        p = string(p, escaped);
        break;
      }
      case 't': p = literal(p, "true"); break;
      case 'f': p = literal(p, "false"); break;
      case 'n': p = literal(p, "null"); break;
      default: p = number(p); break;
    }
    if (p == nullptr) return nullptr;
    // After a value: commas and closing brackets until the next value starts.
    for (;;) {
      if (m_depth == 0) return p;
      if (p == m_end) return nullptr;
      Frame& frame = m_frames[m_depth - 1];
      if (*p == ',') {
        ++p;
        if (frame.object) {
          p = key(p, frame);
          if (p == nullptr) return nullptr;
        }
        break;
      }
      if (*p != (frame.object ? '}' : ']')) return nullptr;
      ++p;
      --m_depth;
    }
  }
}

}  // namespace

bool is_compact_json(std::string_view text, std::size_t max_depth) noexcept {
  // The reader refuses texts of this size outright.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  try {
    Scanner scanner(text.data() + text.size(), max_depth);
    return scanner.value(text.data()) == text.data() + text.size();
  } catch (const std::bad_alloc&) {
    return false;  // not known to be compact: the caller writes the value as it would anyway
  }
}

std::optional<std::string_view> compact_member_text(std::string_view object_text, std::string_view key,
                                                    std::size_t max_depth) noexcept {
  try {
    const char* const value = detail::member_value_begin(object_text, key);
    if (value == nullptr) return std::nullopt;
    Scanner scanner(object_text.data() + object_text.size(), max_depth);
    const char* const value_end = scanner.value(value);
    if (value_end == nullptr) return std::nullopt;
    return std::string_view(value, static_cast<std::size_t>(value_end - value));
  } catch (const std::bad_alloc&) {
    // Not known to be compact.
  }
  return std::nullopt;
}

}  // namespace vl::json
