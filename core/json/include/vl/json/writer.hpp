#pragma once
// The compact and canonical JSON writers. Hand-written because every byte they produce decides a
// hash or a size: nlohmann's dump() formats floating-point numbers its own way.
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
// Strings are written as UTF-8 with only the quote, the backslash and the C0 controls escaped
// (\b \t \n \f \r, others as \u00xx in lower case). A string that is not valid UTF-8 is refused.
#include "vl/json/value.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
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

// Receives the text in consecutive chunks; a chunk is only valid during the call.
using ChunkSink = std::function<void(std::string_view)>;

// The byte length of the compact form, without holding the whole text.
std::expected<std::size_t, WriteError> compact_json_size(const Value& value);
// The canonical form in chunks (for digests). On failure the sink may already have seen a prefix.
std::expected<void, WriteError> stream_canonical_json(const Value& value, const ChunkSink& sink);

// Orders two UTF-8 texts by their UTF-16 code units (a character above U+FFFF sorts by its high
// surrogate, so before U+E000..U+FFFF). Invalid UTF-8 falls back to byte order at that point.
std::strong_ordering compare_utf16_keys(std::string_view a, std::string_view b) noexcept;

// Building blocks for writers that emit records in a fixed member order.
enum class FloatForm { Compact, Canonical };
// False (and nothing appended) when the text is not valid UTF-8.
[[nodiscard]] bool append_json_string(std::string& out, std::string_view text);
// False (and nothing appended) for a non-finite value.
[[nodiscard]] bool append_json_float(std::string& out, double value, FloatForm form);
void append_json_integer(std::string& out, std::uint64_t value);
void append_json_integer(std::string& out, std::int64_t value);

// The number of decimal places of a number as its compact text shows them: digits after "." minus
// the exponent, at least 0 (2.5 -> 1, 2.0 -> 1, 1.5e-7 -> 8, 1e+21 -> 0, any integer -> 0).
// Nothing for a value that is not a number or cannot be written.
std::optional<int> decimal_places(const Value& value);

}  // namespace vl::json
