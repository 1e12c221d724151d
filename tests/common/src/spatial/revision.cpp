/*
 * Builds revision append inputs for spatial tests, with deterministic ids and keys. revision_input
 * fills one envelope and one snapshot command: snapshot.initialize for a root revision,
 * snapshot.restore when a parent id and hash are given. seal then derives every hash field from
 * the data, so it must run again after any change to the commands or the snapshot.
 * revision_input_json renders an input as JSON: the envelope goes through write_revision_envelope
 * and the commands are assembled field by field.
 */
#include "vl/test/spatial/revision.hpp"

#include "vl/json/reader.hpp"
#include "vl/spatial/canonical.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/test/spatial/document.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vl::spatial::testing {

std::string uuid7(unsigned n) {
  char buf[40];
  // n fills the last group as 12 lower-case hex digits, so n = 1000 ends the id with
  // "0000000003e8".
  std::snprintf(buf, sizeof buf, "0190a5d0-0000-7000-8000-%012x", n);
  return buf;
}

json::Document text_array(const std::vector<std::string>& texts) {
  json::Builder b;
  b.begin_array();
  for (const auto& t : texts) b.string(t);
  b.end_array();
  return b.finish();
}

SpatialCommand make_command(unsigned n, json::Document payload, std::string type) {
  SpatialCommand c;
  c.command_id = uuid7(n);
  c.idempotency_key = "key-" + std::to_string(n);
  c.project_id = std::string(PROJECT);
  c.device_id = "device-1";
  c.actor = SpatialActor{"user", std::string(OWNER)};
  c.type = std::move(type);
  c.schema_version = 1;
  c.payload = std::move(payload);
  return c;
}

std::string payload_hash_by_definition(const json::Value& payload) {
  // The hash is the SHA-256 hex digest of the payload's canonical JSON bytes, so two payloads that
  // differ only in key order hash alike.
  return sha256_hex(canonical_json_bytes(payload).value());
}

std::string content_hash_by_definition(const SpatialRevisionEnvelope& r) {
  // A root revision gets JSON null for the parent hash. Revision id, author, reason and creation
  // time are not part of the object, so they never change the content hash.
  json::Document object = json::object(
      {{"schemaVersion", 2},
       {"parentContentHash", r.parent_content_hash ? json::Document(*r.parent_content_hash) : json::Document()},
       {"normalizedSnapshot", r.snapshot},
       {"orderedCommandIds", text_array(r.ordered_command_ids)},
       {"verificationState", r.verification_state},
       {"provenanceDigest", r.provenance_digest}});
  return canonical_json_digest(object).value();
}

// Clearing first makes resealing give the same list instead of doubling it. The ordered ids and
// the provenance digest must be set before the content hash, because the hash covers both.
void seal(SpatialRevisionAppendInput& in) {
  in.revision.ordered_command_ids.clear();
  for (auto& c : in.commands) {
    c.payload_hash = payload_hash_by_definition(c.payload);
    in.revision.ordered_command_ids.push_back(c.command_id);
  }
  in.revision.provenance_digest = provenance_digest_by_definition(in.revision.snapshot);
  in.revision.content_hash = content_hash_by_definition(in.revision);
}

SpatialRevisionAppendInput revision_input(std::int64_t number,
                                          std::optional<std::pair<std::string, std::string>> parent,
                                          json::Document snapshot) {
  SpatialRevisionAppendInput in;
  SpatialRevisionEnvelope& r = in.revision;
  // Adding 1000 keeps revision ids apart from the command ids uuid7(number) for numbers below
  // 1000.
  r.revision_id = uuid7(1000 + static_cast<unsigned>(number));
  r.project_id = std::string(PROJECT);
  r.revision_number = number;
  r.schema_version = 2;
  r.snapshot = std::move(snapshot);
  r.verification_state = "DRAFT";
  r.author = SpatialActor{"user", std::string(OWNER)};
  r.reason = "revision " + std::to_string(number);
  // The day of the timestamp grows by one with each revision number.
  r.created_at = "2026-01-0" + std::to_string(2 + number) + "T10:00:00Z";
  if (parent) {
    r.parent_revision_id = parent->first;
    r.parent_content_hash = parent->second;
  }
  json::Document payload = json::object({{"snapshot", r.snapshot}});
  // A restore names its source twice: in the payload as sourceRevisionHash and on the command as
  // its base revision hash.
  if (parent) payload.set("/sourceRevisionHash", parent->second);
  auto command = make_command(static_cast<unsigned>(number), std::move(payload),
                              parent ? "snapshot.restore" : "snapshot.initialize");
  if (parent) command.base_revision_hash = parent->second;
  in.commands.push_back(std::move(command));
  in.engine_provenance = json::object({{"engine", "local"}, {"version", 3}});
  seal(in);
  return in;
}

json::Document revision_input_json(const SpatialRevisionAppendInput& in) {
  std::string envelope;
  // The envelope is written by write_revision_envelope and parsed back, so its JSON shape is
  // whatever that writer produces.
  if (!write_revision_envelope(in.revision, envelope)) throw std::runtime_error("envelope not writable");
  json::Builder commands;
  commands.begin_array();
  for (const auto& c : in.commands) {
    json::Document command = json::object({{"commandId", c.command_id},
                                           {"idempotencyKey", c.idempotency_key},
                                           {"projectId", c.project_id},
                                           {"deviceId", c.device_id},
                                           {"actor", json::object({{"kind", c.actor.kind}, {"id", c.actor.id}})},
                                           {"type", c.type},
                                           {"schemaVersion", c.schema_version},
                                           {"payload", c.payload},
                                           {"payloadHash", c.payload_hash}});
    // baseRevisionHash, and migrationReport below, are added only when set, never as null.
    if (c.base_revision_hash) command.set("/baseRevisionHash", *c.base_revision_hash);
    commands.value(command);
  }
  commands.end_array();
  // The envelope holds the snapshot one level down: as deep as any stored snapshot, and one more.
  json::Document out = json::object(
      {{"revision", json::read_json(envelope, json::ReadOptions{.max_depth = STORED_JSON_MAX_DEPTH + 1}).value()},
       {"commands", commands.finish()},
       {"engineProvenance", in.engine_provenance}});
  if (in.migration_report) out.set("/migrationReport", *in.migration_report);
  return out;
}

}  // namespace vl::spatial::testing
