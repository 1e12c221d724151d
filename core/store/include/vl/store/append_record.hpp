#pragma once
// The store's input for appending one revision: built from a validated append request by the
// spatial model, and rebuilt from stored rows by the migration revision verification. Every JSON
// field holds compact JSON text; hashes and the digest are stored as given, never recomputed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl::store {

struct CommandAppendRecord {
  std::string id;
  std::string actor_json;
  std::optional<std::string> user_id;  // the actor's id when its kind is "user"
  std::string device_id;
  std::string idempotency_key;
  std::optional<std::string> base_revision_hash;
  std::string type;
  std::int64_t schema_version = 0;
  std::string normalized_payload_json;
  std::string payload_hash;
};

struct RevisionAppendRecord {
  std::string id;
  std::int64_t revision_number = 0;
  std::optional<std::string> parent_revision_id;
  std::optional<std::string> parent_content_hash;
  std::int64_t schema_version = 0;
  std::string content_hash;
  std::string normalized_snapshot_json;
  std::string verification_state;
  std::string provenance_digest;
  std::string engine_provenance_json;
  std::string author_json;
  std::string reason;
  std::optional<std::string> migration_report_json;
  std::string created_at;
  // In append order: position i is the stored ordinal, and the ids in this order are the
  // revision's ordered command ids.
  std::vector<CommandAppendRecord> commands;
};

}  // namespace vl::store
