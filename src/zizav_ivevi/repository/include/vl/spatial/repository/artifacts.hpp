#pragma once
// Artifacts: a JSON payload sealed under its project's key, stored once under its owner and
// identifier, readable only while its project is visible to that owner.
#include "vl/spatial/error.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"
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
  std::string payload_json;  // the payload's compact text
  std::string checksum;
  std::string created_at;
};

// What a put answers: the artifact it stored, or the one an identical put stored before (a replay,
// which carries the stored payload's text).
struct StoredArtifact {
  SpatialArtifact artifact;
  bool replayed = false;
};

// A put's answer, written as the put goes: the members before the payload (from the input), then
// the payload's compact text, which is measured, sealed and stored from where it lies, and once the
// artifact is stored the members after it. No copy of the payload is made to answer it. The buffer
// is a kept one with room for an answer as large as the last put's; one that does not become the
// answer is wiped over its whole capacity when it is given back (it held a plaintext).
class PutAnswer {
public:
  PutAnswer();
  ~PutAnswer();
  PutAnswer(const PutAnswer&) = delete;
  PutAnswer& operator=(const PutAnswer&) = delete;

  // Writes the members before the payload and the payload's compact text; false when the payload
  // cannot be written.
  [[nodiscard]] bool write(const ArtifactPutInput& input);
  // The payload's compact text as written.
  std::string_view payload() const noexcept;
  // The answer for what the put of `input` stored: a new artifact completes the text written here;
  // a replay is answered with the stored payload's text, which is wiped afterwards.
  CommandAnswer finish(const ArtifactPutInput& input, StoredArtifact& stored);
  // Gives the buffer back now, wiped, unless it became the answer.
  void release() noexcept;

private:
  std::string m_text;
  json::ObjectWriter m_writer;
  std::size_t m_payload_begin = 0;
  std::size_t m_payload_end = 0;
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
// The answer for an artifact whose payload's compact text is `payload_json` (held apart from the
// record: an opened plaintext, a put's own text), written once into a buffer that holds all of it.
// INTEGRITY when a text cannot be written.
CommandAnswer artifact_answer(const SpatialArtifact& artifact, std::string_view payload_json);
// A put's answer: a replay with the stored payload's text, which is wiped afterwards, a new
// artifact with `payload_text`.
CommandAnswer answer_stored_artifact(StoredArtifact& stored, std::string_view payload_text);

// After a call with a payload of ARTIFACT_LARGE_CALL_BYTES or more: the memory the allocator holds
// free goes back to the system, and from the first such call on, blocks of ARTIFACT_OWN_MAPPING_BYTES
// and more go back as they are freed, so that resident memory does not stay at the peak of every
// large call on every worker.
void return_memory_after(std::size_t payload_bytes) noexcept;

// The decrypted payload's text as it was sealed, checked against the row's checksum and bound to its
// project and identifier. AES-GCM proves only that a holder of the project's key sealed it: the
// caller reads it as one JSON value (INTEGRITY when it is not), and answers it only through
// compact_payload_text.
std::expected<std::string, SpatialRepositoryError> decrypt_artifact_content(const crypto::SecretBytes& root_key,
                                                                            const store::ArtifactRow& row,
                                                                            const store::KeyEnvelopeRow& envelope);
std::expected<std::string, SpatialRepositoryError> read_artifact_content(const UnlockedRepository& repository,
                                                                         const store::ArtifactRow& row);

// The payload's compact text for an answer, from a text opened by the two above and the JSON value
// it was read as: the text itself when it is in compact form already (as every put seals it),
// otherwise the value written again, the opened text wiped. INTEGRITY when the value cannot be
// written.
std::expected<std::string, SpatialRepositoryError> compact_payload_text(std::string opened, const json::Value& value);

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
