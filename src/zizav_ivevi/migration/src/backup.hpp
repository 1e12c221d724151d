#pragma once
// A run's pre-migration backup: the untouched inventory document sealed under a key of the
// repository root key and stored once, verified by opening it again first. Every later step of a
// run, and any recovery, works from this copy: it is reopened and checked against the run each
// time (`load_migration_backup`), never trusted as stored.
#include "vl/migration/inventory.hpp"
#include "vl/migration/records.hpp"

#include "vl/spatial/repository/state.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"

#include "vl/json/value.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vl::migration {

// The run's backup opened and re-verified, owned by the caller.
struct LoadedMigrationBackup {
  std::string snapshot_checksum;  // the canonical digest of the decrypted snapshot
  json::Document snapshot;        // the decrypted inventory document
  VerifiedInventory inventory;    // rebuilt from it
};

// Whether a stored backup is the one this store request would have written: it opens under the
// request's owner, run and inventory checksum (else INTEGRITY, as is a plaintext that is not
// JSON), and has the request's backup id, both times and, as a JSON value, its snapshot, whose
// digest is the request's snapshot checksum. The first difference answers false.
std::expected<bool, SpatialRepositoryError> stored_backup_matches_input(std::span<const std::uint8_t> root_key,
                                                                        const MigrationBackupStoreInput& input,
                                                                        const store::MigrationBackupRow& row);

// Opens the run's backup with the caller's owner id and the run's id and inventory checksum, and
// rebuilds the inventory from it. INTEGRITY for anything that does not hold: the seal, a plaintext
// that is not JSON or not canonical, an inventory the check refuses, one that names another
// inventory checksum or another number of present sources than the run.
std::expected<LoadedMigrationBackup, SpatialRepositoryError> load_migration_backup(
    const spatial::UnlockedRepository& repository, std::string_view owner_id, const store::MigrationRun& run,
    const store::MigrationBackupRow& row);

}  // namespace vl::migration
