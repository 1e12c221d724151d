#include "vl/spatial/repository/revisions.hpp"

#include "vl/spatial/limits.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/revision.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"
#include "vl/json/compact_text.hpp"
#include "vl/memory/pool.hpp"
#include "vl/store/limits.hpp"

#include <utility>

namespace vl::spatial {
namespace {

// The store compares a replayed append's texts with what it stored at its own depth: every text
// this module stores must read back there, or its identical retry would be a conflict.
static_assert(store::STORED_JSON_MAX_DEPTH == STORED_JSON_MAX_DEPTH);

// Room for a stored revision's whole answer from the start: its snapshot's text as stored (which
// the answer holds as it stands when it is compact), every other text escaped to at most six bytes
// a byte, and less than the slack for the members' names and the object around them.
std::size_t answer_bound(const store::RevisionRow& row) {
  std::size_t bound = row.normalized_snapshot_json.size() + 1024;
  for (const std::string* text : {&row.id, &row.project_id, &row.content_hash, &row.verification_state,
                                  &row.provenance_digest, &row.author_json, &row.reason, &row.created_at}) {
    bound += 6 * text->size();
  }
  for (const std::optional<std::string>* text : {&row.parent_revision_id, &row.parent_content_hash}) {
    if (*text) bound += 6 * (*text)->size();
  }
  for (const std::string& id : row.ordered_command_ids) bound += 6 * id.size() + 1;
  return bound;
}

// The answer to an append: the stored revision, written once into room for all of it, a kept
// buffer when the answer is large (the caller that is done with it can give it back with
// memory::keep_text), never fresh memory grown step by step. A snapshot stored in compact form, as
// every append stores it, goes into the answer as the stored text itself, checked in one pass,
// rather than read into a value and written again into the same bytes.
CommandAnswer append_answer(store::AppendOutcome outcome) {
  store::RevisionRow& row = outcome.revision;
  const std::size_t bound = answer_bound(row);
  std::string compact_snapshot;
  if (json::is_compact_json(row.normalized_snapshot_json, STORED_JSON_MAX_DEPTH)) {
    compact_snapshot = std::exchange(row.normalized_snapshot_json, "null");
  }
  auto envelope = stored_revision_to_envelope(std::move(row));
  if (!envelope) return fail(INTEGRITY);
  const SpatialRevisionAppendResult result{std::move(*envelope), outcome.replayed, outcome.active_revision_moved};
  std::string out = memory::take_text(bound);
  const bool written = compact_snapshot.empty() ? write_append_result(result, out).has_value()
                                                : write_append_result(result, compact_snapshot, out).has_value();
  if (!written) {
    memory::keep_text(std::move(out));
    return fail(INTEGRITY);
  }
  return out;
}

}  // namespace

std::expected<SpatialRevisionEnvelope, SpatialRepositoryError> stored_revision_to_envelope(store::RevisionRow row,
                                                                                           SnapshotRead read) {
  auto snapshot = read == SnapshotRead::ForDigest ? parse_stored_json_for_digest(row.normalized_snapshot_json)
                                                  : parse_stored_json(row.normalized_snapshot_json);
  if (!snapshot) return fail(INTEGRITY);
  auto author = parse_spatial_actor(row.author_json);
  if (!author) return fail(INTEGRITY);
  SpatialRevisionEnvelope envelope;
  envelope.revision_id = std::move(row.id);
  envelope.project_id = std::move(row.project_id);
  envelope.revision_number = row.revision_number;
  envelope.parent_revision_id = std::move(row.parent_revision_id);
  envelope.parent_content_hash = std::move(row.parent_content_hash);
  envelope.schema_version = row.schema_version;
  envelope.snapshot = std::move(*snapshot);
  envelope.ordered_command_ids = std::move(row.ordered_command_ids);
  envelope.verification_state = std::move(row.verification_state);
  envelope.provenance_digest = std::move(row.provenance_digest);
  envelope.content_hash = std::move(row.content_hash);
  envelope.author = std::move(*author);
  envelope.reason = std::move(row.reason);
  envelope.created_at = std::move(row.created_at);
  return envelope;
}

CommandAnswer spatial_revision_append(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                      const std::string& project_id, SpatialRevisionAppendInput input) {
  if (auto valid = validate_revision_append(owner_id, project_id, input); !valid) return fail(VALIDATION);
  auto outcome =
      VL_TRY(with_repository(state, [&](const UnlockedRepository& repository) -> Result<store::AppendOutcome> {
        auto record = build_revision_record(std::move(input));
        if (!record) return fail(VALIDATION);
        return mapped(store::append_revision(*repository.store, owner_id, project_id, std::move(*record)));
      }));
  return append_answer(std::move(outcome));
}

CommandAnswer spatial_revision_get(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                   const std::string& project_id, const std::string& revision_id) {
  if (!is_valid_owner_id(owner_id) || !is_valid_project_id(project_id) || !is_uuid_v7(revision_id)) {
    return fail(VALIDATION);
  }
  auto row = VL_TRY(with_repository(state, [&](const UnlockedRepository& repository) {
    return mapped(store::get_revision(*repository.store, owner_id, project_id, revision_id));
  }));
  if (!row) return std::string("null");
  auto envelope = stored_revision_to_envelope(std::move(*row));
  if (!envelope) return fail(INTEGRITY);
  std::string out;
  if (!write_revision_envelope(*envelope, out)) return fail(INTEGRITY);
  return out;
}

}  // namespace vl::spatial
