#pragma once
// Artifacts: a JSON payload sealed under its project's key, stored once under its owner and
// identifier, readable only while its project is visible to that owner.
#include "vl/spatial/error.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/json/value.hpp"
#include "vl/store/zizav_ivevi.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vl::spatial {

// The artifact as the page receives it.
struct SpatialArtifact {
  std::string artifact_id;
  std::string owner_id;
  std::string project_id;
  std::string revision_id;
  std::string kind;
  std::string label;
  std::string payload_json;  // the payload's compact text, as it was sealed
  std::string checksum;
  std::string created_at;
};

// Not empty, unchanged by trimming Unicode white space, at most 256 bytes, no control character.
std::expected<void, SpatialRepositoryError> validate_text_field(std::string_view text);

// The row's label from its storage manifest, with the given payload text; INTEGRITY for a manifest
// that is not an object with a string `label`.
std::expected<SpatialArtifact, SpatialRepositoryError> assemble_artifact(store::ArtifactRow row,
                                                                         std::string payload_json);
// Appends the compact object in declaration order; false (nothing appended) when a text or the
// payload cannot be written.
[[nodiscard]] bool write_artifact(const SpatialArtifact& artifact, std::string& out);

// The decrypted payload's compact text, checked against the row's checksum, bound to its project
// and identifier, and read once to prove it is JSON (INTEGRITY otherwise). The text is what the
// payload is answered with: the compact form reads back to itself.
std::expected<std::string, SpatialRepositoryError> decrypt_artifact_content(const crypto::SecretBytes& root_key,
                                                                            const store::ArtifactRow& row,
                                                                            const store::KeyEnvelopeRow& envelope);
std::expected<std::string, SpatialRepositoryError> read_artifact_content(const UnlockedRepository& repository,
                                                                         const store::ArtifactRow& row);

// The row to insert for `input`: its payload text sealed under the project's key that `current`
// wraps, the label as the storage manifest. INTEGRITY for an envelope of a negative version,
// VALIDATION for a provenance that cannot be written.
std::expected<store::ArtifactRow, SpatialRepositoryError> seal_artifact_row(const UnlockedRepository& repository,
                                                                           const store::KeyEnvelopeRow& current,
                                                                           const ArtifactPutInput& input,
                                                                           std::string_view payload_text);

// The stored artifact when an identical put was already done, nothing when the owner has no
// artifact of this identifier, CONFLICT when it holds other content.
std::expected<std::optional<SpatialArtifact>, SpatialRepositoryError> replay_artifact_put(
    const UnlockedRepository& repository, const ArtifactPutInput& input);

}  // namespace vl::spatial
