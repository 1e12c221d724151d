#include "vl/json/reader.hpp"

#include "assembler.hpp"
#include "kept_memory.hpp"
#include "lexis.hpp"
#include "number_text.hpp"
#include "vl/json/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace vl::json {
namespace {

using detail::CanonicalText;
using detail::Slot;
using detail::ValueAccess;

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// True when any of the eight bytes is a quote, a backslash, a control character or non-ASCII.
inline bool needs_attention(std::uint64_t x) noexcept {
  auto zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
  std::uint64_t quote = zero_byte(x ^ (ONES * '"'));
  std::uint64_t backslash = zero_byte(x ^ (ONES * '\\'));
  std::uint64_t control = (x - ONES * 0x20) & ~x & HIGHS;
  return ((quote | backslash | control) | (x & HIGHS)) != 0;
}

using lexis::is_digit;
using lexis::is_space;
using lexis::skip_spaces;
using lexis::skip_string;
using lexis::skip_value;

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

constexpr char LOWER_HEX[] = "0123456789abcdef";

// Where the parts of a number's text are, as its lexer found them.
struct NumberForm {
  const char* dot = nullptr;       // the decimal point, if any
  const char* exponent = nullptr;  // the 'e' or 'E', if any
  bool is_float() const noexcept { return dot != nullptr || exponent != nullptr; }
};

// Whether the text of a float is what the canonical writer writes for `d`, the value read from it.
// A plain decimal of at most 15 significant digits, with no zero at the end of its fraction other
// than an integral value's ".0", in the range the canonical form writes plainly (10^-6 up to below
// 10^16), is judged by its digits alone: any two decimals of 15 digits or fewer read to different
// doubles, so its digits are the shortest that read back to `d`, and the writer lays them out the
// same way. Coordinates and measures are nearly all of that kind; anything else is written and
// compared.
bool canonical_float_text(const char* text, const char* end, NumberForm form, double d) {
  if (form.exponent == nullptr && form.dot != nullptr) {
    const char* const integer = text + (*text == '-' ? 1 : 0);
    const char* const fraction = form.dot + 1;
    const auto integer_digits = static_cast<std::size_t>(form.dot - integer);
    const auto fraction_digits = static_cast<std::size_t>(end - fraction);
    if (end[-1] != '0') {
      if (*integer != '0') {
        if (integer_digits + fraction_digits <= 15) return true;
      } else {
        // At most five zeros before the digits (0.000001 is written plainly, 1e-7 is not).
        std::size_t zeros = 0;
        while (fraction[zeros] == '0') ++zeros;
        if (zeros <= 5 && fraction_digits - zeros <= 15) return true;
      }
    } else if (fraction_digits == 1 && *integer != '0' && integer_digits <= 16) {
      // An integral value keeps its ".0" below 10^16 (0.0 is written 0).
      std::size_t significant = integer_digits;
      while (integer[significant - 1] == '0') --significant;
      if (significant <= 15) return true;
    }
  }
  char written[detail::FLOAT_TEXT_MAX];
  const char* written_end = detail::format_float(written, d, FloatForm::Canonical);
  return written_end != nullptr && std::string_view(written, static_cast<std::size_t>(written_end - written)) ==
                                       std::string_view(text, static_cast<std::size_t>(end - text));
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
    if (m_wipe) detail::wipe_bytes(m_buffer.data(), m_buffer.capacity());
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool run();
  // Gives each container whose canonical text was kept its copy of that text; before the
  // assembler finishes the document.
  void keep_canonical_texts();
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

  const char* skip_space(const char* p) const noexcept {
    while (p < m_end && is_space(*p)) ++p;
    return p;
  }
  // Inside a container, where white space means its text is not canonical.
  const char* skip_inner_space(const char* p) noexcept {
    const char* q = skip_space(p);
    if constexpr (Track) {
      if (q != p) not_canonical();
    }
    return q;
  }

  // What the reader learns of the text of each open container: whether it is canonical so far,
  // and whether a key inside it is one a page's object prototype would take.
  struct Frame {
    const char* begin;
    bool canonical;
    bool forbidden_keys;
  };
  // A container whose canonical text is kept, in the order the containers closed.
  struct Kept {
    CanonicalText* text;
    std::size_t offset;  // of its text in the input
  };
  void not_canonical() noexcept {
    if constexpr (Track) {
      if (!m_frames.empty()) m_frames.back().canonical = false;
    }
  }
  bool checking_canonical() const noexcept { return Track && !m_frames.empty() && m_frames.back().canonical; }
  void open(bool object, const char* at) {
    if (object) {
      m_as.open_object();
    } else {
      m_as.open_array();
    }
    if constexpr (Track) m_frames.push_back(Frame{at, true, false});
  }
  void close(bool object, const char* after) {
    if constexpr (Track) {
      close_tracked(object, after);
    } else if (object) {
      m_as.close_object();
    } else {
      m_as.close_array();
    }
  }
  void close_tracked(bool object, const char* after);

  // Reads the token at p only to find where it ends; whatever it is, it is unexpected there.
  bool unexpected(const char* p);

  // Lexers: the end of the token, or null with the error set.
  const char* lex_string(const char* p, std::string_view* decoded);
  const char* lex_escaped(const char* p, const char* run_start, std::string_view* decoded);
  void hold_escaped(const char* run_start);
  const char* lex_utf8(const char* p);
  const char* lex_literal(const char* p, std::string_view word);
  const char* lex_number(const char* p, NumberForm& form);

  bool number_value(const char* p, const char*& end);
  bool key(const char*& p);

  const char* m_begin;
  const char* m_end;
  std::size_t m_max_depth;
  bool m_wipe;
  std::size_t m_keep_min;
  Sink& m_as;
  std::vector<Frame> m_frames;
  std::vector<Kept> m_kept;
  std::string m_buffer;  // an escaped string, decoded

  ReadErrorKind m_kind = ReadErrorKind::Syntax;
  const char* m_message = "";
  std::size_t m_position = 0;
};

template <class Sink, bool Track>
void Reader<Sink, Track>::close_tracked(bool object, const char* after) {
  const Frame frame = m_frames.back();
  m_frames.pop_back();
  const bool canonical = frame.canonical && (!object || m_as.keys_in_canonical_order());
  if (!m_frames.empty()) {
    Frame& parent = m_frames.back();
    parent.canonical = parent.canonical && canonical;
    parent.forbidden_keys = parent.forbidden_keys || frame.forbidden_keys;
  }
  const auto size = static_cast<std::size_t>(after - frame.begin);
  if (!canonical || size < m_keep_min) {
    if (object) {
      m_as.close_object();
    } else {
      m_as.close_array();
    }
    return;
  }
  CanonicalText* text = object ? m_as.close_object_keeping_text() : m_as.close_array_keeping_text();
  if (text != nullptr) {
    text->size = static_cast<std::uint32_t>(size);
    text->forbidden_keys = frame.forbidden_keys;
    m_kept.push_back(Kept{text, static_cast<std::size_t>(frame.begin - m_begin)});
  }
}

// One copy of each outermost kept text; the kept texts inside it point into that copy. Containers
// close inner first, so going backwards an outer one comes before everything inside it.
template <class Sink, bool Track>
void Reader<Sink, Track>::keep_canonical_texts() {
  const char* copy = nullptr;
  std::size_t from = 0;
  std::size_t to = 0;
  for (auto kept = m_kept.rbegin(); kept != m_kept.rend(); ++kept) {
    const std::size_t begin = kept->offset;
    const std::size_t end = begin + kept->text->size;
    if (copy == nullptr || begin < from || end > to) {
      copy = m_as.arena().copy_text(std::string_view(m_begin + begin, kept->text->size));
      from = begin;
      to = end;
    }
    kept->text->data = copy + (begin - from);
  }
}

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
    while (m_end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if (needs_attention(x)) break;
      p += 8;
    }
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
  detail::wipe_bytes(m_buffer.data(), m_buffer.capacity());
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
      while (p < m_end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20 &&
             static_cast<unsigned char>(*p) < 0x80) {
        ++p;
      }
      m_buffer.append(run, p);
      continue;
    }
    ++p;  // the backslash
    if (p == m_end) {
      fail_at(p);
      return nullptr;
    }
    switch (*p) {
      case '"': m_buffer.push_back('"'); break;
      case '\\': m_buffer.push_back('\\'); break;
      case '/':
        m_buffer.push_back('/');
        not_canonical();  // the canonical form writes the slash as it is
        break;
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
        // The canonical form escapes only the C0 controls that have no short escape, as \u00xx
        // in lower case.
        if (cp >= 0x20 || cp == 0x08 || cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D || p[-3] != '0' ||
            p[-2] != '0' || p[-1] != LOWER_HEX[cp >> 4] || p[0] != LOWER_HEX[cp & 0xF]) {
          not_canonical();
        }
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
const char* Reader<Sink, Track>::lex_number(const char* p, NumberForm& form) {
  form = NumberForm{};
  if (*p == '-') ++p;
  if (p == m_end) {
    fail_at(p);
    return nullptr;
  }
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    ++p;
    while (p < m_end && is_digit(*p)) ++p;
  } else {
    fail_at(p);
    return nullptr;
  }
  if (p < m_end && *p == '.') {
    form.dot = p;
    ++p;
    if (p == m_end || !is_digit(*p)) {
      fail_at(p);
      return nullptr;
    }
    while (p < m_end && is_digit(*p)) ++p;
  }
  if (p < m_end && (*p == 'e' || *p == 'E')) {
    form.exponent = p;
    ++p;
    if (p < m_end && (*p == '+' || *p == '-')) ++p;
    if (p == m_end || !is_digit(*p)) {
      fail_at(p);
      return nullptr;
    }
    while (p < m_end && is_digit(*p)) ++p;
  }
  return p;
}

// Whether a number text whose magnitude is beyond the double range is large (rather than too
// small to tell from zero): its first significant digit stands left of the decimal point once the
// exponent is applied.
bool beyond_largest(const char* p, const char* end) {
  if (*p == '-') ++p;
  long long position = 0;  // decimal exponent of the first significant digit, plus one
  bool found = false;
  long long integer_digits = 0;
  while (p < end && is_digit(*p)) {
    if (found || *p != '0') {
      found = true;
      ++integer_digits;
    }
    ++p;
  }
  if (found) {
    position = integer_digits;
  } else if (p < end && *p == '.') {
    long long zeros = 0;
    for (++p; p < end && is_digit(*p); ++p) {
      if (*p != '0') break;
      ++zeros;
    }
    position = -zeros;
  }
  while (p < end && *p != 'e' && *p != 'E') ++p;
  long long exponent = 0;
  if (p < end) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; p < end; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

template <class Sink, bool Track>
bool Reader<Sink, Track>::number_value(const char* p, const char*& end) {
  NumberForm form;
  end = lex_number(p, form);
  if (end == nullptr) return false;
  if constexpr (CHECKING) {
    // Without an exponent, fewer than 309 digits before the point stay below the largest double.
    if (end - p <= 308 && form.exponent == nullptr) return true;
  }
  if (!form.is_float()) {
    const bool negative = *p == '-';
    const char* digits = negative ? p + 1 : p;
    const std::size_t n = static_cast<std::size_t>(end - digits);
    if (n <= 20) {
      std::uint64_t v = 0;
      bool fits = true;
      for (const char* q = digits; q < end; ++q) {
        std::uint64_t d = static_cast<std::uint64_t>(*q - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + d;
      }
      if (fits) {
        if (!negative) {
          m_as.push(ValueAccess::unsigned_integer(v));
          return true;
        }
        if (v == 0) {
          m_as.push(ValueAccess::floating(-0.0));  // "-0" is the float negative zero
          not_canonical();                         // written 0
          return true;
        }
        constexpr std::uint64_t MAGNITUDE_MAX = std::uint64_t(1) << 63;
        if (v <= MAGNITUDE_MAX) {
          m_as.push(ValueAccess::negative_integer(v == MAGNITUDE_MAX ? std::numeric_limits<std::int64_t>::min()
                                                                     : -static_cast<std::int64_t>(v)));
          return true;
        }
      }
    }
    // Too large for its integer kind: a float, like any other number that does not fit.
  }
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(p, end, d);
  if (ec == std::errc::result_out_of_range) {
    if (beyond_largest(p, end)) {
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
  if (checking_canonical() && !canonical_float_text(p, end, form, d)) not_canonical();
  return true;
}

template <class Sink, bool Track>
bool Reader<Sink, Track>::key(const char*& p) {
  std::string_view text;
  const char* end = lex_string(p, &text);
  if (end == nullptr) return false;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail_token(end);
  if (!m_as.add_key(text)) return fail_plain(ReadErrorKind::DuplicateKey, "duplicate object key");
  if (Track && (text.size() == 9 || text.size() == 11) && is_forbidden_key(text)) {
    m_frames.back().forbidden_keys = true;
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
      NumberForm form;
      end = lex_number(p, form);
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

// Stands in for the assembler when a text is only checked: it follows the nesting and each open
// object's keys (a repeated key is refused as when reading) and builds nothing, but lists the
// members of the outermost object with their texts.
class Checker {
public:
  Checker(std::string_view text, bool wipe) : m_text(text), m_wipe(wipe) {}
  ~Checker() {
    if (!m_wipe) return;
    for (std::string& key : m_owned) detail::wipe_bytes(key.data(), key.size());
    for (MemberText& member : m_members) detail::wipe_bytes(member.key.data(), member.key.size());
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  void push(const Value&) const noexcept {}
  void push_text(std::string_view) const noexcept {}
  std::size_t depth() const noexcept { return m_frames.size(); }
  bool in_object() const noexcept { return !m_frames.empty() && m_frames.back().object; }
  void open_array() { open(false); }
  void open_object() { open(true); }
  void close_array() { m_frames.pop_back(); }
  void close_object() {
    m_keys.resize(m_frames.back().start);
    m_frames.pop_back();
  }
  bool add_key(std::string_view key);
  void value_begins(const char* at) noexcept {
    if (depth() == 1) m_value_begin = at;
  }
  void value_ends(const char* at) noexcept {
    if (depth() != 1 || m_value_begin == nullptr) return;
    m_members.back().value = std::string_view(m_value_begin, static_cast<std::size_t>(at - m_value_begin));
    m_value_begin = nullptr;
  }

  CheckedJson take() {
    CheckedJson out;
    out.is_object = m_outer_object;
    out.members = std::move(m_members);
    m_members.clear();
    return out;
  }

private:
  using KeySet = std::unordered_set<std::string_view>;
  struct Frame {
    std::size_t start;  // of its keys in m_keys
    bool object;
    bool sorted = true;  // keys so far in strictly ascending byte order
    std::unique_ptr<KeySet> keys;
  };

  void open(bool object) {
    if (m_frames.empty()) m_outer_object = object;
    m_frames.push_back(Frame{m_keys.size(), object, true, nullptr});
  }

  std::string_view m_text;
  bool m_wipe;
  std::vector<Frame> m_frames;
  std::vector<std::string_view> m_keys;  // the keys of every open object, outermost first
  std::deque<std::string> m_owned;       // keys that had escapes, decoded
  std::vector<MemberText> m_members;
  const char* m_value_begin = nullptr;
  bool m_outer_object = false;
};

namespace {

// Keys are mostly a few bytes long and differ in their first byte: that byte decides before a call
// to compare the rest (a document of many small objects spent half its check in those calls). The
// order is the byte order of std::string_view's own comparison.
bool key_less(std::string_view a, std::string_view b) noexcept {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

bool key_equal(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a == b));
}

}  // namespace

bool Checker::add_key(std::string_view key) {
  // A key with escapes is decoded into the reader's buffer, which the next one overwrites.
  const bool in_text = key.data() >= m_text.data() && key.data() + key.size() <= m_text.data() + m_text.size();
  if (!in_text) key = m_owned.emplace_back(key);
  Frame& frame = m_frames.back();
  const std::size_t count = m_keys.size() - frame.start;
  if (frame.keys) {
    if (!frame.keys->insert(key).second) return false;
  } else if (count != 0 && (!frame.sorted || !key_less(m_keys.back(), key))) {
    // While the keys so far ascend, a greater key cannot repeat one of them. Few members: look
    // through them; many: remember them all in a set from now on.
    frame.sorted = false;
    constexpr std::size_t SCAN_LIMIT = 16;
    if (count <= SCAN_LIMIT) {
      for (std::size_t i = frame.start; i < m_keys.size(); ++i) {
        if (key_equal(m_keys[i], key)) return false;
      }
    } else {
      frame.keys =
          std::make_unique<KeySet>(m_keys.begin() + static_cast<std::ptrdiff_t>(frame.start), m_keys.end(), count * 2);
      if (!frame.keys->insert(key).second) return false;
    }
  }
  m_keys.push_back(key);
  if (depth() == 1) m_members.push_back(MemberText{std::string(key), {}});
  return true;
}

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
    std::vector<Slot>& scratch;
    bool wipe;
    std::size_t most_slots;
    ~Done() {
      // Texts of up to eight bytes sit in the scratch stack itself; a stack kept from a larger read
      // is wiped only as far as this read can have written.
      if (wipe) detail::wipe_bytes(scratch.data(), std::min(scratch.capacity(), most_slots) * sizeof(Slot));
      cache.done();
    }
  } done{scratch, options.wipe, most_slots};
  scratch.clear();
  // A stack that grew during the read would leave its earlier memory unwiped: it is sized for the
  // whole text first, up to a bound.
  if (options.wipe) scratch.reserve(std::min(most_slots, WIPED_SCRATCH_SLOTS_MAX));
  auto read = [&]<bool Track>() -> std::expected<Document, ReadError> {
    detail::Assembler assembler(scratch, text.size(), options.wipe);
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
    Checker checker(text, options.wipe);
    Reader<Checker> reader(text, options.max_depth, checker, options.wipe);
    if (!reader.run()) return std::unexpected(reader.error());
    return checker.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, 0, "JSON text could not be read"});
  }
}

std::optional<std::string_view> canonical_text(const Value& value, ForbiddenKeys keys) {
  const CanonicalText* text = ValueAccess::canonical_text(value);
  if (text == nullptr || (keys == ForbiddenKeys::Refuse && text->forbidden_keys)) return std::nullopt;
  return std::string_view(text->data, text->size);
}

std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  const char* p = object_text.data();
  const char* const end = p + object_text.size();
  p = skip_spaces(p, end);
  if (p == end || *p != '{') return std::nullopt;
  ++p;
  for (;;) {
    p = skip_spaces(p, end);
    if (p == end || *p != '"') return std::nullopt;
    const char* key_begin = p;
    p = skip_string(p, end);
    const std::string_view quoted_key(key_begin, static_cast<std::size_t>(p - key_begin));
    bool match;
    if (quoted_key.find('\\') == std::string_view::npos) {
      match = quoted_key.size() >= 2 && quoted_key.substr(1, quoted_key.size() - 2) == key;
    } else {
      // An escaped key is compared by what it decodes to.
      auto decoded = read_json(quoted_key);
      match = decoded && decoded->as_string() == key;
    }
    p = skip_spaces(p, end);
    if (p == end || *p != ':') return std::nullopt;
    p = skip_spaces(p + 1, end);
    const char* value_begin = p;
    p = skip_value(p, end);
    if (match) return std::string_view(value_begin, static_cast<std::size_t>(p - value_begin));
    p = skip_spaces(p, end);
    if (p == end || *p != ',') return std::nullopt;
    ++p;
  }
}

}  // namespace vl::json
