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

// The stored snapshot and author read back; INTEGRITY when either does not.
std::expected<SpatialRevisionEnvelope, SpatialRepositoryError> stored_revision_to_envelope(store::RevisionRow row);

}  // namespace vl::spatial
