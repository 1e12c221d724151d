#include "vl/json/reader.hpp"

#include "assembler.hpp"
#include "canonical_tracker.hpp"
#include "checker.hpp"
#include "kept_memory.hpp"
#include "lexis.hpp"
#include "vl/json/utf8.hpp"
#include "written_form.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

namespace vl::json {
namespace {

using detail::Slot;
using detail::ValueAccess;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The most scratch slots reserved up front for a read whose memory is wiped afterwards (4 MiB).
constexpr std::size_t WIPED_SCRATCH_SLOTS_MAX = 256 * 1024;

// What the reader hands each value to: the assembler that builds the document, or the checker
// that only follows the nesting and the keys. `Track`: whether the reader follows the canonical
// form of each container's text to keep it (only when building: a checked text keeps nothing). A
// text shorter than the least a kept text may be has none to keep, and is read without.
template <class Sink, bool Track = false>
class Reader {
public:
  Reader(std::string_view text, std::size_t max_depth, Sink& sink, bool wipe,
         std::size_t canonical_text_min_bytes = std::numeric_limits<std::size_t>::max())
      : m_begin(text.data()),
        m_end(text.data() + text.size()),
        m_max_depth(max_depth),
        m_wipe(wipe),
        m_keep_min(canonical_text_min_bytes),
        m_as(sink) {}
  ~Reader() {
    if (m_wipe) memory::wipe(m_buffer.data(), m_buffer.capacity());
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool run();
  // Gives each container whose canonical text was kept its copy of that text; before the
  // assembler finishes the document.
  void keep_canonical_texts() {
    if constexpr (Track) m_tracker.keep_texts(m_as, m_begin);
  }
  // Positions are kept counted from 1 (0: none); texts and offsets name the byte from 0.
  ReadError error() const {
    std::string message(m_message);
    if (m_position == 0) return ReadError{m_kind, 0, std::move(message)};
    const std::size_t offset = m_position - 1;
    message.append(" at byte ").append(std::to_string(offset));
    return ReadError{m_kind, offset, std::move(message)};
  }

private:
  // The checker builds nothing: it is told where the members of the outermost object begin and
  // end, and a number is converted only when it could be out of range.
  static constexpr bool CHECKING = requires(Sink & sink, const char* at) { sink.value_ends(at); };
  static_assert(!(CHECKING && Track), "a checked text keeps no canonical text");

  // A fault at byte `at` (the end of input counts as the byte after the last).
  bool fail_at(const char* at) {
    m_kind = ReadErrorKind::Syntax;
    m_message = "invalid JSON syntax";
    m_position = static_cast<std::size_t>(at - m_begin) + 1;
    return false;
  }
  // A well-formed token where it does not belong: reported at its end.
  bool fail_token(const char* token_end) {
    m_kind = ReadErrorKind::Syntax;
    m_message = "invalid JSON syntax";
    m_position = static_cast<std::size_t>(token_end - m_begin);
    return false;
  }
  bool fail_plain(ReadErrorKind kind, const char* message) {
    m_kind = kind;
    m_message = message;
    m_position = 0;
    return false;
  }

  const char* skip_space(const char* p) const noexcept { return lexis::skip_spaces(p, m_end); }
  // Inside a container, where white space means its text is not canonical.
  const char* skip_inner_space(const char* p) noexcept {
    const char* q = skip_space(p);
    if constexpr (Track) {
      if (q != p) m_tracker.not_canonical();
    }
    return q;
  }

  void open(bool object, const char* at) {
    if (object) {
      m_as.open_object();
    } else {
      m_as.open_array();
    }
    if constexpr (Track) m_tracker.open(at);
  }
  void close(bool object, const char* after) {
    if constexpr (Track) {
      m_tracker.close(m_as, object, after, m_begin, m_keep_min);
    } else if (object) {
      m_as.close_object();
    } else {
      m_as.close_array();
    }
  }

  // Reads the token at p only to find where it ends; whatever it is, it is unexpected there.
  bool unexpected(const char* p);

  // Lexers: the end of the token, or null with the error set.
  const char* lex_string(const char* p, std::string_view* decoded);
  const char* lex_escaped(const char* p, const char* run_start, std::string_view* decoded);
  void hold_escaped(const char* run_start);
  const char* lex_utf8(const char* p);
  const char* lex_literal(const char* p, std::string_view word);
  const char* lex_number(const char* p, lexis::NumberLex& lex);

  bool number_value(const char* p, const char*& end);
  bool key(const char*& p);

  const char* m_begin;
  const char* m_end;
  std::size_t m_max_depth;
  bool m_wipe;
  std::size_t m_keep_min;
  Sink& m_as;
  detail::CanonicalTracker m_tracker;  // used only when Track
  std::string m_buffer;                // an escaped string, decoded

  ReadErrorKind m_kind = ReadErrorKind::Syntax;
  const char* m_message = "";
  std::size_t m_position = 0;
};

template <class Sink, bool Track>
const char* Reader<Sink, Track>::lex_utf8(const char* p) {
  const Utf8Sequence sequence = utf8_sequence_at(std::string_view(p, static_cast<std::size_t>(m_end - p)), 0);
  if (!sequence.complete) {
    // At the first byte that is wrong: the lead, a continuation, or the end of the text.
    fail_at(p + sequence.accepted);
    return nullptr;
  }
  return p + sequence.accepted;
}

template <class Sink, bool Track>
const char* Reader<Sink, Track>::lex_string(const char* p, std::string_view* decoded) {
  const char* start = ++p;  // after the opening quote
  for (;;) {
    p = written::short_run_end(p, m_end);
    if (p == m_end) {
      fail_at(p);
      return nullptr;
    }
    char c = *p;
    if (c == '"') {
      if (decoded != nullptr) *decoded = std::string_view(start, static_cast<std::size_t>(p - start));
      return p + 1;
    }
    if (c == '\\') return lex_escaped(p, start, decoded);
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      fail_at(p);
      return nullptr;
    }
    if (u < 0x80) {
      ++p;
      continue;
    }
    p = lex_utf8(p);
    if (p == nullptr) return nullptr;
  }
}

// Reading a secret, the decode buffer must never move while it holds part of one (the old memory
// would keep it): it is sized once for the whole string, whose decoded form is never longer than
// its text, and what it held before is wiped when it is replaced.
template <class Sink, bool Track>
void Reader<Sink, Track>::hold_escaped(const char* run_start) {
  const char* q = run_start;
  while (q < m_end && *q != '"') q += (*q == '\\' && q + 1 < m_end) ? 2 : 1;
  const auto need = static_cast<std::size_t>(q - run_start);
  if (need <= m_buffer.capacity()) return;
  memory::wipe(m_buffer.data(), m_buffer.capacity());
  std::string fresh;
  fresh.reserve(need);
  m_buffer.swap(fresh);
}

template <class Sink, bool Track>
const char* Reader<Sink, Track>::lex_escaped(const char* p, const char* run_start, std::string_view* decoded) {
  if (m_wipe) hold_escaped(run_start);
  m_buffer.assign(run_start, p);
  for (;;) {
    if (p == m_end) {
      fail_at(p);
      return nullptr;
    }
    char c = *p;
    if (c == '"') {
      if (decoded != nullptr) *decoded = m_buffer;
      return p + 1;
    }
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      fail_at(p);
      return nullptr;
    }
    if (u >= 0x80) {
      const char* next = lex_utf8(p);
      if (next == nullptr) return nullptr;
      m_buffer.append(p, next);
      p = next;
      continue;
    }
    if (c != '\\') {
      const char* run = p;
      p = written::short_run_end(p, m_end);
      m_buffer.append(run, p);
      continue;
    }
    if constexpr (Track) m_tracker.escape(p, m_end);
    ++p;  // the backslash
    if (p == m_end) {
      fail_at(p);
      return nullptr;
    }
    switch (*p) {
      case '"': m_buffer.push_back('"'); break;
      case '\\': m_buffer.push_back('\\'); break;
      case '/': m_buffer.push_back('/'); break;
      case 'b': m_buffer.push_back('\b'); break;
      case 'f': m_buffer.push_back('\f'); break;
      case 'n': m_buffer.push_back('\n'); break;
      case 'r': m_buffer.push_back('\r'); break;
      case 't': m_buffer.push_back('\t'); break;
      case 'u': {
        auto four_hex = [this](const char*& q) -> int {
          int cp = 0;
          for (int i = 0; i < 4; ++i) {
            ++q;
            if (q == m_end) {
              fail_at(q);
              return -1;
            }
            int h = hex_value(*q);
            if (h < 0) {
              fail_at(q);
              return -1;
            }
            cp = cp * 16 + h;
          }
          return cp;
        };
        int cp = four_hex(p);  // p ends on the last hex digit
        if (cp < 0) return nullptr;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          fail_at(p);  // a low surrogate with no high one before it
          return nullptr;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          ++p;
          if (p == m_end || *p != '\\') {
            fail_at(p);
            return nullptr;
          }
          ++p;
          if (p == m_end || *p != 'u') {
            fail_at(p);
            return nullptr;
          }
          int low = four_hex(p);
          if (low < 0) return nullptr;
          if (low < 0xDC00 || low > 0xDFFF) {
            fail_at(p);
            return nullptr;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(m_buffer, static_cast<std::uint32_t>(cp));
        break;
      }
      default: fail_at(p); return nullptr;
    }
    ++p;
  }
}

template <class Sink, bool Track>
const char* Reader<Sink, Track>::lex_literal(const char* p, std::string_view word) {
  for (char expected : word) {
    if (p == m_end || *p != expected) {
      fail_at(p);
      return nullptr;
    }
    ++p;
  }
  return p;
}

template <class Sink, bool Track>
const char* Reader<Sink, Track>::lex_number(const char* p, lexis::NumberLex& lex) {
  lex = lexis::lex_number(p, m_end);
  if (lex.ok) return lex.end;
  fail_at(lex.end);
  return nullptr;
}

template <class Sink, bool Track>
bool Reader<Sink, Track>::number_value(const char* p, const char*& end) {
  lexis::NumberLex lex;
  end = lex_number(p, lex);
  if (end == nullptr) return false;
  if constexpr (CHECKING) {
    // Without an exponent, fewer than 309 digits before the point stay below the largest double.
    if (end - p <= 308 && lex.exponent == nullptr) return true;
  }
  if (!lex.is_float()) {
    if (const auto v = lexis::digits_value(lex.digits, end)) {
      if (*p != '-') {
        m_as.push(ValueAccess::unsigned_integer(*v));
        return true;
      }
      if (*v == 0) {
        m_as.push(ValueAccess::floating(-0.0));          // "-0" is the float negative zero
        if constexpr (Track) m_tracker.not_canonical();  // written 0
        return true;
      }
      if (*v <= lexis::NEGATIVE_MAGNITUDE_MAX) {
        m_as.push(ValueAccess::negative_integer(*v == lexis::NEGATIVE_MAGNITUDE_MAX
                                                    ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(*v)));
        return true;
      }
    }
    // Too large for its integer kind: a float, like any other number that does not fit.
  }
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(p, end, d);
  if (ec == std::errc::result_out_of_range) {
    if (lexis::beyond_largest(lex)) {
      m_kind = ReadErrorKind::NumberOutOfRange;
      m_message = "number out of range";
      m_position = static_cast<std::size_t>(end - m_begin);
      return false;
    }
    d = *p == '-' ? -0.0 : 0.0;  // too small to tell from zero
  } else if (ec != std::errc() || ptr != end) {
    return fail_at(ptr);  // cannot happen after lex_number; refused all the same
  }
  m_as.push(ValueAccess::floating(d));
  if constexpr (Track) m_tracker.floating(p, lex, d);
  return true;
}

template <class Sink, bool Track>
bool Reader<Sink, Track>::key(const char*& p) {
  std::string_view text;
  const char* end = lex_string(p, &text);
  if (end == nullptr) return false;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail_token(end);
  if (!m_as.add_key(text)) return fail_plain(ReadErrorKind::DuplicateKey, "duplicate object key");
  if constexpr (Track) {
    if ((text.size() == 9 || text.size() == 11) && is_forbidden_key(text)) m_tracker.forbidden_key();
  }
  p = end;
  return true;
}

template <class Sink, bool Track>
bool Reader<Sink, Track>::unexpected(const char* p) {
  if (p == m_end) return fail_at(p);
  const char* end = nullptr;
  switch (*p) {
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',': end = p + 1; break;
    case '"': end = lex_string(p, nullptr); break;
    case 't': end = lex_literal(p, "true"); break;
    case 'f': end = lex_literal(p, "false"); break;
    case 'n': end = lex_literal(p, "null"); break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      lexis::NumberLex lex;
      end = lex_number(p, lex);
      break;
    }
    default: return fail_at(p);
  }
  if (end == nullptr) return false;
  return fail_token(end);
}

template <class Sink, bool Track>
bool Reader<Sink, Track>::run() {
  const char* p = m_begin;
  if (p < m_end && static_cast<unsigned char>(*p) == 0xEF) {
    // Only a whole byte order mark is recognised (and refused before reading); a part of one is
    // a fault at its first wrong byte.
    if (m_end - p < 2 || static_cast<unsigned char>(p[1]) != 0xBB) return fail_at(p + 1);
    return fail_at(p + 2);
  }
  p = skip_space(p);
  for (;;) {
    // A value starts at p.
    if (p == m_end) return fail_at(p);
    bool closed_at_once = false;
    switch (*p) {
      case '{':
        if (m_as.depth() >= m_max_depth) return fail_plain(ReadErrorKind::TooDeep, "nesting too deep");
        open(true, p);
        p = skip_inner_space(p + 1);
        if (p < m_end && *p == '}') {
          close(true, ++p);
          closed_at_once = true;
          break;
        }
        if (p == m_end || *p != '"') return unexpected(p);
        if (!key(p)) return false;
        p = skip_inner_space(p);
        if (p == m_end || *p != ':') return unexpected(p);
        p = skip_inner_space(p + 1);
        if constexpr (CHECKING) m_as.value_begins(p);
        continue;
      case '[':
        if (m_as.depth() >= m_max_depth) return fail_plain(ReadErrorKind::TooDeep, "nesting too deep");
        open(false, p);
        p = skip_inner_space(p + 1);
        if (p < m_end && *p == ']') {
          close(false, ++p);
          closed_at_once = true;
          break;
        }
        continue;
      case '"': {
        std::string_view text;
        const char* end = lex_string(p, &text);
        if (end == nullptr) return false;
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail_token(end);
        m_as.push_text(text);
        p = end;
        break;
      }
      case 't':
        p = lex_literal(p, "true");
        if (p == nullptr) return false;
        m_as.push(ValueAccess::boolean(true));
        break;
      case 'f':
        p = lex_literal(p, "false");
        if (p == nullptr) return false;
        m_as.push(ValueAccess::boolean(false));
        break;
      case 'n':
        p = lex_literal(p, "null");
        if (p == nullptr) return false;
        m_as.push(ValueAccess::null());
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        const char* end = nullptr;
        if (!number_value(p, end)) return false;
        p = end;
        break;
      }
      default: return unexpected(p);
    }
    (void)closed_at_once;
    // After a value: separators and closing brackets until the next value starts.
    for (;;) {
      if constexpr (CHECKING) m_as.value_ends(p);
      if (m_as.depth() == 0) {
        p = skip_space(p);
        if (p != m_end) return unexpected(p);
        return true;
      }
      p = skip_inner_space(p);
      if (p == m_end) return fail_at(p);
      if (m_as.in_object()) {
        if (*p == ',') {
          p = skip_inner_space(p + 1);
          if (p == m_end || *p != '"') return unexpected(p);
          if (!key(p)) return false;
          p = skip_inner_space(p);
          if (p == m_end || *p != ':') return unexpected(p);
          p = skip_inner_space(p + 1);
          if constexpr (CHECKING) m_as.value_begins(p);
          break;
        }
        if (*p != '}') return unexpected(p);
        close(true, ++p);
      } else {
        if (*p == ',') {
          p = skip_inner_space(p + 1);
          break;
        }
        if (*p != ']') return unexpected(p);
        close(false, ++p);
      }
    }
  }
}

}  // namespace

namespace {

// What both refuse before reading a byte.
std::optional<ReadError> refused_unread(std::string_view text, const ReadOptions& options) {
  if ((options.max_bytes != 0 && text.size() > options.max_bytes) ||
      text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return ReadError{ReadErrorKind::TooLarge, 0, "JSON text too large"};
  }
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    return ReadError{ReadErrorKind::ByteOrderMark, 0, "byte order mark at byte 0"};
  }
  return std::nullopt;
}

}  // namespace

std::expected<Document, ReadError> read_json(std::string_view text, const ReadOptions& options) {
  if (auto refused = refused_unread(text, options)) return std::unexpected(std::move(*refused));
  // The scratch stack is kept per thread between reads, within the budget of kept memory; a large
  // one is shared by the threads that read large texts.
  thread_local detail::ThreadCache<std::vector<Slot>, true> cache;
  // A value and its separator take at least two bytes: no read holds more slots than this.
  const std::size_t most_slots = text.size() / 2 + 2;
  std::vector<Slot>& scratch = cache.buffer(most_slots * sizeof(Slot));
  struct Done {
    // The assembler has wiped the slots it filled.
    ~Done() { cache.done(0); }
  } done;
  scratch.clear();
  // A stack that grew during the read would leave its earlier memory to the allocator unwiped: it
  // is sized for the whole text first, up to a bound.
  if (options.wipe) scratch.reserve(std::min(most_slots, WIPED_SCRATCH_SLOTS_MAX));
  auto read = [&]<bool Track>() -> std::expected<Document, ReadError> {
    detail::Assembler assembler(scratch, text.size());
    Reader<detail::Assembler, Track> reader(text, options.max_depth, assembler, options.wipe,
                                            options.canonical_text_min_bytes);
    if (!reader.run()) return std::unexpected(reader.error());
    reader.keep_canonical_texts();
    return assembler.finish();
  };
  try {
    if (text.size() >= options.canonical_text_min_bytes) return read.template operator()<true>();
    return read.template operator()<false>();
  } catch (const std::bad_alloc&) {
    // A refusal, never a crash.
    return std::unexpected(ReadError{ReadErrorKind::Syntax, 0, "JSON text could not be read"});
  }
}

std::expected<CheckedJson, ReadError> check_json(std::string_view text, const ReadOptions& options) {
  if (auto refused = refused_unread(text, options)) return std::unexpected(std::move(*refused));
  try {
    detail::Checker checker(text, options.wipe);
    Reader<detail::Checker> reader(text, options.max_depth, checker, options.wipe);
    if (!reader.run()) return std::unexpected(reader.error());
    return checker.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, 0, "JSON text could not be read"});
  }
}

std::optional<std::string_view> canonical_text(const Value& value, ForbiddenKeys keys) {
  const detail::CanonicalText* text = ValueAccess::canonical_text(value);
  if (text == nullptr || (keys == ForbiddenKeys::Refuse && text->forbidden_keys)) return std::nullopt;
  return std::string_view(text->data, text->size);
}

}  // namespace vl::json
