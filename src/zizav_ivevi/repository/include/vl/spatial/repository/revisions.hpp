#pragma once
// Revisions: appending one (validated, built into the store's record, checked against the head and
// for replays in one transaction) and reading one back as the page's envelope.
#include "vl/spatial/error.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/store/zizav_ivevi.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace vl::spatial {

// How a stored snapshot is read back: for an answer, or for its content hash to be taken again
// (keeping its canonical texts, parse_stored_json_for_digest).
enum class SnapshotRead { ForAnswer, ForDigest };

// The stored snapshot and author read back; INTEGRITY when either does not.
std::expected<SpatialRevisionEnvelope, SpatialRepositoryError> stored_revision_to_envelope(
    store::RevisionRow row, SnapshotRead read = SnapshotRead::ForAnswer);

}  // namespace vl::spatial
