#pragma once
// The records that spatial commands take from the page and answer with, their strict readers and
// their writers. Readers check shape and JSON types only; contents are judged by the validators.
//
// A record is read from an object with exactly its keys (any order; optional members absent or
// null) or from an array holding every member in declaration order. Writers emit every member in
// declaration order, absent optionals as null.
#include "vl/spatial/error.hpp"

#include "vl/json/record.hpp"
#include "vl/json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::spatial {

// A reader's refusal; the message is what the page sees inside the framework's argument error.
struct RecordError {
  std::string message;
};

struct SpatialActor {
  std::string kind;
  std::string id;
};

struct SpatialCommand {
  std::string command_id;
  std::string idempotency_key;
  std::string project_id;
  std::string device_id;
  std::optional<std::string> base_revision_hash;
  SpatialActor actor;
  std::string type;
  std::int64_t schema_version = 0;
  json::Document payload;
  std::string payload_hash;
};

struct SpatialRevisionEnvelope {
  std::string revision_id;
  std::string project_id;
  std::int64_t revision_number = 0;
  std::optional<std::string> parent_revision_id;
  std::optional<std::string> parent_content_hash;
  std::int64_t schema_version = 0;
  json::Document snapshot;
  std::vector<std::string> ordered_command_ids;
  std::string verification_state;
  std::string provenance_digest;
  std::string content_hash;
  SpatialActor author;
  std::string reason;
  std::string created_at;
};

struct SpatialRevisionAppendInput {
  SpatialRevisionEnvelope revision;
  std::vector<SpatialCommand> commands;
  json::Document engine_provenance;  // required; null is a present value
  std::optional<json::Document> migration_report;
};

struct SpatialRevisionAppendResult {
  SpatialRevisionEnvelope revision;
  bool replayed = false;
  bool active_revision_moved = false;
};

struct SpatialProjectCreateInput {
  std::string project_id;
  std::string owner_id;
  std::optional<std::string> organization_id;
  std::string title;
  std::string property_program;
  std::string locale;
  std::string display_unit;
  std::string created_at;
};

struct ArtifactPutInput {
  std::string artifact_id;
  std::string owner_id;
  std::string project_id;
  std::string revision_id;
  std::string kind;
  std::string label;
  json::Document payload;
  std::string engine_version;
  json::Document engine_provenance;
  std::string created_at;
};

struct MigrationAccessInput {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  std::string project_id;
};

struct RecoveryKdf {
  std::string algorithm;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

struct RecoveryEnvelope {
  std::uint32_t version = 0;
  RecoveryKdf kdf;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
};

// How each record reads and writes (see vl/json/record.hpp): members in declaration order.
constexpr auto json_record(const SpatialActor*) {
  return json::describe<SpatialActor>("SpatialActor", json::field("kind", &SpatialActor::kind),
                                      json::field("id", &SpatialActor::id));
}
constexpr auto json_record(const SpatialCommand*) {
  using C = SpatialCommand;
  return json::describe<C>("SpatialCommand", json::field("commandId", &C::command_id),
                           json::field("idempotencyKey", &C::idempotency_key), json::field("projectId", &C::project_id),
                           json::field("deviceId", &C::device_id),
                           json::field("baseRevisionHash", &C::base_revision_hash), json::field("actor", &C::actor),
                           json::field("type", &C::type), json::field("schemaVersion", &C::schema_version),
                           json::field("payload", &C::payload), json::field("payloadHash", &C::payload_hash));
}
constexpr auto json_record(const SpatialRevisionEnvelope*) {
  using E = SpatialRevisionEnvelope;
  return json::describe<E>(
      "SpatialRevisionEnvelope", json::field("revisionId", &E::revision_id), json::field("projectId", &E::project_id),
      json::field("revisionNumber", &E::revision_number), json::field("parentRevisionId", &E::parent_revision_id),
      json::field("parentContentHash", &E::parent_content_hash), json::field("schemaVersion", &E::schema_version),
      json::field("snapshot", &E::snapshot), json::field("orderedCommandIds", &E::ordered_command_ids),
      json::field("verificationState", &E::verification_state), json::field("provenanceDigest", &E::provenance_digest),
      json::field("contentHash", &E::content_hash), json::field("author", &E::author),
      json::field("reason", &E::reason), json::field("createdAt", &E::created_at));
}
constexpr auto json_record(const SpatialRevisionAppendInput*) {
  using A = SpatialRevisionAppendInput;
  return json::describe<A>(
      "SpatialRevisionAppendInput", json::field("revision", &A::revision), json::field("commands", &A::commands),
      json::field("engineProvenance", &A::engine_provenance), json::field("migrationReport", &A::migration_report));
}
constexpr auto json_record(const SpatialRevisionAppendResult*) {
  using R = SpatialRevisionAppendResult;
  return json::describe<R>("SpatialRevisionAppendResult", json::field("revision", &R::revision),
                           json::field("replayed", &R::replayed),
                           json::field("activeRevisionMoved", &R::active_revision_moved));
}
constexpr auto json_record(const SpatialProjectCreateInput*) {
  using P = SpatialProjectCreateInput;
  return json::describe<P>("SpatialProjectCreateInput", json::field("projectId", &P::project_id),
                           json::field("ownerId", &P::owner_id), json::field("organizationId", &P::organization_id),
                           json::field("title", &P::title), json::field("propertyProgram", &P::property_program),
                           json::field("locale", &P::locale), json::field("displayUnit", &P::display_unit),
                           json::field("createdAt", &P::created_at));
}
constexpr auto json_record(const ArtifactPutInput*) {
  using A = ArtifactPutInput;
  return json::describe<A>(
      "ArtifactPutInput", json::field("artifactId", &A::artifact_id), json::field("ownerId", &A::owner_id),
      json::field("projectId", &A::project_id), json::field("revisionId", &A::revision_id),
      json::field("kind", &A::kind), json::field("label", &A::label), json::field("payload", &A::payload),
      json::field("engineVersion", &A::engine_version), json::field("engineProvenance", &A::engine_provenance),
      json::field("createdAt", &A::created_at));
}
constexpr auto json_record(const MigrationAccessInput*) {
  using M = MigrationAccessInput;
  return json::describe<M>("MigrationAccessInput", json::field("ownerId", &M::owner_id),
                           json::field("runId", &M::run_id), json::field("inventoryChecksum", &M::inventory_checksum),
                           json::field("projectId", &M::project_id));
}
constexpr auto json_record(const RecoveryKdf*) {
  using K = RecoveryKdf;
  return json::describe<K>("RecoveryKdf", json::field("algorithm", &K::algorithm),
                           json::field("memoryKib", &K::memory_kib), json::field("iterations", &K::iterations),
                           json::field("parallelism", &K::parallelism));
}
constexpr auto json_record(const RecoveryEnvelope*) {
  using R = RecoveryEnvelope;
  return json::describe<R>("RecoveryEnvelope", json::field("version", &R::version), json::field("kdf", &R::kdf),
                           json::field("salt", &R::salt), json::field("nonce", &R::nonce),
                           json::field("ciphertext", &R::ciphertext));
}

// Strict readers. JSON members of the records share the arena of `value`.
std::expected<SpatialActor, RecordError> read_spatial_actor(const json::Document& value);
std::expected<SpatialCommand, RecordError> read_spatial_command(const json::Document& value);
std::expected<SpatialRevisionEnvelope, RecordError> read_spatial_revision_envelope(const json::Document& value);
std::expected<SpatialRevisionAppendInput, RecordError> read_spatial_revision_append_input(const json::Document& value);
std::expected<SpatialProjectCreateInput, RecordError> read_spatial_project_create_input(const json::Document& value);
std::expected<ArtifactPutInput, RecordError> read_artifact_put_input(const json::Document& value);
std::expected<MigrationAccessInput, RecordError> read_migration_access_input(const json::Document& value);
std::expected<RecoveryKdf, RecordError> read_recovery_kdf(const json::Document& value);
std::expected<RecoveryEnvelope, RecordError> read_recovery_envelope(const json::Document& value);

// The stored author text of a revision, white space allowed around one object or array. A refusal
// is reported by the caller as INTEGRITY.
std::expected<SpatialActor, RecordError> parse_spatial_actor(std::string_view text);

// A JSON column of the database (or a decrypted artifact) back to a value, nested as deep as
// anything the bridge delivered (STORED_JSON_MAX_DEPTH); anything that does not read is INTEGRITY.
std::expected<json::Document, SpatialRepositoryError> parse_stored_json(std::string_view text);
// As parse_stored_json, for a value whose canonical digest is taken again (a stored revision's
// snapshot and its commands' payloads, checked as an append checks them): its large parts keep their
// canonical text (json::CANONICAL_TEXT_MIN_BYTES), which the digest then hashes as it was stored.
std::expected<json::Document, SpatialRepositoryError> parse_stored_json_for_digest(std::string_view text);

// Writers: compact, every member in declaration order, absent optionals as null. They refuse only
// a value that holds something JSON cannot carry (a non-finite number, text that is not UTF-8).
std::expected<void, SpatialRepositoryError> write_spatial_actor(const SpatialActor& actor, std::string& out);
std::expected<std::string, SpatialRepositoryError> spatial_actor_json(const SpatialActor& actor);
std::expected<void, SpatialRepositoryError> write_revision_envelope(const SpatialRevisionEnvelope& envelope,
                                                                    std::string& out);
std::expected<std::string, SpatialRepositoryError> write_append_result(const SpatialRevisionAppendResult& result);
// Appends, into a buffer the caller chose (one with room for a large snapshot).
std::expected<void, SpatialRepositoryError> write_append_result(const SpatialRevisionAppendResult& result,
                                                                std::string& out);
// The same for a revision whose snapshot is at hand as compact text (json::is_compact_json: the very
// bytes its value is written as): that text goes in as it stands, in place of the envelope's own
// snapshot, which is left null. The bytes are those write_append_result writes for the value.
std::expected<void, SpatialRepositoryError> write_append_result(const SpatialRevisionAppendResult& result,
                                                                std::string_view compact_snapshot, std::string& out);
std::expected<void, SpatialRepositoryError> write_recovery_kdf(const RecoveryKdf& kdf, std::string& out);
std::expected<std::string, SpatialRepositoryError> write_recovery_envelope(const RecoveryEnvelope& envelope);

}  // namespace vl::spatial
