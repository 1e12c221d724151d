#pragma once
// A revision append checked against the request and its own hashes, and turned into the store's
// append record. The page computes every hash; none is trusted until recomputed here.
#include "vl/spatial/document.hpp"
#include "vl/spatial/records.hpp"

#include "vl/store/append_record.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vl::spatial {

inline constexpr std::string_view MIGRATION_ACTOR_KIND = "migration";
inline constexpr std::string_view MIGRATION_ACTOR_ID = "legacy-vastu-migration-v1";

// Without a migration report the actor is the user of the request; with one, the migration actor.
bool is_expected_actor(const SpatialActor& actor, std::string_view owner_id, bool migration);

// Every check of an append in a fixed order; the first failure decides (always VALIDATION).
Check validate_revision_append(std::string_view owner_id, std::string_view project_id,
                               const SpatialRevisionAppendInput& input);

Check validate_command_payload(const SpatialCommand& command, std::string_view owner_id, std::string_view project_id);

// The digest over {schemaVersion, parentContentHash, normalizedSnapshot, orderedCommandIds,
// verificationState, provenanceDigest} of an envelope, in canonical form.
std::expected<std::string, SpatialRepositoryError> revision_content_hash(const SpatialRevisionEnvelope& envelope);

// Call only after validate_revision_append succeeded; repeats no check. Consumes the input.
std::expected<store::RevisionAppendRecord, SpatialRepositoryError> build_revision_record(
    SpatialRevisionAppendInput&& input);

}  // namespace vl::spatial
