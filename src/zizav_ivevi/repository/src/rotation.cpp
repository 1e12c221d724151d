#include "open.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/base/try.hpp"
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
  const std::vector<store::KeyRotationRow> rows = VL_TRY(mapped(store::load_pending_key_rotations(store)));

  for (const auto& row : rows) {
    if (row.phase != PHASE_PREPARED || row.from_key_version == INT64_MAX ||
        row.target_key_version != row.from_key_version + 1 || row.target_key_version <= 0) {
      return std::unexpected(INTEGRITY);
    }
    // The target envelope must open under this root key before anything is switched to it.
    auto envelope =
        VL_TRY(mapped(store::load_key_envelope(store, row.owner_id, row.project_id, row.target_key_version)));
    if (!envelope) return std::unexpected(INTEGRITY);
    auto project_key =
        VL_TRY(unwrap_project_key(root_key.span(), row.project_id, static_cast<std::uint64_t>(row.target_key_version),
                                  envelope->nonce, envelope->ciphertext));
    project_key.wipe();

    VL_TRY(mapped(store::complete_key_rotation(store, row.owner_id, row.project_id, row.target_key_version)));
  }
  return {};
}

}  // namespace vl::spatial
