#pragma once
// Canonical JSON, size limits and content digests as the spatial store uses them. Every failure is
// VALIDATION; the byte forms themselves are those of vl::json's writers.
#include "vl/spatial/error.hpp"

#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vl::spatial {

using vl::json::compare_utf16_keys;

std::expected<std::string, SpatialRepositoryError> encode_json_value(const json::Value& value);
// Success when the compact form is at most `limit` bytes long.
std::expected<void, SpatialRepositoryError> check_json_size(const json::Value& value, std::size_t limit);
// Refuses an object key "__proto__", "constructor" or "prototype" at any depth.
std::expected<void, SpatialRepositoryError> reject_forbidden_keys(const json::Value& value);
std::expected<std::string, SpatialRepositoryError> canonical_json_bytes(const json::Value& value);
std::expected<void, SpatialRepositoryError> write_canonical_json(const json::Value& value, std::string& out);
// The canonical bytes in chunks, for a digest, with a forbidden key (as reject_forbidden_keys finds
// them) refused: the text the value was read from when the reader kept it as already canonical
// (json::canonical_text), otherwise as the canonical writer writes it. The bytes are the same
// either way. On failure the sink may already have seen a prefix.
std::expected<void, SpatialRepositoryError> stream_canonical_json(const json::Value& value,
                                                                  const json::ChunkSink& sink);
// SHA-256 of the canonical bytes (as stream_canonical_json hands them on) as 64 lower-case hex
// characters.
std::expected<std::string, SpatialRepositoryError> canonical_json_digest(const json::Value& value);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// True when the value is a number with at most `limit` decimal places in its compact text.
bool within_decimal_places(const json::Value& value, int limit);

}  // namespace vl::spatial
