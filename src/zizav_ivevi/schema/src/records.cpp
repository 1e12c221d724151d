/*
 * Converts JSON documents into the spatial repository's record types and writes those records back
 * out as JSON text. Readers keep the JSON library's message inside a RecordError, while writers
 * and stored-text parsers reduce any failure to a SpatialRepositoryError of VALIDATION or
 * INTEGRITY. Stored text is always parsed with a fixed depth cap, and the digest variant also sets
 * a canonical-text minimum. One append-result writer splices already serialized compact snapshot
 * text into the output in place of a null placeholder, so that snapshot never passes through the
 * record writer.
 */
#include "vl/spatial/records.hpp"

#include "vl/spatial/limits.hpp"

#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

namespace vl::spatial {
namespace {

template <class T>
std::expected<T, RecordError> read(const json::Document& value) {
  auto record = json::read_record<T>(value);
  if (!record) return std::unexpected(RecordError{std::move(record.error())});
  return std::move(*record);
}

template <class T>
std::expected<void, SpatialRepositoryError> write(const T& record, std::string& out) {
  if (!json::write_record(out, record)) return std::unexpected(VALIDATION);
  return {};
}

// options is taken by value, so the caller's other settings survive while max_depth is always
// forced to the stored-data cap; unreadable stored text is reported as INTEGRITY rather than
// VALIDATION.
std::expected<json::Document, SpatialRepositoryError> parse_stored(std::string_view text, json::ReadOptions options) {
  options.max_depth = STORED_JSON_MAX_DEPTH;
  auto value = json::read_json(text, options);
  if (!value) return std::unexpected(INTEGRITY);
  return std::move(*value);
}

}  // namespace

std::expected<SpatialActor, RecordError> read_spatial_actor(const json::Document& value) {
  return read<SpatialActor>(value);
}
std::expected<SpatialCommand, RecordError> read_spatial_command(const json::Document& value) {
  return read<SpatialCommand>(value);
}
std::expected<SpatialRevisionEnvelope, RecordError> read_spatial_revision_envelope(const json::Document& value) {
  return read<SpatialRevisionEnvelope>(value);
}
std::expected<SpatialRevisionAppendInput, RecordError> read_spatial_revision_append_input(const json::Document& value) {
  return read<SpatialRevisionAppendInput>(value);
}
std::expected<SpatialProjectCreateInput, RecordError> read_spatial_project_create_input(const json::Document& value) {
  return read<SpatialProjectCreateInput>(value);
}
std::expected<ArtifactPutInput, RecordError> read_artifact_put_input(const json::Document& value) {
  return read<ArtifactPutInput>(value);
}
std::expected<MigrationAccessInput, RecordError> read_migration_access_input(const json::Document& value) {
  return read<MigrationAccessInput>(value);
}
std::expected<RecoveryKdf, RecordError> read_recovery_kdf(const json::Document& value) {
  return read<RecoveryKdf>(value);
}
std::expected<RecoveryEnvelope, RecordError> read_recovery_envelope(const json::Document& value) {
  return read<RecoveryEnvelope>(value);
}

// The pre-check gives distinct messages before the full parse: empty or all-white-space input
// reports EOF, and a leading scalar such as "  42" fails at '4' with the expected-struct message;
// '[' passes here and is left to the record reader.
std::expected<SpatialActor, RecordError> parse_spatial_actor(std::string_view text) {
  // Only the four JSON white-space characters may surround the value (the reader allows no more).
  std::size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos) return std::unexpected(RecordError{"EOF while parsing a value"});
  if (text[start] != '{' && text[start] != '[') return std::unexpected(RecordError{"expected struct SpatialActor"});
  // Default read options, so this parse gets no stored-data depth cap.
  auto value = json::read_json(text);
  if (!value) {
    // Duplicate keys and syntax errors get fixed messages; any other read error keeps the reader's
    // own message.
    if (value.error().kind == json::ReadErrorKind::DuplicateKey) return std::unexpected(RecordError{"duplicate field"});
    if (value.error().kind == json::ReadErrorKind::Syntax)
      return std::unexpected(RecordError{"trailing characters or invalid JSON"});
    return std::unexpected(RecordError{value.error().message});
  }
  return read_spatial_actor(*value);
}

std::expected<json::Document, SpatialRepositoryError> parse_stored_json(std::string_view text) {
  return parse_stored(text, {});
}

std::expected<json::Document, SpatialRepositoryError> parse_stored_json_for_digest(std::string_view text) {
  // Same depth cap as parse_stored_json, plus the library's canonical-text minimum byte option.
  return parse_stored(text, {.canonical_text_min_bytes = json::CANONICAL_TEXT_MIN_BYTES});
}

std::expected<void, SpatialRepositoryError> write_spatial_actor(const SpatialActor& actor, std::string& out) {
  return write(actor, out);
}

// On failure VL_TRY returns the error, and the partly written string is discarded.
std::expected<std::string, SpatialRepositoryError> spatial_actor_json(const SpatialActor& actor) {
  std::string out;
  VL_TRY(write_spatial_actor(actor, out));
  return out;
}

std::expected<void, SpatialRepositoryError> write_revision_envelope(const SpatialRevisionEnvelope& e,
                                                                    std::string& out) {
  return write(e, out);
}

std::expected<std::string, SpatialRepositoryError> write_append_result(const SpatialRevisionAppendResult& result) {
  std::string out;
  VL_TRY(write(result, out));
  return out;
}

std::expected<void, SpatialRepositoryError> write_append_result(const SpatialRevisionAppendResult& result,
                                                                std::string& out) {
  return write(result, out);
}

std::expected<void, SpatialRepositoryError> write_append_result(const SpatialRevisionAppendResult& result,
                                                                std::string_view compact_snapshot, std::string& out) {
  // The envelope's snapshot must be null, because the null written for it is the placeholder that
  // compact_snapshot replaces below.
  if (!result.revision.snapshot.is_null()) return std::unexpected(VALIDATION);
  // The start of this answer is recorded so the search begins there and a failure cuts off exactly
  // what was appended, leaving earlier content of out intact.
  const std::size_t at = out.size();
  VL_TRY(write(result, out));
  // The null written for the snapshot is the first place its key stands as a key: no text before it
  // can hold those bytes (a quote inside a JSON string is escaped, and the envelope is the answer's
  // first member).
  constexpr std::string_view NULL_SNAPSHOT = R"("snapshot":null)";
  const std::size_t member = out.find(NULL_SNAPSHOT, at);
  if (member == std::string::npos) {
    out.resize(at);
    return std::unexpected(VALIDATION);
  }
  // NULL_SNAPSHOT is 15 bytes, so member + 15 - 4 is the start of "null" after the colon and only
  // those four bytes are replaced; compact_snapshot is inserted as-is, so the caller must pass
  // valid compact JSON.
  out.replace(member + NULL_SNAPSHOT.size() - 4, 4, compact_snapshot);
  return {};
}

std::expected<void, SpatialRepositoryError> write_recovery_kdf(const RecoveryKdf& kdf, std::string& out) {
  return write(kdf, out);
}

std::expected<std::string, SpatialRepositoryError> write_recovery_envelope(const RecoveryEnvelope& e) {
  std::string out;
  VL_TRY(write(e, out));
  return out;
}

}  // namespace vl::spatial
