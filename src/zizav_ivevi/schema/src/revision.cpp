/*
 * Checks a proposed revision append (an envelope plus its ordered commands) against the owner and
 * project, recomputes its digests, and turns an accepted input into a storage record.
 * validate_command_payload checks each command type's payload shape, and revision_content_hash
 * hashes a canonical JSON object built around a streamed snapshot. validate_revision_append runs
 * every check in a fixed order, cheap field checks first, and finally compares both recomputed
 * digests with the claimed ones. build_revision_record does no checking of its own: it consumes
 * the input, moving strings and re-encoding JSON values into the record.
 */
#include "vl/spatial/revision.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/spatial/text.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/json/writer.hpp"

#include <algorithm>

namespace vl::spatial {
namespace {

using json::Value;

// Shared refusal value returned by the rule checks in this file.
const Check REFUSED = std::unexpected(VALIDATION);

// Exactly these four states are accepted, compared case-sensitively.
bool is_verification_state(std::string_view s) {
  return s == "DRAFT" || s == "MEASURED" || s == "USER_VERIFIED" || s == "PROFESSIONALLY_VERIFIED";
}

// The size bound counts bytes, not characters.
bool is_bounded_non_blank(std::string_view s, std::size_t max_bytes) { return !is_blank(s) && s.size() <= max_bytes; }

// Only kind and id are compared.
bool same_actor(const SpatialActor& a, const SpatialActor& b) { return a.kind == b.kind && a.id == b.id; }

// Returns null for a missing key; the callers below dereference the result only after
// require_exact_keys has shown the key is present.
const Value* member(const Value& object, std::string_view key) { return object.find(key); }

// Requires a string collection name, then validates each listed member as an entity of that
// collection, stopping at the first failure.
Check entity_payload(const Value& payload, std::initializer_list<std::string_view> entity_keys) {
  const Value& collection = *member(payload, "collection");
  if (!collection.is_string()) return REFUSED;
  const auto& name = collection.as_string();
  for (std::string_view key : entity_keys) {
    VL_TRY(validate_document_entity(name, *member(payload, key)));
  }
  return {};
}

// A snapshot command carries a whole document, so the document's own limit bounds it (with the
// wrapper around it); any other command keeps the command limit.
std::size_t command_payload_max_bytes(std::string_view type) {
  if (type == "snapshot.initialize") return SNAPSHOT_INITIALIZE_PAYLOAD_MAX_BYTES;
  if (type == "snapshot.restore") return SNAPSHOT_RESTORE_PAYLOAD_MAX_BYTES;
  return COMMAND_PAYLOAD_MAX_BYTES;
}

}  // namespace

// For a migration only the fixed migration actor passes and owner_id is ignored; otherwise only a
// "user" actor whose id equals owner_id passes.
bool is_expected_actor(const SpatialActor& actor, std::string_view owner_id, bool migration) {
  if (migration) return actor.kind == MIGRATION_ACTOR_KIND && actor.id == MIGRATION_ACTOR_ID;
  return actor.kind == "user" && actor.id == owner_id;
}

// Dispatches on command type; each branch first demands an exact key set, then checks the member
// values, and an unknown type is refused.
Check validate_command_payload(const SpatialCommand& command, std::string_view owner_id, std::string_view project_id) {
  const Value& p = command.payload;
  if (!p.is_object()) return REFUSED;
  const std::string& type = command.type;
  if (type == "entity.create") {
    if (!require_exact_keys(p, {"collection", "entity"})) return REFUSED;
    return entity_payload(p, {"entity"});
  }
  if (type == "entity.delete") {
    if (!require_exact_keys(p, {"collection", "deleted"})) return REFUSED;
    return entity_payload(p, {"deleted"});
  }
  if (type == "entity.replace") {
    if (!require_exact_keys(p, {"collection", "before", "after"})) return REFUSED;
    VL_TRY(entity_payload(p, {"before", "after"}));
    // Both passed the entity check, so both carry a string id.
    const auto& before = member(*member(p, "before"), "id")->as_string();
    const auto& after = member(*member(p, "after"), "id")->as_string();
    // A replace may change an entity's content but not its id.
    if (before != after) return REFUSED;
    return {};
  }
  if (type == "snapshot.initialize") {
    if (!require_exact_keys(p, {"snapshot"})) return REFUSED;
    return validate_project_document(*member(p, "snapshot"), owner_id, project_id);
  }
  if (type == "snapshot.restore") {
    if (!require_exact_keys(p, {"sourceRevisionHash", "snapshot"})) return REFUSED;
    const Value& source = *member(p, "sourceRevisionHash");
    if (!source.is_string() || !is_sha256_hex(source.as_string())) return REFUSED;
    return validate_project_document(*member(p, "snapshot"), owner_id, project_id);
  }
  if (type == "revision.set-verification") {
    // Looked up before the key check because the required key set depends on this value.
    const Value* state = member(p, "verificationState");
    if (state == nullptr || !state->is_string()) return REFUSED;
    const auto& s = state->as_string();
    // Only professional verification carries an attestation, and it must hold exactly two
    // non-blank texts.
    if (s == "PROFESSIONALLY_VERIFIED") {
      if (!require_exact_keys(p, {"verificationState", "attestation"})) return REFUSED;
      const Value& attestation = *member(p, "attestation");
      if (!attestation.is_object() || !require_exact_keys(attestation, {"verifierId", "credentialReference"}) ||
          !is_non_blank_text(*member(attestation, "verifierId")) ||
          !is_non_blank_text(*member(attestation, "credentialReference"))) {
        return REFUSED;
      }
      return {};
    }
    if (!require_exact_keys(p, {"verificationState"})) return REFUSED;
    // Any state string other than the remaining three is refused.
    if (s != "DRAFT" && s != "MEASURED" && s != "USER_VERIFIED") return REFUSED;
    return {};
  }
  return REFUSED;
}

std::expected<std::string, SpatialRepositoryError> revision_content_hash(const SpatialRevisionEnvelope& e) {
  // Canonical key order of the six members (ASCII keys, so byte order): normalizedSnapshot,
  // orderedCommandIds, parentContentHash, provenanceDigest, schemaVersion, verificationState.
  // Written by hand around the streamed snapshot so the snapshot is never copied; its forbidden
  // keys are refused as it is streamed.
  crypto::Sha256 hash;
  hash.update(std::string_view("{\"normalizedSnapshot\":"));
  VL_TRY(stream_canonical_json(e.snapshot, [&hash](std::string_view chunk) { hash.update(chunk); }));
  std::string tail = ",\"orderedCommandIds\":[";
  bool ok = true;
  for (std::size_t i = 0; i < e.ordered_command_ids.size(); ++i) {
    if (i) tail.push_back(',');
    ok = ok && json::append_json_string(tail, e.ordered_command_ids[i]);
  }
  tail.append("],\"parentContentHash\":");
  // With no parent, the member hashes as JSON null.
  if (e.parent_content_hash) {
    ok = ok && json::append_json_string(tail, *e.parent_content_hash);
  } else {
    tail.append("null");
  }
  tail.append(",\"provenanceDigest\":");
  ok = ok && json::append_json_string(tail, e.provenance_digest);
  tail.append(",\"schemaVersion\":");
  // The constant is hashed, not the envelope's own field; validate_revision_append has already
  // required the two to be equal before it compares this hash.
  json::append_json_integer(tail, static_cast<std::int64_t>(REVISION_SCHEMA_VERSION));
  tail.append(",\"verificationState\":");
  ok = ok && json::append_json_string(tail, e.verification_state);
  tail.push_back('}');
  // One failed string encoding sets ok to false, and the hash is then never finished; the result
  // is VALIDATION.
  if (!ok) return std::unexpected(VALIDATION);
  hash.update(tail);
  // Returned as hex text, so callers compare it as a string with the claimed content hash.
  return crypto::to_hex(hash.finish());
}

Check validate_revision_append(std::string_view owner_id, std::string_view project_id,
                               const SpatialRevisionAppendInput& input) {
  const SpatialRevisionEnvelope& rev = input.revision;
  // 1-10: identifiers, numbers, hashes and texts of the envelope.
  if (!is_valid_owner_id(owner_id) || !is_valid_project_id(project_id)) return REFUSED;
  // The envelope must name the same project as the caller.
  if (rev.project_id != project_id) return REFUSED;
  if (!is_uuid_v7(rev.revision_id)) return REFUSED;
  if (rev.revision_number < 1) return REFUSED;
  if (rev.schema_version != REVISION_SCHEMA_VERSION) return REFUSED;
  if (!is_sha256_hex(rev.content_hash) || !is_sha256_hex(rev.provenance_digest)) return REFUSED;
  if (!is_bounded_non_blank(rev.reason, REASON_MAX_BYTES)) return REFUSED;
  if (!is_rfc3339_timestamp(rev.created_at)) return REFUSED;
  if (!is_verification_state(rev.verification_state)) return REFUSED;
  // Parent id and parent hash come together or not at all: both absent passes, while an id without
  // a hash is refused.
  if (rev.parent_revision_id.has_value() != rev.parent_content_hash.has_value()) return REFUSED;
  if (rev.parent_revision_id && (!is_uuid_v7(*rev.parent_revision_id) || !is_sha256_hex(*rev.parent_content_hash))) {
    return REFUSED;
  }
  // 11-14: commands count, author, document and sizes.
  const auto& commands = input.commands;
  // Requiring equal lengths makes index i valid in both commands and ordered_command_ids in the
  // loop below.
  if (commands.size() < COMMANDS_MIN || commands.size() > COMMANDS_MAX ||
      rev.ordered_command_ids.size() != commands.size()) {
    return REFUSED;
  }
  // A migration report switches the expected author from the owner user to the migration actor,
  // for the envelope and for each command.
  const bool migration = input.migration_report.has_value();
  if (!is_expected_actor(rev.author, owner_id, migration)) return REFUSED;
  VL_TRY(validate_project_document(rev.snapshot, owner_id, project_id));
  VL_TRY(check_json_size(rev.snapshot, SNAPSHOT_MAX_BYTES));
  VL_TRY(check_json_size(input.engine_provenance, ENGINE_PROVENANCE_MAX_BYTES));
  if (migration) {
    VL_TRY(check_json_size(*input.migration_report, MIGRATION_REPORT_MAX_BYTES));
  }
  // 15: each command in order.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const SpatialCommand& c = commands[i];
    if (c.command_id != rev.ordered_command_ids[i]) return REFUSED;
    // Each command is compared with all earlier ones, bounded by COMMANDS_MAX: a repeated command
    // id is refused, and so is a repeated device and idempotency-key pair, so commands 0 and 2
    // both from device "d" with key "k" are refused at i = 2.
    for (std::size_t j = 0; j < i; ++j) {
      if (commands[j].command_id == c.command_id) return REFUSED;
      if (commands[j].device_id == c.device_id && commands[j].idempotency_key == c.idempotency_key) return REFUSED;
    }
    if (c.project_id != project_id) return REFUSED;
    if (!is_uuid_v7(c.command_id)) return REFUSED;
    if (!is_bounded_non_blank(c.idempotency_key, COMMAND_KEY_MAX_BYTES) ||
        !is_bounded_non_blank(c.device_id, COMMAND_KEY_MAX_BYTES)) {
      return REFUSED;
    }
    // Every command must be based on the parent content hash the envelope names.
    if (c.base_revision_hash != rev.parent_content_hash) return REFUSED;
    if (c.schema_version != COMMAND_SCHEMA_VERSION) return REFUSED;
    if (!is_sha256_hex(c.payload_hash)) return REFUSED;
    // Each command's actor must equal the envelope's author, and that author must be the expected
    // one.
    if (!same_actor(c.actor, rev.author) || !is_expected_actor(c.actor, owner_id, migration)) return REFUSED;
    VL_TRY(validate_command_payload(c, owner_id, project_id));
    // The size limit depends on the type: snapshot commands get their own larger bounds.
    VL_TRY(check_json_size(c.payload, command_payload_max_bytes(c.type)));
    // The claimed payload hash must equal the canonical digest of the payload as received.
    if (VL_TRY(canonical_json_digest(c.payload)) != c.payload_hash) return REFUSED;
  }
  // 16-17: the recomputed digests.
  if (VL_TRY(document_provenance_digest(rev.snapshot)) != rev.provenance_digest) return REFUSED;
  if (VL_TRY(revision_content_hash(rev)) != rev.content_hash) return REFUSED;
  return {};
}

// Each command becomes a store record with its actor and payload re-encoded as JSON text and its
// other fields moved in; any encoding failure returns early.
std::expected<store::RevisionAppendRecord, SpatialRepositoryError> build_revision_record(
    SpatialRevisionAppendInput&& input) {
  // Consumed on every path: the input's storage is released when this returns.
  SpatialRevisionAppendInput in = std::move(input);
  store::RevisionAppendRecord record;
  record.commands.reserve(in.commands.size());
  for (SpatialCommand& c : in.commands) {
    store::CommandAppendRecord cmd;
    cmd.actor_json = VL_TRY(spatial_actor_json(c.actor));
    // user_id is set only for "user" actors; for any other kind it keeps its default.
    if (c.actor.kind == "user") cmd.user_id = c.actor.id;
    cmd.normalized_payload_json = VL_TRY(encode_json_value(c.payload));
    cmd.id = std::move(c.command_id);
    cmd.device_id = std::move(c.device_id);
    cmd.idempotency_key = std::move(c.idempotency_key);
    cmd.base_revision_hash = std::move(c.base_revision_hash);
    cmd.type = std::move(c.type);
    cmd.schema_version = c.schema_version;
    cmd.payload_hash = std::move(c.payload_hash);
    record.commands.push_back(std::move(cmd));
  }
  SpatialRevisionEnvelope& rev = in.revision;
  // Snapshot, provenance, author and the optional migration report are stored as encoded JSON
  // text.
  record.normalized_snapshot_json = VL_TRY(encode_json_value(rev.snapshot));
  record.engine_provenance_json = VL_TRY(encode_json_value(in.engine_provenance));
  record.author_json = VL_TRY(spatial_actor_json(rev.author));
  if (in.migration_report) record.migration_report_json = VL_TRY(encode_json_value(*in.migration_report));
  record.id = std::move(rev.revision_id);
  record.revision_number = rev.revision_number;
  record.parent_revision_id = std::move(rev.parent_revision_id);
  record.parent_content_hash = std::move(rev.parent_content_hash);
  record.schema_version = rev.schema_version;
  record.content_hash = std::move(rev.content_hash);
  record.verification_state = std::move(rev.verification_state);
  record.provenance_digest = std::move(rev.provenance_digest);
  record.reason = std::move(rev.reason);
  record.created_at = std::move(rev.created_at);
  return record;
}

}  // namespace vl::spatial
