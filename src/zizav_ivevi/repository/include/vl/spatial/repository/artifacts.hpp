#pragma once
// Artifacts: a JSON payload sealed under its project's key, stored once under its owner and
// identifier, readable only while its project is visible to that owner.
#include "vl/spatial/error.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/frame.hpp"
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

// What a put stored: a new artifact, or the one an identical put stored before (a replay, which
// carries the stored payload's compact text).
struct StoredArtifact {
  SpatialArtifact artifact;
  bool replayed = false;
};

// A put's answer, written as the put goes: the members before the payload (from the input), then
// the payload's compact text, which the put measures, seals and stores from where it lies, and
// once the artifact is stored the members after it. No copy of the payload is made to answer it.
// The buffer comes from the process's buffer pool with room for the answer of the input's payload,
// sized from the text the payload was read from (a kept one, for a large payload); one that does
// not become the answer is wiped over its whole capacity when it is given back (it held a
// plaintext).
class PutAnswer {
public:
  explicit PutAnswer(const ArtifactPutInput& input);
  ~PutAnswer();
  PutAnswer(const PutAnswer&) = delete;
  PutAnswer& operator=(const PutAnswer&) = delete;

  // Writes the members before the payload and the payload's compact text; false when the payload
  // cannot be written.
  [[nodiscard]] bool write(const ArtifactPutInput& input);
  // The payload's compact text as written.
  std::string_view payload() const noexcept;
  // The answer for what the put of the input written here stored: a replay answers the stored
  // payload's text in place of the put's own (both wiped), then the stored artifact's members
  // after the payload follow. The members before it are the stored artifact's as they stand: a
  // new artifact was made from the input, and a replay matched each of them.
  CommandAnswer finish(StoredArtifact& stored);
  // Gives the buffer back now, wiped, unless it became the answer.
  void release() noexcept;

private:
  std::string m_text;
  json::ObjectWriter m_writer;
  std::size_t m_payload_begin = 0;
  std::size_t m_payload_end = 0;
};

// What the repository's put and the migration's differ in; everything else of a put is one
// (put_sealed_artifact). Each step answers the page's error code of what failed.
class ArtifactPutRoad {
public:
  // Rules on the input beyond those every put keeps, before the repository is consulted.
  virtual Result<void> check_input(const ArtifactPutInput& input) const = 0;
  // Under the repository's read slot, before anything else is read: what the store must hold for
  // this put to be made at all.
  virtual Result<void> check_store(const UnlockedRepository& repository, const ArtifactPutInput& input) const = 0;
  // The owner's stored artifact of the input's identifier as this road reaches it; none when there
  // is none.
  virtual Result<std::optional<store::ArtifactRow>> stored_artifact(const UnlockedRepository& repository,
                                                                    const ArtifactPutInput& input) const = 0;
  // The key envelope that opens a row `stored_artifact` gave; none when it is not there.
  virtual Result<std::optional<store::KeyEnvelopeRow>> opening_envelope(const UnlockedRepository& repository,
                                                                        const store::ArtifactRow& row) const = 0;
  // The project's current key envelope, under which a new artifact is sealed; none when the
  // project is not one this road puts into.
  virtual Result<std::optional<store::KeyEnvelopeRow>> sealing_envelope(const UnlockedRepository& repository,
                                                                        const ArtifactPutInput& input) const = 0;
  // The new row into the store, given back as inserted; a Conflict when its identifier is taken.
  virtual store::StoreResult<store::ArtifactRow> insert(const UnlockedRepository& repository,
                                                        store::ArtifactRow row) const = 0;

protected:
  ~ArtifactPutRoad() = default;
};

// The one artifact put, on `road`: the input's rules (VALIDATION), the payload written once into
// its answer and measured, then under the read slot a replay judged by the stored payload's JSON
// value (the stored artifact answered, or CONFLICT), or the payload sealed under the project's
// current key and inserted. A put of the same identifier that lands first is judged as a replay.
CommandAnswer put_sealed_artifact(SpatialRepositoryState& state, const ArtifactPutInput& input,
                                  const ArtifactPutRoad& road);

// Not empty, unchanged by trimming Unicode white space, at most 256 bytes, no control character.
std::expected<void, SpatialRepositoryError> validate_text_field(std::string_view text);

// The decrypted payload's text as it was sealed, checked against the row's checksum and bound to its
// project and identifier. AES-GCM proves only that a holder of the project's key sealed it: the
// caller reads it as one JSON value (INTEGRITY when it is not) before relying on it.
std::expected<std::string, SpatialRepositoryError> decrypt_artifact_content(const crypto::SecretBytes& root_key,
                                                                            const store::ArtifactRow& row,
                                                                            const store::KeyEnvelopeRow& envelope);
std::expected<std::string, SpatialRepositoryError> read_artifact_content(const UnlockedRepository& repository,
                                                                         const store::ArtifactRow& row);

}  // namespace vl::spatial
