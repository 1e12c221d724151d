#include "vl/spatial/repository/revisions.hpp"

#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/revision.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"

namespace vl::spatial {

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
  auto envelope = stored_revision_to_envelope(std::move(outcome.revision));
  if (!envelope) return fail(INTEGRITY);
  SpatialRevisionAppendResult result{std::move(*envelope), outcome.replayed, outcome.active_revision_moved};
  auto written = write_append_result(result);
  if (!written) return fail(INTEGRITY);
  return std::move(*written);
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
