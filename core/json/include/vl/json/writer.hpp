#pragma once
// The JSON writers. Every byte they produce decides a hash or a size, so they are ours.
//
// Compact: no white space, members in the value's own order (ascending byte order of keys),
// integers in plain digits, floats in their shortest round-trip digits (plain notation for decimal
// exponents -5..15, exponent notation such as 1.5e-7 or 1e+21 otherwise; zero as 0.0 or -0.0).
//
// Canonical: the compact rules for strings, arrays and integers; members ordered by UTF-16 code
// units; floats in the ECMAScript Number-to-String form (0 for zero, 0.000001, 1e-7, 1e+21, a 1 and
// sixteen zeros for 1e16), except that integral floats below 1e16 keep their ".0". Non-finite
// numbers are refused.
//
// Pretty: the compact form with one member or element a line, indented two spaces a level, a
// space after each key's colon, "{}" and "[]" for empty containers and no final newline. Files
// are kept in this form (the key-value store): changing it changes their bytes.
//
// Strings are written as UTF-8 with only the quote, the backslash and the C0 controls escaped
// (\b \t \n \f \r, others as \u00xx in lower case). A string that is not valid UTF-8 is refused;
// text not known to be UTF-8 goes through json::quoted (vl/json/quoted.hpp) instead.
//
// Every writer writes straight into its buffer; on failure the buffer is left as it was.
#include "vl/json/utf8.hpp"
#include "vl/json/value.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vl::json {

struct WriteError {
  std::string message;
};

std::expected<std::string, WriteError> encode_json_value(const Value& value);
// Appends; on failure the buffer is left as it was.
std::expected<void, WriteError> write_compact_json(const Value& value, std::string& out);

std::expected<std::string, WriteError> canonical_json_bytes(const Value& value);
// Appends; on failure the buffer is left as it was.
std::expected<void, WriteError> write_canonical_json(const Value& value, std::string& out);

std::expected<std::string, WriteError> pretty_json(const Value& value);
// Appends; on failure the buffer is left as it was (its size; what lies past it is not wiped). A
// buffer with room for pretty_json_size more bytes is written where it stands and never moved: a
// text that holds a secret leaves no copy of itself in memory the buffer gave up.
std::expected<void, WriteError> write_pretty_json(const Value& value, std::string& out);

// Receives the text in consecutive chunks; a chunk is only valid during the call.
using ChunkSink = std::function<void(std::string_view)>;

// Whether the canonical writer refuses the keys that would reach a page's object prototype
// ("__proto__", "constructor", "prototype"), checked as each key is written.
enum class ForbiddenKeys { Allow, Refuse };

// The byte length of the compact form, counted without writing it.
std::expected<std::size_t, WriteError> compact_json_size(const Value& value);
// The same for the pretty form.
std::expected<std::size_t, WriteError> pretty_json_size(const Value& value);
// The canonical form in chunks (for digests). On failure the sink may already have seen a prefix.
std::expected<void, WriteError> stream_canonical_json(const Value& value, const ChunkSink& sink,
                                                      ForbiddenKeys keys = ForbiddenKeys::Allow);

// Orders two UTF-8 texts by their UTF-16 code units (a character above U+FFFF sorts by its high
// surrogate, so before U+E000..U+FFFF). Invalid UTF-8 falls back to byte order at that point.
std::strong_ordering compare_utf16_keys(std::string_view a, std::string_view b) noexcept;

// True for the three keys a page's object prototype would take.
bool is_forbidden_key(std::string_view key) noexcept;

// Building blocks for writers that emit records in a fixed member order.
enum class FloatForm { Compact, Canonical };
// False (and nothing appended) when the text is not valid UTF-8.
[[nodiscard]] bool append_json_string(std::string& out, std::string_view text);
// The same within a size limit: false (and nothing appended) also when the JSON string, quotes
// included, would take more than `limit` bytes. A text that does not fit costs no room: one that
// might pass the limit (were it all escapes) is measured before anything is written, by a scan
// that stops where the limit is passed, and a text longer than the limit is not looked at.
[[nodiscard]] bool append_json_string_within(std::string& out, std::string_view text, std::size_t limit);
// False (and nothing appended) for a non-finite value.
[[nodiscard]] bool append_json_float(std::string& out, double value, FloatForm form);
void append_json_integer(std::string& out, std::uint64_t value);
void append_json_integer(std::string& out, std::int64_t value);

// The number of decimal places of a number as its compact text shows them: digits after "." minus
// the exponent, at least 0 (2.5 -> 1, 2.0 -> 1, 1.5e-7 -> 8, 1e+21 -> 0, any integer -> 0).
// Nothing for a value that is not a number or cannot be written.
std::optional<int> decimal_places(const Value& value);

// Writes one JSON object, member by member in the order of the calls (answers that keep their
// declaration order), compact, into `out`. A text that is not UTF-8 or a number that is not finite
// makes finish() false and leaves `out` as it was before the writer started.
class ObjectWriter {
public:
  explicit ObjectWriter(std::string& out);

  ObjectWriter& text(std::string_view key, std::string_view value);
  ObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  ObjectWriter& unsigned_integer(std::string_view key, std::uint64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& null(std::string_view key);
  ObjectWriter& value(std::string_view key, const Value& value);
  ObjectWriter& text_list(std::string_view key, std::span<const std::string> items);
  // A member whose value is JSON text this system wrote already (it is not checked again).
  ObjectWriter& raw(std::string_view key, std::string_view json_text);
  // The members of a compact object this system wrote already, in their order (the text is not
  // checked again): for an answer that adds members to an object another writer made.
  ObjectWriter& members_of(std::string_view object_json);
  // A member whose value `write` appends to the buffer; `write` answers false on failure.
  template <class Write>
  ObjectWriter& nested(std::string_view key, Write&& write) {
    if (open_member(key)) ok(write(m_out));
    return *this;
  }

  // Whether every member so far was written.
  bool ok() const noexcept { return m_ok; }
  // Closes the object; false (and the buffer restored) when any member could not be written.
  [[nodiscard]] bool finish();

private:
  bool open_member(std::string_view key);
  void ok(bool b) { m_ok = m_ok && b; }

  std::string& m_out;
  std::size_t m_mark;
  bool m_ok = true;
  bool m_first = true;
};

}  // namespace vl::json
