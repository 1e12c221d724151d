#include "vl/json/writer.hpp"

#include "assembler.hpp"
#include "kept_memory.hpp"
#include "number_text.hpp"
#include "vl/base/try.hpp"
#include "words.hpp"
#include "written_form.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <ostream>
#include <vector>

namespace vl::json {
namespace {

using detail::FLOAT_TEXT_MAX;
using detail::format_float;
using detail::load8;
using detail::store8;
using written::load16;
using written::look_mask;

// Texts and numbers are laid out a word at a time, the first byte lowest.
static_assert(std::endian::native == std::endian::little);

// is_forbidden_key, inline in the walk: most keys are passed on their length alone.
inline bool forbidden_key(std::string_view key) noexcept {
  if (key.size() == 9) return key == "__proto__" || key == "prototype";
  return key.size() == 11 && key == "constructor";
}

// Texts up to this length are checked and copied a word at a time in one piece.
constexpr std::size_t SHORT_TEXT_BYTES = 64;

// Whether the first n (at most 8) bytes of x, a text held in its node, need no look.
inline bool plain_word(std::uint64_t x, std::size_t n) noexcept {
  return (look_mask(_mm_cvtsi64_si128(static_cast<long long>(x))) & ((1u << n) - 1)) == 0;
}

// Whether a text of 8 to SHORT_TEXT_BYTES bytes needs no look. Whole blocks, the last one
// overlapping the one before: every load stays inside the text.
inline bool plain_short_text(const char* p, std::size_t n) noexcept {
  if (n < 16) {
    return look_mask(_mm_set_epi64x(static_cast<long long>(load8(p + n - 8)), static_cast<long long>(load8(p)))) == 0;
  }
  unsigned marks = look_mask(load16(p + n - 16));
  for (std::size_t i = 0; i + 16 <= n; i += 16) marks |= look_mask(load16(p + i));
  return marks == 0;
}

// Length of the valid UTF-8 sequence that starts at s[i] (a lead byte >= 0x80), or 0 if invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const Utf8Sequence sequence = utf8_sequence_at(s, i);
  return sequence.complete ? sequence.accepted : 0;
}

// ---- output buffers ----

// Appends to a std::string through a raw pointer: room is made in large steps, never per byte, and
// never by filling it first. While the writer runs, the string's size spans all of its capacity
// (what lies past the written bytes is undefined); finish() and abandon() set it back, neither of
// which fills or moves anything.
class StringOut {
public:
  // `hint`: the least the text will take; the room the string already has is used first.
  explicit StringOut(std::string& s, std::size_t hint = 0) : m_s(s), m_mark(s.size()) { open(m_mark, m_mark + hint); }
  // A piece staged aside does not stay on the stack (it may be part of a secret).
  ~StringOut() {
    if (m_stage_used) memory::wipe(m_stage, sizeof m_stage);
  }
  StringOut(const StringOut&) = delete;
  StringOut& operator=(const StringOut&) = delete;

  // Room for at most `n` bytes, of which the writer commits what it used. Near the end of the
  // room, a piece that may need less than it asks for is staged aside and copied in on commit:
  // a buffer reserved for the exact text is never enlarged for room it does not use.
  char* reserve(std::size_t n) {
    if (static_cast<std::size_t>(m_end - m_p) < n) return short_of_room(n);
    return m_p;
  }
  void commit(char* p) {
    if (m_staged) return commit_staged(p);
    m_p = p;
  }
  void put(char c) { *room(1) = c, ++m_p; }
  void append(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    m_p += n;
  }
  void finish() { m_s.resize(used()); }
  void abandon() noexcept { m_s.resize(m_mark); }

private:
  std::size_t used() const noexcept { return static_cast<std::size_t>(m_p - m_s.data()); }
  // Room for exactly `n` bytes.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(m_end - m_p) < n) grow(n);
    return m_p;
  }
  // The string spans at least `size` bytes and all of its capacity, the first `used` of them kept.
  void open(std::size_t used, std::size_t size) {
    m_s.resize(used);  // a buffer that has to move copies only what was written
    m_s.resize_and_overwrite(std::max(size, m_s.capacity()), [](char*, std::size_t n) noexcept { return n; });
    m_p = m_s.data() + used;
    m_end = m_s.data() + m_s.size();
  }
  // Out of line: the rare paths kept apart keep put, append, reserve and commit small enough to
  // be inlined wherever the walk writes a byte.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t at = used();
    // Doubles this writer's own part, not the whole buffer: a caller appending many texts to one
    // large buffer (a listing of a thousand files) would otherwise enlarge all of it again for
    // every text that outgrows its first estimate.
    open(at, std::max(m_mark + 2 * (m_s.size() - m_mark), at + n + 256));
  }
  [[gnu::noinline]] char* short_of_room(std::size_t n) {
    if (n > sizeof m_stage) return room(n);
    m_staged = true;
    m_stage_used = true;
    return m_stage;
  }
  [[gnu::noinline]] void commit_staged(char* p) {
    m_staged = false;
    append(m_stage, static_cast<std::size_t>(p - m_stage));
  }

  std::string& m_s;
  std::size_t m_mark;
  char* m_p;
  char* m_end;
  bool m_staged = false;
  bool m_stage_used = false;
  // Holds the largest piece the walk reserves at once (a number, a short text, an escape).
  char m_stage[128];
};

// Hands the text on in chunks of a fixed buffer.
class ChunkOut {
public:
  static constexpr std::size_t CHUNK_BYTES = 64 * 1024;
  explicit ChunkOut(const ChunkSink& sink) : m_sink(sink), m_buffer(new char[CHUNK_BYTES]) {
    m_p = m_buffer.get();
    m_end = m_p + CHUNK_BYTES;
  }
  char* reserve(std::size_t n) {
    if (static_cast<std::size_t>(m_end - m_p) < n) flush();
    return m_p;
  }
  void commit(char* p) noexcept { m_p = p; }
  void put(char c) { *reserve(1) = c, ++m_p; }
  void append(const char* s, std::size_t n) {
    while (n > 0) {
      if (m_p == m_end) flush();
      std::size_t take = std::min(n, static_cast<std::size_t>(m_end - m_p));
      std::memcpy(m_p, s, take);
      m_p += take;
      s += take;
      n -= take;
    }
  }
  void finish() { flush(); }
  void abandon() noexcept {}

private:
  void flush() {
    if (m_p != m_buffer.get()) m_sink(std::string_view(m_buffer.get(), static_cast<std::size_t>(m_p - m_buffer.get())));
    m_p = m_buffer.get();
  }
  const ChunkSink& m_sink;
  std::unique_ptr<char[]> m_buffer;
  char* m_p;
  char* m_end;
};

// Counts the bytes without keeping them.
class CountOut {
public:
  CountOut() = default;
  // What was written aside does not stay behind (it may be part of a secret).
  ~CountOut() {
    memory::wipe(m_scratch, sizeof m_scratch);
    memory::wipe(m_large.data(), m_large.size());
  }
  CountOut(const CountOut&) = delete;
  CountOut& operator=(const CountOut&) = delete;

  // Whatever is written lands in a scratch area as large as the largest piece asked for.
  char* reserve(std::size_t n) {
    if (n > sizeof m_scratch) {
      if (m_large.size() < n) m_large.resize(n);
      m_at = m_large.data();
    } else {
      m_at = m_scratch;
    }
    return m_at;
  }
  void commit(char* p) noexcept { m_count += static_cast<std::size_t>(p - m_at); }
  void put(char) { ++m_count; }
  void append(const char*, std::size_t n) { m_count += n; }
  void finish() {}
  void abandon() noexcept {}
  std::size_t count() const { return m_count; }

private:
  char m_scratch[128];
  std::string m_large;
  char* m_at = m_scratch;
  std::size_t m_count = 0;
};

enum class Style { Compact, Canonical, Pretty };

// The style is part of the type, so that the compact and canonical walks carry no test for the
// pretty form's white space.
template <class Out, Style S>
class Writer {
public:
  Writer(Out& out, ForbiddenKeys keys) : m_out(out), m_keys(keys) {}

  bool write(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: m_out.append("null", 4); return true;
      case Kind::Boolean:
        if (v.as_bool()) {
          m_out.append("true", 4);
        } else {
          m_out.append("false", 5);
        }
        return true;
      case Kind::Unsigned: {
        char* o = m_out.reserve(24);
        m_out.commit(std::to_chars(o, o + 24, v.as_u64()).ptr);
        return true;
      }
      case Kind::Negative: {
        char* o = m_out.reserve(24);
        m_out.commit(std::to_chars(o, o + 24, v.as_i64()).ptr);
        return true;
      }
      case Kind::Float: return floating(v);
      case Kind::String:
        if (!text(v)) return fail("string is not valid UTF-8");
        return true;
      case Kind::Array: return array(v);
      case Kind::Object: return object(v);
    }
    return fail("value is not JSON");
  }

  [[gnu::always_inline]] bool floating(const Value& v) {
    char* o = m_out.reserve(FLOAT_TEXT_MAX);
    char* end = format_float(o, v.as_double(), S == Style::Canonical ? FloatForm::Canonical : FloatForm::Compact);
    if (end == nullptr) return fail("non-finite number");
    m_out.commit(end);
    return true;
  }

  // A string node, then `after` (a key's colon) unless it is NUL: short texts that need no escape
  // (most keys and names) are copied whole, a word at a time; anything else goes through string().
  template <char after = '\0'>
  bool text(const Value& v) {
    constexpr std::size_t tail = after != '\0' ? 1 : 0;
    const std::string_view s = v.as_string();
    const std::size_t n = s.size();
    if (detail::ValueAccess::is_inline_text(v)) {
      const std::uint64_t x = detail::ValueAccess::inline_word(v);
      if (plain_word(x, n)) {
        char* o = m_out.reserve(10 + tail);
        *o = '"';
        store8(o + 1, x);
        o[n + 1] = '"';
        if constexpr (tail != 0) o[n + 2] = after;
        m_out.commit(o + n + 2 + tail);
        return true;
      }
    } else if (n >= 8 && n <= SHORT_TEXT_BYTES) {
      const char* p = s.data();
      if (plain_short_text(p, n)) {
        char* o = m_out.reserve(n + 2 + tail);
        *o = '"';
        for (std::size_t i = 0; i + 8 <= n; i += 8) store8(o + 1 + i, load8(p + i));
        store8(o + 1 + n - 8, load8(p + n - 8));
        o[n + 1] = '"';
        if constexpr (tail != 0) o[n + 2] = after;
        m_out.commit(o + n + 2 + tail);
        return true;
      }
    }
    if (!string(s)) return false;
    if constexpr (tail != 0) m_out.put(after);
    return true;
  }

  bool string(std::string_view s) {
    m_out.put('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    for (;;) {
      p = written::short_run_end(p, end);
      if (p == end) break;
      auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        std::size_t len = utf8_sequence_length(s, static_cast<std::size_t>(p - s.data()));
        if (len == 0) return false;
        p += len;
        continue;
      }
      m_out.append(run, static_cast<std::size_t>(p - run));
      char* o = m_out.reserve(6);
      *o++ = '\\';
      const char letter = written::ESCAPE[c];
      *o++ = letter;
      if (letter == 'u') {
        *o++ = '0';
        *o++ = '0';
        *o++ = written::HEX_DIGITS[c >> 4];
        *o++ = written::HEX_DIGITS[c & 0xF];
      }
      m_out.commit(o);
      run = ++p;
    }
    m_out.append(run, static_cast<std::size_t>(end - run));
    m_out.put('"');
    return true;
  }

  const char* error() const { return m_error; }

private:
  bool fail(const char* message) {
    m_error = message;
    return false;
  }

  void newline() {
    if constexpr (S != Style::Pretty) return;
    char* o = m_out.reserve(1 + 2 * m_depth);
    *o++ = '\n';
    std::memset(o, ' ', 2 * m_depth);
    m_out.commit(o + 2 * m_depth);
  }

  bool array(const Value& v) {
    auto items = v.items();
    m_out.put('[');
    ++m_depth;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) m_out.put(',');
      newline();
      if (!write(items[i])) return false;
    }
    --m_depth;
    if (!items.empty()) newline();
    m_out.put(']');
    return true;
  }

  // One member, after a comma unless it is the first. A key of at most 16 bytes that needs no
  // escape (most keys) goes out with the comma, its quotes and the colon in one piece, and a float
  // value (coordinates, measures: most of a large document's values) or a short plain text (names
  // of kinds and states) in that same piece.
  [[gnu::always_inline]] bool member(const Member& m, bool first) {
    const std::string_view key = m.key();
    if (m_keys == ForbiddenKeys::Refuse && forbidden_key(key)) return fail("forbidden key");
    const Value& value = m.value();
    if constexpr (S != Style::Pretty) {
      const std::uint64_t word = detail::ValueAccess::inline_word(m.m_key);
      const bool inline_key = detail::ValueAccess::is_inline_text(m.m_key);
      if (inline_key ? plain_word(word, key.size())
                     : key.size() >= 8 && key.size() <= 16 && plain_short_text(key.data(), key.size())) {
        char* o = m_out.reserve(1 + 2 + 16 + 1 + FLOAT_TEXT_MAX);
        *o = ',';
        o += first ? 0 : 1;
        *o = '"';
        if (inline_key) {
          store8(o + 1, word);
        } else {
          // Two words, the second overlapping the first: both loads stay inside the key.
          store8(o + 1, load8(key.data()));
          store8(o + 1 + key.size() - 8, load8(key.data() + key.size() - 8));
        }
        o[key.size() + 1] = '"';
        o[key.size() + 2] = ':';
        o += key.size() + 3;
        if (value.is_float()) {
          char* end =
              format_float(o, value.as_double(), S == Style::Canonical ? FloatForm::Canonical : FloatForm::Compact);
          if (end == nullptr) return fail("non-finite number");
          m_out.commit(end);
          return true;
        }
        if (value.is_string() && detail::ValueAccess::is_inline_text(value)) {
          const std::uint64_t text = detail::ValueAccess::inline_word(value);
          const std::size_t n = value.as_string().size();
          if (plain_word(text, n)) {
            *o = '"';
            store8(o + 1, text);
            o[n + 1] = '"';
            m_out.commit(o + n + 2);
            return true;
          }
        }
        m_out.commit(o);
        return write(value);
      }
    }
    if (!first) m_out.put(',');
    newline();
    if (!text<':'>(m.m_key)) return fail("key is not valid UTF-8");
    if constexpr (S == Style::Pretty) m_out.put(' ');
    if (value.is_float()) return floating(value);
    return write(value);
  }

  bool object(const Value& v) {
    auto members = v.members();
    m_out.put('{');
    ++m_depth;
    if (S != Style::Canonical || !detail::ValueAccess::needs_utf16_order(v)) {
      // Byte order equals UTF-16 order unless a key holds a character at or above U+E000.
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (!member(members[i], i == 0)) return false;
      }
    } else {
      std::vector<const Member*> order;
      order.reserve(members.size());
      for (const Member& m : members) order.push_back(&m);
      std::sort(order.begin(), order.end(),
                [](const Member* a, const Member* b) { return compare_utf16_keys(a->key(), b->key()) < 0; });
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (!member(*order[i], i == 0)) return false;
      }
    }
    --m_depth;
    if (!members.empty()) newline();
    m_out.put('}');
    return true;
  }

  Out& m_out;
  ForbiddenKeys m_keys;
  std::size_t m_depth = 0;
  const char* m_error = "";
};

template <class Out, Style S>
std::expected<void, WriteError> run_as(Out& out, const Value& value, ForbiddenKeys keys) {
  try {
    Writer<Out, S> writer(out, keys);
    if (!writer.write(value)) {
      out.abandon();
      return std::unexpected(WriteError{writer.error()});
    }
    out.finish();
    return {};
  } catch (const std::bad_alloc&) {
    out.abandon();
    return std::unexpected(WriteError{"JSON value could not be written"});
  }
}

template <class Out>
std::expected<void, WriteError> run(Out& out, const Value& value, Style style,
                                    ForbiddenKeys keys = ForbiddenKeys::Allow) {
  switch (style) {
    case Style::Compact: return run_as<Out, Style::Compact>(out, value, keys);
    case Style::Canonical: return run_as<Out, Style::Canonical>(out, value, keys);
    case Style::Pretty: break;
  }
  return run_as<Out, Style::Pretty>(out, value, keys);
}

std::expected<void, WriteError> write_to(const Value& value, std::string& out, Style style) {
  std::size_t mark = out.size();
  try {
    StringOut o(out);
    return run(o, value, style);
  } catch (const std::bad_alloc&) {
    out.resize(mark);
    return std::unexpected(WriteError{"JSON value could not be written"});
  }
}

// Texts are first written into a buffer kept per thread (within the budget of kept memory), then
// copied out at their exact size: growing a fresh multi-megabyte string step by step touches its
// memory several times.
std::expected<std::string, WriteError> fresh(const Value& value, Style style) {
  if (!value.is_array() && !value.is_object()) {
    std::string out;
    VL_TRY(write_to(value, out, style));
    return out;
  }
  thread_local detail::ThreadCache<std::string> cache;
  struct Done {
    // Until the text is whole: a write that failed part of the way may have left bytes past the
    // buffer's size.
    std::size_t written = SIZE_MAX;
    ~Done() { cache.done(written); }
  } done;
  std::string& buffer = cache.buffer();
  VL_TRY(write_to(value, buffer, style));
  done.written = buffer.size();
  return std::string(buffer);
}

// The first UTF-16 code unit of the character that starts at s[i], and its length in bytes.
// Invalid UTF-8 yields the byte itself, so ordering still terminates and stays total.
std::pair<std::uint32_t, std::size_t> utf16_unit_at(std::string_view s, std::size_t i) noexcept {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = utf8_sequence_length(s, i);
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 2: return {((c & 0x1Fu) << 6) | (at(i + 1) & 0x3F), 2};
    case 3: return {((c & 0x0Fu) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F), 3};
    case 4: {
      std::uint32_t cp =
          ((c & 0x07u) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
      // Mark supplementary characters by their full code point shifted above the BMP, keyed by
      // the high surrogate first: high surrogate, then low surrogate.
      std::uint32_t v = cp - 0x10000;
      return {((0xD800u + (v >> 10)) << 16) | (0xDC00u + (v & 0x3FF)), 4};
    }
    default: return {c, 1};
  }
}

}  // namespace

std::strong_ordering compare_utf16_keys(std::string_view a, std::string_view b) noexcept {
  // Skip the common prefix bytewise, then back up to the start of the character holding the first
  // difference (continuation bytes are 10xxxxxx) and compare that character's code units.
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() <=> b.size();
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  std::uint32_t ua = utf16_unit_at(a, i).first;
  std::uint32_t ub = utf16_unit_at(b, i).first;
  // A supplementary character is encoded as (high << 16 | low); a BMP unit is below 0x10000.
  // Compare by first unit, then by the second.
  std::uint32_t fa = ua > 0xFFFF ? ua >> 16 : ua;
  std::uint32_t fb = ub > 0xFFFF ? ub >> 16 : ub;
  if (fa != fb) return fa <=> fb;
  std::uint32_t sa = ua > 0xFFFF ? (ua & 0xFFFF) : 0;
  std::uint32_t sb = ub > 0xFFFF ? (ub & 0xFFFF) : 0;
  if (sa != sb) return sa <=> sb;
  // Same first unit and same second unit can only mean invalid bytes met: fall back to bytes.
  return a.substr(i) <=> b.substr(i);
}

bool is_forbidden_key(std::string_view key) noexcept { return forbidden_key(key); }

namespace {

// `text` as a JSON string, room made first for `hint` bytes.
bool append_string(std::string& out, std::string_view text, std::size_t hint) {
  std::size_t mark = out.size();
  StringOut o(out, hint);
  Writer<StringOut, Style::Compact> writer(o, ForbiddenKeys::Allow);
  if (!writer.string(text)) {
    out.resize(mark);
    return false;
  }
  o.finish();
  return true;
}

// The length of the JSON string the writer writes for `text`, quotes included, counted by its own
// table and written nowhere; the count stops as soon as it passes `limit`.
std::size_t string_size_up_to(std::string_view text, std::size_t limit) noexcept {
  std::size_t size = 2;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* const run = p;
    p = written::plain_run_end(p, end);
    size += static_cast<std::size_t>(p - run);
    if (size > limit || p == end) return size;
    for (; p < end && written::needs_look(static_cast<unsigned char>(*p)); ++p) {
      size += written::WRITTEN_LENGTH[static_cast<unsigned char>(*p)];
      if (size > limit) return size;
    }
  }
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) { return append_string(out, text, text.size() + 2); }

bool append_json_string_within(std::string& out, std::string_view text, std::size_t limit) {
  // Every byte takes at least one byte, and the quotes two more: a text that cannot fit is not
  // looked at.
  if (limit < 2 || text.size() > limit - 2) return false;
  // A text that would pass the limit were it all escapes is measured first. That pass writes
  // nothing and stops where the limit is passed: written straight away, a text that does not fit
  // would cost as much fresh room as the limit allows before it could be given up. One that fits
  // is then written into room made once, at its exact size.
  if (text.size() <= (limit - 2) / written::LONGEST_WRITTEN_BYTE) return append_string(out, text, text.size() + 2);
  const std::size_t size = string_size_up_to(text, limit);
  return size <= limit && append_string(out, text, size);
}

std::expected<std::string, WriteError> encode_json_value(const Value& value) { return fresh(value, Style::Compact); }

std::expected<void, WriteError> write_compact_json(const Value& value, std::string& out) {
  return write_to(value, out, Style::Compact);
}

std::expected<std::string, WriteError> canonical_json_bytes(const Value& value) {
  return fresh(value, Style::Canonical);
}

std::expected<void, WriteError> write_canonical_json(const Value& value, std::string& out) {
  return write_to(value, out, Style::Canonical);
}

std::expected<std::string, WriteError> pretty_json(const Value& value) { return fresh(value, Style::Pretty); }

std::expected<void, WriteError> write_pretty_json(const Value& value, std::string& out) {
  return write_to(value, out, Style::Pretty);
}

std::expected<std::size_t, WriteError> compact_json_size(const Value& value) {
  CountOut count;
  VL_TRY(run(count, value, Style::Compact));
  return count.count();
}

std::expected<std::size_t, WriteError> pretty_json_size(const Value& value) {
  CountOut count;
  VL_TRY(run(count, value, Style::Pretty));
  return count.count();
}

std::expected<void, WriteError> stream_canonical_json(const Value& value, const ChunkSink& sink, ForbiddenKeys keys) {
  ChunkOut out(sink);
  return run(out, value, Style::Canonical, keys);
}

namespace types {
void PrintTo(const Value& value, std::ostream* os) { *os << value; }

std::ostream& operator<<(std::ostream& os, const Value& value) {
  auto text = encode_json_value(value);
  return os << (text ? *text : std::string("<not writable: ") + text.error().message + ">");
}
}  // namespace types

}  // namespace vl::json
