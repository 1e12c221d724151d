#pragma once
// A first revision as the store takes it, with placeholder hashes and texts: for tests and
// benchmarks that need a project to hold a revision (an artifact names one) and look at something
// else. The store checks no hash against content; the spatial repository's own appends do.
#include "vl/store/zizav_ivevi.hpp"

#include <string>

namespace vl::store::test {

inline RevisionAppendRecord first_revision(std::string id, const std::string& owner_id) {
  RevisionAppendRecord record;
  record.id = std::move(id);
  record.revision_number = 1;
  record.schema_version = 2;
  record.content_hash = std::string(64, 'a');
  record.normalized_snapshot_json = "{}";
  record.verification_state = "DRAFT";
  record.provenance_digest = std::string(64, 'b');
  record.engine_provenance_json = "null";
  record.author_json = R"({"kind":"user","id":")" + owner_id + R"("})";
  record.reason = "first";
  record.created_at = "2026-01-01T00:00:01Z";
  CommandAppendRecord command;
  command.id = "cmd-1";
  command.actor_json = record.author_json;
  command.user_id = owner_id;
  command.device_id = "device";
  command.idempotency_key = "key-1";
  command.type = "snapshot.initialize";
  command.schema_version = 1;
  command.normalized_payload_json = "{}";
  command.payload_hash = std::string(64, 'c');
  record.commands.push_back(std::move(command));
  return record;
}

}  // namespace vl::store::test
