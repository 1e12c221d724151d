#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/open.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/store/zizav_ivevi.hpp"

#include <cstdint>
#include <vector>

namespace vl::spatial {

namespace {

constexpr std::string_view PHASE_PREPARED = "PREPARED";

}  // namespace

std::expected<void, SpatialRepositoryError> complete_interrupted_key_rotations(store::LocalStore& store,
                                                                               const crypto::SecretBytes& root_key) {
  // Listed under the writer lock, which is released again while envelopes are loaded and opened.
  auto listed = store::load_pending_key_rotations(store);
  if (!listed) return std::unexpected(map_store_error(listed.error()));
  const std::vector<store::KeyRotationRow> rows = std::move(*listed);

  for (const auto& row : rows) {
    if (row.phase != PHASE_PREPARED || row.from_key_version == INT64_MAX ||
        row.target_key_version != row.from_key_version + 1 || row.target_key_version <= 0) {
      return std::unexpected(INTEGRITY);
    }
    // The target envelope must open under this root key before anything is switched to it.
    auto envelope = store::load_key_envelope(store, row.owner_id, row.project_id, row.target_key_version);
    if (!envelope) return std::unexpected(map_store_error(envelope.error()));
    if (!*envelope) return std::unexpected(INTEGRITY);
    auto project_key = unwrap_project_key(root_key.span(), row.project_id, static_cast<std::uint64_t>(row.target_key_version),
                                          (*envelope)->nonce, (*envelope)->ciphertext);
    if (!project_key) return std::unexpected(project_key.error());
    project_key->wipe();

    auto completed = store::complete_key_rotation(store, row.owner_id, row.project_id, row.target_key_version);
    if (!completed) return std::unexpected(map_store_error(completed.error()));
  }
  return {};
}

}  // namespace vl::spatial
