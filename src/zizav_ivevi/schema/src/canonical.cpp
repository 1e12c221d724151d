/*
 * Wraps the json library's encoding, sizing, canonical serialization and hashing for the spatial
 * schema, turning every library failure into VALIDATION with no further detail. Hashing streams
 * the canonical text straight into SHA-256, so a large value is never held as one string.
 * Forbidden keys are refused by the recursive check here and, independently, during the canonical
 * walk.
 */
#include "vl/spatial/canonical.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/json/reader.hpp"

namespace vl::spatial {
std::expected<std::string, SpatialRepositoryError> encode_json_value(const json::Value& value) {
  auto r = json::encode_json_value(value);
  // Every failure of the library encoder becomes the same VALIDATION.
  if (!r) return std::unexpected(VALIDATION);
  return std::move(*r);
}

std::expected<void, SpatialRepositoryError> check_json_size(const json::Value& value, std::size_t limit) {
  auto size = json::compact_json_size(value);
  // A size the library cannot compute fails just as an oversize one does; a size equal to the
  // limit passes (limit 1024: 1024 passes, 1025 fails).
  if (!size || *size > limit) return std::unexpected(VALIDATION);
  return {};
}

std::expected<void, SpatialRepositoryError> reject_forbidden_keys(const json::Value& value) {
  // Recursion depth follows the nesting of the value; scalars pass at once.
  if (value.is_array()) {
    for (const json::Value& item : value.items()) {
      VL_TRY(reject_forbidden_keys(item));
    }
  } else if (value.is_object()) {
    for (const json::Member& member : value.members()) {
      // One forbidden key at any depth, inside arrays or objects, fails the whole value.
      if (json::is_forbidden_key(member.key())) return std::unexpected(VALIDATION);
      VL_TRY(reject_forbidden_keys(member.value()));
    }
  }
  return {};
}

std::expected<std::string, SpatialRepositoryError> canonical_json_bytes(const json::Value& value) {
  auto r = json::canonical_json_bytes(value);
  if (!r) return std::unexpected(VALIDATION);
  return std::move(*r);
}

std::expected<void, SpatialRepositoryError> write_canonical_json(const json::Value& value, std::string& out) {
  if (!json::write_canonical_json(value, out)) return std::unexpected(VALIDATION);
  return {};
}

std::expected<void, SpatialRepositoryError> stream_canonical_json(const json::Value& value,
                                                                  const json::ChunkSink& sink) {
  // When the library yields the whole canonical text, the sink gets it as a single chunk;
  // otherwise the chunked walk below runs and refuses forbidden keys too.
  if (auto text = json::canonical_text(value, json::ForbiddenKeys::Refuse)) {
    sink(*text);
    return {};
  }
  // Written in chunks, with the forbidden keys refused as they are met: one walk, and the digest
  // of a multi-megabyte snapshot never holds its whole text.
  if (!json::stream_canonical_json(value, sink, json::ForbiddenKeys::Refuse)) return std::unexpected(VALIDATION);
  return {};
}

std::expected<std::string, SpatialRepositoryError> canonical_json_digest(const json::Value& value) {
  crypto::Sha256 hash;
  // The hash sees exactly the chunks the sink receives, in order, so chunk boundaries do not
  // change the digest.
  VL_TRY(stream_canonical_json(value, [&hash](std::string_view chunk) { hash.update(chunk); }));
  return crypto::to_hex(hash.finish());
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

bool within_decimal_places(const json::Value& value, int limit) {
  auto places = json::decimal_places(value);
  // A value whose decimal places cannot be determined fails; places equal to the limit pass.
  return places && *places <= limit;
}

}  // namespace vl::spatial
