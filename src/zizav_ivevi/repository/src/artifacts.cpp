#include "vl/spatial/repository/artifacts.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/sealing.hpp"
#include "vl/spatial/text.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/json/compact_text.hpp"
#include "vl/json/writer.hpp"
#include "vl/memory/pool.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace vl::spatial {

std::expected<void, SpatialRepositoryError> validate_text_field(std::string_view text) {
  if (!is_valid_text_field(text)) return fail(VALIDATION);
  return {};
}

namespace {

// The row's label from its storage manifest, with the given payload text; INTEGRITY for a manifest
// that is not an object with a string `label`.
Result<SpatialArtifact> assemble_artifact(store::ArtifactRow row, std::string payload_json) {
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

// The members before the payload, in declaration order. A put's input and a stored artifact write
// the same texts here whenever the put answers that artifact: a new one was made from the input,
// and a replay matched each of them.
template <class Artifact>
json::ObjectWriter& write_members_before_payload(json::ObjectWriter& writer, const Artifact& artifact) {
  return writer.text("artifactId", artifact.artifact_id)
      .text("ownerId", artifact.owner_id)
      .text("projectId", artifact.project_id)
      .text("revisionId", artifact.revision_id)
      .text("kind", artifact.kind)
      .text("label", artifact.label);
}

// The members after the payload, which only the stored artifact knows.
json::ObjectWriter& write_members_after_payload(json::ObjectWriter& writer, const SpatialArtifact& artifact) {
  return writer.text("checksum", artifact.checksum).text("createdAt", artifact.created_at);
}

// The nine members in declaration order; `write_payload` appends the payload's compact text.
template <class WritePayload>
bool write_artifact_members(const SpatialArtifact& artifact, std::string& out, WritePayload&& write_payload) {
  json::ObjectWriter writer(out);
  write_members_before_payload(writer, artifact).nested("payload", write_payload);
  return write_members_after_payload(writer, artifact).finish();
}

// Room for the whole answer from the start: a text escapes to at most six bytes a byte, and the
// object around the members takes less than the slack.
std::size_t answer_bound(const SpatialArtifact& artifact, std::size_t payload_bytes) {
  std::size_t bound = payload_bytes + 256;
  for (const std::string* text :
       {&artifact.artifact_id, &artifact.owner_id, &artifact.project_id, &artifact.revision_id, &artifact.kind,
        &artifact.label, &artifact.checksum, &artifact.created_at}) {
    bound += 6 * text->size();
  }
  return bound;
}

// The project key that opens a stored row's sealed payload, once the row is shown to be one a put
// sealed under its envelope: the same project and key version, the checksum of its ciphertext, an
// encryption version and a nonce that can be.
std::expected<crypto::SecretBytes, SpatialRepositoryError> payload_key(const crypto::SecretBytes& root_key,
                                                                       const store::ArtifactRow& row,
                                                                       const store::KeyEnvelopeRow& envelope) {
  if (envelope.project_id != row.project_id || envelope.key_version != row.key_version) return fail(INTEGRITY);
  if (sha256_hex(row.ciphertext) != row.ciphertext_checksum) return fail(INTEGRITY);
  if (envelope.key_version < 0) return fail(INTEGRITY);
  auto project_key =
      VL_TRY(unwrap_project_key(root_key.span(), row.project_id, static_cast<std::uint64_t>(envelope.key_version),
                                envelope.nonce, envelope.ciphertext));
  if (row.encryption_version < 0 || row.encryption_version > std::numeric_limits<std::uint32_t>::max() ||
      row.nonce.size() != NONCE_BYTES) {
    return fail(INTEGRITY);
  }
  return project_key;
}

// The plaintext of a stored row's sealed payload, as it was sealed. AES-GCM proves only that a
// holder of the project's key sealed it, not that our compact writer made it: it is answered only
// once it is known to be one JSON value in compact form (compact_payload_in_place).
std::expected<crypto::SecretBytes, SpatialRepositoryError> open_artifact_payload(
    const crypto::SecretBytes& root_key, const store::ArtifactRow& row, const store::KeyEnvelopeRow& envelope) {
  auto project_key = VL_TRY(payload_key(root_key, row, envelope));
  // Opened where it lies: the row is not changed, and a 16 MiB ciphertext is not copied first.
  return open_artifact_chunk(project_key.span(), row.project_id, row.id,
                             static_cast<std::uint32_t>(row.encryption_version), row.nonce, row.ciphertext);
}

std::expected<store::KeyEnvelopeRow, SpatialRepositoryError> stored_envelope(const UnlockedRepository& repository,
                                                                             const store::ArtifactRow& row) {
  auto envelope =
      VL_TRY(mapped(store::load_key_envelope(*repository.store, row.owner_id, row.project_id, row.key_version)));
  if (!envelope) return fail(INTEGRITY);
  return std::move(*envelope);
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> open_stored_payload(const UnlockedRepository& repository,
                                                                               const store::ArtifactRow& row) {
  return open_artifact_payload(repository.root_key, row, VL_TRY(stored_envelope(repository, row)));
}

// The plaintext opened from `at` to the end of `text` written again as the payload's compact text
// from `value`, the JSON value it reads as. The plaintext is wiped first, so that a buffer given up
// as the text grows holds none of it.
bool rewrite_payload_compact(std::string& text, std::size_t at, const json::Value& value) {
  crypto::cleanse(text.data() + at, text.size() - at);
  text.resize(at);
  return json::write_compact_json(value, text).has_value();
}

// Makes the plaintext opened from `at` to the end of `text` the payload's compact text; false when
// it is not one JSON value. A text in compact form already (every put seals one) is checked in one
// pass and kept where it lies; anything else is read and written again in its place, as deep as
// any stored JSON text is read back.
bool compact_payload_in_place(std::string& text, std::size_t at) {
  const std::string_view plain = std::string_view(text).substr(at);
  if (json::is_compact_json(plain, STORED_JSON_MAX_DEPTH)) return true;
  auto value = parse_stored_json(plain);
  if (!value) return false;
  return rewrite_payload_compact(text, at, *value);
}

// A get's answer for a stored row. Its payload is decrypted straight into the answer, where it
// stays until the answer is written and wiped: no buffer of its own holds the plaintext, and no
// copy of 16 MiB is made to answer it.
Result<std::string> stored_artifact_answer(const UnlockedRepository& repository, store::ArtifactRow row) {
  auto project_key = VL_TRY(payload_key(repository.root_key, row, VL_TRY(stored_envelope(repository, row))));
  if (row.ciphertext.size() < TAG_BYTES) return fail(INTEGRITY);
  const std::vector<std::uint8_t> nonce = row.nonce;
  const std::string project_id = row.project_id;
  const std::string artifact_id = row.id;
  const auto version = static_cast<std::uint32_t>(row.encryption_version);
  std::vector<std::uint8_t> ciphertext = std::move(row.ciphertext);
  auto artifact = assemble_artifact(std::move(row), {});
  if (!artifact) {
    memory::keep_bytes(std::move(ciphertext));
    return fail(artifact.error());
  }
  const std::size_t payload_bytes = ciphertext.size() - TAG_BYTES;
  std::string out = memory::take_text(answer_bound(*artifact, payload_bytes));
  const bool written = write_artifact_members(*artifact, out, [&](std::string& text) {
    const std::size_t at = text.size();
    text.resize_and_overwrite(at + payload_bytes, [](char*, std::size_t n) noexcept { return n; });
    const std::span plain(reinterpret_cast<std::uint8_t*>(text.data() + at), payload_bytes);
    return open_artifact_chunk_into(project_key.span(), project_id, artifact_id, version, nonce, ciphertext, plain)
               .has_value() &&
           compact_payload_in_place(text, at);
  });
  // The sealed payload's buffer is kept for the next large blob read or seal.
  memory::keep_bytes(std::move(ciphertext));
  if (!written) {
    memory::keep_text(std::move(out));  // wiped over its whole capacity
    return fail(INTEGRITY);
  }
  return out;
}

// Room for the members around the payload's text (identifiers, label, checksum, times), so that
// an answer of a payload read from a request a little shorter than its answer still fits.
constexpr std::size_t PUT_ANSWER_MEMBERS_BYTES = 2048;

}  // namespace

// A payload larger than the limit is refused once written: no more room than the limit is taken.
PutAnswer::PutAnswer(const ArtifactPutInput& input)
    : m_text(memory::take_text(std::min(input.payload.read_text_bytes(), ARTIFACT_PAYLOAD_MAX_BYTES) +
                               PUT_ANSWER_MEMBERS_BYTES)),
      m_writer(m_text) {}

PutAnswer::~PutAnswer() { release(); }

bool PutAnswer::write(const ArtifactPutInput& input) {
  bool payload_written = false;
  write_members_before_payload(m_writer, input).nested("payload", [&](std::string& out) {
    m_payload_begin = out.size();
    payload_written = json::write_compact_json(input.payload, out).has_value();
    m_payload_end = out.size();
    return payload_written;
  });
  return payload_written;
}

std::string_view PutAnswer::payload() const noexcept {
  return std::string_view(m_text).substr(m_payload_begin, m_payload_end - m_payload_begin);
}

CommandAnswer PutAnswer::finish(StoredArtifact& stored) {
  if (stored.replayed) {
    // The stored payload's text takes the place of the put's own, which is wiped first so that a
    // buffer given up as the text grows holds none of it; the stored text is wiped once written.
    std::string& stored_text = stored.artifact.payload_json;
    crypto::cleanse(m_text.data() + m_payload_begin, m_payload_end - m_payload_begin);
    m_text.resize(m_payload_begin);
    m_text.append(stored_text);
    m_payload_end = m_text.size();
    crypto::cleanse(stored_text.data(), stored_text.size());
  }
  if (!write_members_after_payload(m_writer, stored.artifact).finish()) return fail(INTEGRITY);
  return std::exchange(m_text, std::string());
}

void PutAnswer::release() noexcept {
  if (m_text.capacity() != std::string().capacity()) memory::keep_text(std::move(m_text));
  m_text = std::string();
}

std::expected<std::string, SpatialRepositoryError> decrypt_artifact_content(const crypto::SecretBytes& root_key,
                                                                            const store::ArtifactRow& row,
                                                                            const store::KeyEnvelopeRow& envelope) {
  auto plaintext = VL_TRY(open_artifact_payload(root_key, row, envelope));
  return std::string(plaintext.view());
}

std::expected<std::string, SpatialRepositoryError> read_artifact_content(const UnlockedRepository& repository,
                                                                         const store::ArtifactRow& row) {
  auto plaintext = VL_TRY(open_stored_payload(repository, row));
  return std::string(plaintext.view());
}

namespace {

bool label_is_valid(std::string_view label) {
  return !is_blank(label) && label.size() <= ARTIFACT_LABEL_MAX_BYTES &&
         count_scalar_values(label) <= ARTIFACT_LABEL_MAX_CHARS && !has_control_character(label);
}

// The rules every put's input keeps, whichever road it takes, the payload's size aside (that is
// measured on the text the put writes).
bool put_fields_valid(const ArtifactPutInput& input) {
  return is_valid_owner_id(input.owner_id) && is_valid_project_id(input.project_id) &&
         is_valid_text_field(input.artifact_id) && is_uuid_v7(input.revision_id) && is_valid_text_field(input.kind) &&
         is_valid_text_field(input.engine_version) && label_is_valid(input.label);
}

// The payload's compact text for an answer, from a text opened from a stored row and the JSON value
// it was read as: the text itself when it is in compact form already (as every put seals it),
// otherwise the value written again, the opened text wiped.
Result<std::string> compact_payload_text(std::string opened, const json::Value& value) {
  if (json::is_compact_json(opened, STORED_JSON_MAX_DEPTH)) return opened;
  if (!rewrite_payload_compact(opened, 0, value)) return fail(INTEGRITY);
  return opened;
}

// The one judge of a replay, for every road: the stored artifact when the one the road reaches
// under the input's identifier holds the same request (its opened payload the same JSON value,
// compared by kind, and every other field the same), nothing when there is none, CONFLICT when it
// holds another. INTEGRITY when the stored row fails its own checks.
Result<std::optional<SpatialArtifact>> replay_artifact_put(const UnlockedRepository& repository,
                                                           const ArtifactPutInput& input, const ArtifactPutRoad& road) {
  auto stored = VL_TRY(road.stored_artifact(repository, input));
  if (!stored) return std::optional<SpatialArtifact>{};
  store::ArtifactRow& row = *stored;
  auto envelope = VL_TRY(road.opening_envelope(repository, row));
  if (!envelope) return fail(INTEGRITY);

  auto payload_text = VL_TRY(decrypt_artifact_content(repository.root_key, row, *envelope));
  auto payload = parse_stored_json(payload_text);
  if (!payload) return fail(INTEGRITY);

  auto manifest = parse_stored_json(row.storage_manifest_json);
  if (!manifest) return fail(INTEGRITY);
  const json::Value* label = manifest->is_object() && manifest->size() == 1 ? manifest->find("label") : nullptr;
  const bool label_matches = label != nullptr && label->is_string() && label->as_string() == input.label;
  auto provenance = parse_stored_json(row.engine_provenance_json);
  if (!provenance) return fail(INTEGRITY);

  const bool same = label_matches && !json::json_values_differ(*provenance, input.engine_provenance) &&
                    row.project_id == input.project_id && row.revision_id == input.revision_id &&
                    row.kind == input.kind && row.engine_version == input.engine_version &&
                    row.created_at == input.created_at && row.updated_at == input.created_at &&
                    !json::json_values_differ(*payload, input.payload);
  if (!same) return fail(CONFLICT);
  auto compact = VL_TRY(compact_payload_text(std::move(payload_text), *payload));
  return std::optional<SpatialArtifact>(VL_TRY(assemble_artifact(std::move(row), std::move(compact))));
}

// The row to insert for `input`: its payload text sealed under the project's key that `current`
// wraps, the label as the storage manifest. INTEGRITY for an envelope of a negative version,
// VALIDATION for a provenance that cannot be written.
Result<store::ArtifactRow> seal_artifact_row(const UnlockedRepository& repository, const store::KeyEnvelopeRow& current,
                                             const ArtifactPutInput& input, std::string_view payload_text) {
  if (current.key_version < 0) return fail(INTEGRITY);
  auto project_key =
      VL_TRY(unwrap_project_key(repository.root_key.span(), input.project_id,
                                static_cast<std::uint64_t>(current.key_version), current.nonce, current.ciphertext));
  auto sealed = VL_TRY(
      seal_artifact_chunk(project_key.span(), input.project_id, input.artifact_id,
                          std::span(reinterpret_cast<const std::uint8_t*>(payload_text.data()), payload_text.size())));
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

// The put under the read slot: a replay of the same request answers the artifact it stored; a new
// one is sealed under the project's current key and stored. A put of the same identifier that
// landed first is judged as a replay like any other.
Result<StoredArtifact> store_sealed_artifact(const UnlockedRepository& repository, const ArtifactPutInput& input,
                                             std::string_view payload_text, const ArtifactPutRoad& road) {
  VL_TRY(road.check_store(repository, input));
  auto replayed = VL_TRY(replay_artifact_put(repository, input, road));
  if (replayed) return StoredArtifact{std::move(*replayed), true};

  auto envelope = VL_TRY(road.sealing_envelope(repository, input));
  if (!envelope) return fail(VALIDATION);  // no project of the owner this road puts into
  auto row = VL_TRY(seal_artifact_row(repository, *envelope, input, payload_text));

  auto inserted = road.insert(repository, std::move(row));
  if (inserted) {
    // The sealed payload's buffer is kept for the next seal.
    memory::keep_bytes(std::move(inserted->ciphertext));
    return StoredArtifact{VL_TRY(assemble_artifact(std::move(*inserted), {})), false};
  }
  if (inserted.error().kind != store::StoreErrorKind::Conflict) return fail(map_store_error(inserted.error()));
  auto again = VL_TRY(replay_artifact_put(repository, input, road));
  if (!again) return fail(CONFLICT);
  return StoredArtifact{std::move(*again), true};
}

// The ordinary put's road: the owner's visible project, its current key, and the stored row's own
// key version to open one.
class VisibleProjectRoad final : public ArtifactPutRoad {
public:
  Result<void> check_input(const ArtifactPutInput&) const override { return {}; }
  Result<void> check_store(const UnlockedRepository&, const ArtifactPutInput&) const override { return {}; }
  Result<std::optional<store::ArtifactRow>> stored_artifact(const UnlockedRepository& repository,
                                                            const ArtifactPutInput& input) const override {
    return mapped(store::get_artifact(*repository.store, input.owner_id, input.artifact_id));
  }
  Result<std::optional<store::KeyEnvelopeRow>> opening_envelope(const UnlockedRepository& repository,
                                                                const store::ArtifactRow& row) const override {
    return mapped(store::load_key_envelope(*repository.store, row.owner_id, row.project_id, row.key_version));
  }
  Result<std::optional<store::KeyEnvelopeRow>> sealing_envelope(const UnlockedRepository& repository,
                                                                const ArtifactPutInput& input) const override {
    return mapped(store::load_current_key_envelope(*repository.store, input.owner_id, input.project_id));
  }
  store::StoreResult<store::ArtifactRow> insert(const UnlockedRepository& repository,
                                                store::ArtifactRow row) const override {
    return store::insert_artifact(*repository.store, std::move(row));
  }
};

}  // namespace

CommandAnswer put_sealed_artifact(SpatialRepositoryState& state, const ArtifactPutInput& input,
                                  const ArtifactPutRoad& road) {
  if (!put_fields_valid(input)) return fail(VALIDATION);
  VL_TRY(road.check_input(input));
  // The payload is written once: its compact text is measured against the limit, sealed and
  // answered; nothing serialises it only to count its bytes.
  PutAnswer answer(input);
  if (!answer.write(input) || answer.payload().size() > ARTIFACT_PAYLOAD_MAX_BYTES ||
      !check_json_size(input.engine_provenance, ARTIFACT_ENGINE_PROVENANCE_MAX_BYTES) ||
      !is_rfc3339_timestamp(input.created_at)) {
    return fail(VALIDATION);
  }
  auto stored = with_repository(state, [&](const UnlockedRepository& repository) {
    return store_sealed_artifact(repository, input, answer.payload(), road);
  });
  const std::size_t payload_bytes = answer.payload().size();
  CommandAnswer result = stored ? answer.finish(*stored) : CommandAnswer(fail(stored.error()));
  answer.release();
  // The put's buffers are back in the pool; what a large call leaves behind is the process's
  // owner's to hand back (its hook), not the repository's.
  memory::large_call_done(payload_bytes);
  return result;
}

CommandAnswer spatial_artifact_put(fw::CallerWindow, SpatialRepositoryState& state, const ArtifactPutInput& input) {
  return put_sealed_artifact(state, input, VisibleProjectRoad());
}

CommandAnswer spatial_artifact_get(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                   const std::string& artifact_id) {
  if (!is_valid_text_field(owner_id) || !is_valid_text_field(artifact_id)) return fail(VALIDATION);
  std::size_t payload_bytes = 0;
  auto answer =
      VL_TRY(with_repository(state, [&](const UnlockedRepository& repository) -> Result<std::optional<std::string>> {
        auto stored = VL_TRY(mapped(store::get_artifact(*repository.store, owner_id, artifact_id)));
        if (!stored) return std::optional<std::string>{};
        payload_bytes = stored->ciphertext.size() >= TAG_BYTES ? stored->ciphertext.size() - TAG_BYTES : 0;
        return std::optional<std::string>(VL_TRY(stored_artifact_answer(repository, std::move(*stored))));
      }));
  if (!answer) return std::string("null");
  memory::large_call_done(payload_bytes);  // as after a put
  return std::move(*answer);
}

}  // namespace vl::spatial
