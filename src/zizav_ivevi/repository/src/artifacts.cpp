#include "vl/spatial/repository/artifacts.hpp"

#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/canonical.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/spatial/sealing.hpp"
#include "vl/spatial/text.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/json/writer.hpp"

#include <limits>

namespace vl::spatial {

namespace {

using crypto::WipedText;

bool label_is_valid(std::string_view label) {
  return !is_blank(label) && label.size() <= ARTIFACT_LABEL_MAX_BYTES &&
         count_scalar_values(label) <= ARTIFACT_LABEL_MAX_CHARS && !has_control_character(label);
}

}  // namespace

std::expected<void, SpatialRepositoryError> validate_text_field(std::string_view text) {
  if (!is_valid_text_field(text)) return fail(VALIDATION);
  return {};
}

std::expected<SpatialArtifact, SpatialRepositoryError> assemble_artifact(store::ArtifactRow row,
                                                                         std::string payload_json) {
  auto manifest = parse_stored_json(row.storage_manifest_json);
  if (!manifest) return fail(INTEGRITY);
  if (!manifest->is_object()) return fail(INTEGRITY);
  const json::Value* label = manifest->find("label");
  if (label == nullptr || !label->is_string()) return fail(INTEGRITY);
  SpatialArtifact artifact;
  artifact.artifact_id = std::move(row.id);
  artifact.owner_id = std::move(row.owner_id);
  artifact.project_id = std::move(row.project_id);
  artifact.revision_id = std::move(row.revision_id);
  artifact.kind = std::move(row.kind);
  artifact.label = label->as_string();
  artifact.payload_json = std::move(payload_json);
  artifact.checksum = std::move(row.ciphertext_checksum);
  artifact.created_at = std::move(row.created_at);
  return artifact;
}

bool write_artifact(const SpatialArtifact& artifact, std::string& out) {
  // The nine members in declaration order; the payload is its compact text already.
  return json::ObjectWriter(out)
      .text("artifactId", artifact.artifact_id)
      .text("ownerId", artifact.owner_id)
      .text("projectId", artifact.project_id)
      .text("revisionId", artifact.revision_id)
      .text("kind", artifact.kind)
      .text("label", artifact.label)
      .raw("payload", artifact.payload_json)
      .text("checksum", artifact.checksum)
      .text("createdAt", artifact.created_at)
      .finish();
}

std::expected<std::string, SpatialRepositoryError> decrypt_artifact_content(const crypto::SecretBytes& root_key,
                                                                            const store::ArtifactRow& row,
                                                                            const store::KeyEnvelopeRow& envelope) {
  if (envelope.project_id != row.project_id || envelope.key_version != row.key_version) return fail(INTEGRITY);
  if (sha256_hex(row.ciphertext) != row.ciphertext_checksum) return fail(INTEGRITY);
  if (envelope.key_version < 0) return fail(INTEGRITY);
  auto project_key = VL_TRY(unwrap_project_key(root_key.span(), row.project_id,
                                               static_cast<std::uint64_t>(envelope.key_version), envelope.nonce,
                                               envelope.ciphertext));
  if (row.encryption_version < 0 || row.encryption_version > std::numeric_limits<std::uint32_t>::max() ||
      row.nonce.size() != NONCE_BYTES) {
    return fail(INTEGRITY);
  }
  SealedArtifactChunk chunk;
  chunk.ciphertext = row.ciphertext;
  chunk.encryption_version = static_cast<std::uint32_t>(row.encryption_version);
  chunk.nonce = row.nonce;
  auto plaintext = VL_TRY(open_artifact_chunk(project_key.span(), row.project_id, row.id, chunk));
  if (!parse_stored_json(plaintext.view())) return fail(INTEGRITY);
  return std::string(plaintext.view());
}

std::expected<std::string, SpatialRepositoryError> read_artifact_content(const UnlockedRepository& repository,
                                                                         const store::ArtifactRow& row) {
  auto envelope =
      VL_TRY(mapped(store::load_key_envelope(*repository.store, row.owner_id, row.project_id, row.key_version)));
  if (!envelope) return fail(INTEGRITY);
  return decrypt_artifact_content(repository.root_key, row, *envelope);
}

std::expected<std::optional<SpatialArtifact>, SpatialRepositoryError> replay_artifact_put(
    const UnlockedRepository& repository, const ArtifactPutInput& input) {
  auto stored = VL_TRY(mapped(store::get_artifact(*repository.store, input.owner_id, input.artifact_id)));
  if (!stored) return std::optional<SpatialArtifact>{};
  store::ArtifactRow& row = *stored;

  auto payload_text = VL_TRY(read_artifact_content(repository, row));
  auto payload = parse_stored_json(payload_text);
  if (!payload) return fail(INTEGRITY);

  auto manifest = parse_stored_json(row.storage_manifest_json);
  if (!manifest) return fail(INTEGRITY);
  const bool label_matches = manifest->is_object() && manifest->size() == 1 && manifest->contains("label") &&
                             (*manifest)["label"].is_string() && (*manifest)["label"].as_string() == input.label;
  auto provenance = parse_stored_json(row.engine_provenance_json);
  if (!provenance) return fail(INTEGRITY);

  const bool same = label_matches && !json::json_values_differ(*provenance, input.engine_provenance) &&
                    row.project_id == input.project_id && row.revision_id == input.revision_id &&
                    row.kind == input.kind && row.engine_version == input.engine_version &&
                    row.created_at == input.created_at && row.updated_at == input.created_at &&
                    !json::json_values_differ(*payload, input.payload);
  if (!same) return fail(CONFLICT);
  return std::optional<SpatialArtifact>(VL_TRY(assemble_artifact(std::move(row), std::move(payload_text))));
}

std::expected<store::ArtifactRow, SpatialRepositoryError> seal_artifact_row(const UnlockedRepository& repository,
                                                                           const store::KeyEnvelopeRow& current,
                                                                           const ArtifactPutInput& input,
                                                                           std::string_view payload_text) {
  if (current.key_version < 0) return fail(INTEGRITY);
  auto project_key = VL_TRY(unwrap_project_key(repository.root_key.span(), input.project_id,
                                               static_cast<std::uint64_t>(current.key_version), current.nonce,
                                               current.ciphertext));
  auto sealed = VL_TRY(seal_artifact_chunk(project_key.span(), input.project_id, input.artifact_id,
                                           std::span(reinterpret_cast<const std::uint8_t*>(payload_text.data()),
                                                     payload_text.size())));
  project_key.wipe();

  std::string manifest;
  const bool manifest_written = json::ObjectWriter(manifest).text("label", input.label).finish();
  auto provenance = encode_json_value(input.engine_provenance);
  if (!manifest_written || !provenance) return fail(VALIDATION);

  store::ArtifactRow row;
  row.id = input.artifact_id;
  row.project_id = input.project_id;
  row.revision_id = input.revision_id;
  row.owner_id = input.owner_id;
  row.kind = input.kind;
  row.storage_manifest_json = std::move(manifest);
  row.key_version = current.key_version;
  row.encryption_version = static_cast<std::int64_t>(sealed.encryption_version);
  row.nonce.assign(sealed.nonce.begin(), sealed.nonce.end());
  row.ciphertext_checksum = sha256_hex(sealed.ciphertext);
  row.ciphertext = std::move(sealed.ciphertext);
  row.engine_version = input.engine_version;
  row.engine_provenance_json = std::move(*provenance);
  row.created_at = input.created_at;
  row.updated_at = input.created_at;
  return row;
}

namespace {

// The put under the read slot: a replay of the same request answers the artifact it stored; a new
// one is sealed under the project's current key. The payload's text is taken for the answer.
Result<SpatialArtifact> put_artifact(const UnlockedRepository& repository, const ArtifactPutInput& input,
                                     std::string& payload_text) {
  auto replayed = VL_TRY(replay_artifact_put(repository, input));
  if (replayed) return std::move(*replayed);

  auto envelope =
      VL_TRY(mapped(store::load_current_key_envelope(*repository.store, input.owner_id, input.project_id)));
  if (!envelope) return fail(VALIDATION);  // no such visible project of this owner
  auto row = VL_TRY(seal_artifact_row(repository, *envelope, input, payload_text));

  auto inserted = store::insert_migration_artifact(*repository.store, std::move(row));
  // The payload is answered from its compact text, which is what writing it again would give.
  if (inserted) return assemble_artifact(std::move(*inserted), std::move(payload_text));
  if (inserted.error().kind != store::StoreErrorKind::Conflict) return fail(map_store_error(inserted.error()));
  // The same identifier was stored meanwhile; an identical put answers it, another one conflicts.
  auto again = VL_TRY(replay_artifact_put(repository, input));
  if (!again) return fail(CONFLICT);
  return std::move(*again);
}

CommandAnswer answer_artifact(const SpatialArtifact& artifact) {
  std::string out;
  out.reserve(artifact.payload_json.size() + 512);
  if (!write_artifact(artifact, out)) return fail(INTEGRITY);
  return out;
}

}  // namespace

CommandAnswer spatial_artifact_put(fw::CallerWindow, SpatialRepositoryState& state, const ArtifactPutInput& input) {
  // The payload is written once: its compact text is measured against the limit, sealed and
  // answered; nothing serialises it only to count its bytes.
  WipedText payload;
  const bool fields_valid =
      is_valid_owner_id(input.owner_id) && is_valid_project_id(input.project_id) &&
      is_valid_text_field(input.artifact_id) && is_uuid_v7(input.revision_id) && is_valid_text_field(input.kind) &&
      is_valid_text_field(input.engine_version) && label_is_valid(input.label);
  if (!fields_valid || !json::write_compact_json(input.payload, payload.text) ||
      payload.text.size() > ARTIFACT_PAYLOAD_MAX_BYTES ||
      !check_json_size(input.engine_provenance, ARTIFACT_ENGINE_PROVENANCE_MAX_BYTES) ||
      !is_rfc3339_timestamp(input.created_at)) {
    return fail(VALIDATION);
  }
  auto artifact = VL_TRY(with_repository(
      state, [&](const UnlockedRepository& repository) { return put_artifact(repository, input, payload.text); }));
  auto answer = answer_artifact(artifact);
  crypto::cleanse(artifact.payload_json.data(), artifact.payload_json.size());
  return answer;
}

CommandAnswer spatial_artifact_get(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                   const std::string& artifact_id) {
  if (!is_valid_text_field(owner_id) || !is_valid_text_field(artifact_id)) return fail(VALIDATION);
  auto artifact = VL_TRY(
      with_repository(state, [&](const UnlockedRepository& repository) -> Result<std::optional<SpatialArtifact>> {
        auto stored = VL_TRY(mapped(store::get_artifact(*repository.store, owner_id, artifact_id)));
        if (!stored) return std::optional<SpatialArtifact>{};
        auto payload = VL_TRY(read_artifact_content(repository, *stored));
        return std::optional<SpatialArtifact>(VL_TRY(assemble_artifact(std::move(*stored), std::move(payload))));
      }));
  if (!artifact) return std::string("null");
  return answer_artifact(*artifact);
}

}  // namespace vl::spatial
