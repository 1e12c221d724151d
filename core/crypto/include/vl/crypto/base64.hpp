#pragma once
// Base64 (RFC 4648). Decoding is strict: only the canonical text of some byte string is accepted,
// so one byte string has exactly one accepted text.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::crypto {

// Standard alphabet with "=" padding, always padded.
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);
// The same, appended to `out` (an answer that carries a large body encodes it in place).
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
// URL-safe alphabet ("-" and "_"), never padded: 3 bytes -> 4 characters, a final 1 or 2 bytes ->
// 2 or 3 characters.
std::string encode_base64url(std::span<const std::uint8_t> bytes);

// Canonical standard base64: length a multiple of 4, padding exactly where the length needs it,
// no character outside the alphabet, zero bits in the unused low bits of the last character.
// A text that would decode to more than `max_bytes` is refused before decoding. Anything decoded
// for a refused text is wiped before it is freed.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text,
                                                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// The same, decoded into text (for callers that carry bytes in strings).
std::optional<std::string> decode_base64_text(std::string_view text,
                                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// What a padded base64 text of this length decodes to (its padding taken off), so a caller can
// refuse a text as too large before it decodes and before it knows the text is valid.
std::size_t base64_decoded_size(std::string_view text) noexcept;
// Canonical unpadded base64url, by the same rules.
std::optional<std::vector<std::uint8_t>> decode_base64url(
    std::string_view text, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace vl::crypto
