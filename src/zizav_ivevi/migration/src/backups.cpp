// Storing a run's pre-migration backup and reading it back.
#include "frame.hpp"

#include "backup.hpp"
#include "vl/base/try.hpp"
#include "vl/migration/commands.hpp"
#include "vl/migration/limits.hpp"

#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/sealing.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/json/writer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace vl::migration {

using detail::answer_run;

namespace {

bool is_active(const store::MigrationRun& run) {
  return run.resolution == json::wire_name(MigrationResolution::Active);
}

// The store request again, once another store of the same run has won: the run is answered when
// the backup it holds is the one this request would have written.
Result<store::MigrationRun> late_replay(const spatial::UnlockedRepository& repository,
                                        const MigrationBackupStoreInput& input) {
  auto run = VL_TRY(mapped(store::get_migration_run(*repository.store, input.owner_id, input.run_id)));
  if (!run) return fail(spatial::VALIDATION);
  auto backup = VL_TRY(mapped(store::get_migration_backup(*repository.store, input.owner_id, input.run_id)));
  if (!backup) return fail(spatial::CONFLICT);
  if (run->inventory_checksum != input.inventory_checksum) return fail(spatial::CONFLICT);
  const bool matches = VL_TRY(stored_backup_matches_input(repository.root_key.span(), input, *backup));
  if (!matches) return fail(spatial::CONFLICT);
  return std::move(*run);
}

// The run once its backup is stored. Runs are never deleted: one that vanished is damage.
Result<store::MigrationRun> current_run(const spatial::UnlockedRepository& repository,
                                        const MigrationBackupStoreInput& input) {
  auto run = VL_TRY(mapped(store::get_migration_run(*repository.store, input.owner_id, input.run_id)));
  if (!run) return fail(spatial::INTEGRITY);
  return std::move(*run);
}

Result<store::MigrationRun> store_backup(const spatial::UnlockedRepository& repository,
                                         const MigrationBackupStoreInput& input, const VerifiedInventory& inventory) {
  auto run = VL_TRY(mapped(store::get_migration_run(*repository.store, input.owner_id, input.run_id)));
  if (!run) return fail(spatial::VALIDATION);
  if (run->inventory_checksum != input.inventory_checksum || !is_active(*run)) return fail(spatial::CONFLICT);
  if (static_cast<std::int64_t>(inventory.present_sources.size()) != run->source_count) {
    return fail(spatial::VALIDATION);
  }

  auto existing = VL_TRY(mapped(store::get_migration_backup(*repository.store, input.owner_id, input.run_id)));
  if (existing) {
    const bool matches = VL_TRY(stored_backup_matches_input(repository.root_key.span(), input, *existing));
    if (!matches) return fail(spatial::CONFLICT);
    // The run read above may predate the backup: a store racing this one can have written it
    // since. The replay answers the run as it stands now, at BACKUP_COMPLETE or later.
    return current_run(repository, input);
  }

  const std::span<const std::uint8_t> plaintext = spatial::as_bytes(inventory.canonical_snapshot);
  auto sealed = VL_TRY(spatial::seal_backup_snapshot(repository.root_key.span(), input.owner_id, input.run_id,
                                                     input.inventory_checksum, plaintext));
  // Only a backup proven to open back to these very bytes is ever stored.
  {
    const auto opened = VL_TRY(spatial::open_migration_backup(repository.root_key.span(), input.owner_id, input.run_id,
                                                              input.inventory_checksum, sealed.nonce, sealed.ciphertext,
                                                              sealed.checksum));
    if (!std::ranges::equal(opened.span(), plaintext)) return fail(spatial::INTEGRITY);
  }

  store::MigrationBackupRow row{
      .id = input.backup_id,
      .run_id = input.run_id,
      .encryption_version = BACKUP_ENCRYPTION_VERSION,
      .algorithm = std::string(BACKUP_ALGORITHM),
      .nonce = std::vector<std::uint8_t>(sealed.nonce.begin(), sealed.nonce.end()),
      .ciphertext = std::move(sealed.ciphertext),
      .checksum = std::move(sealed.checksum),
      .verified_at = input.created_at,
      .created_at = input.created_at,
  };
  auto inserted = store::insert_migration_backup(*repository.store, input.owner_id, row);
  if (!inserted) {
    if (inserted.error().kind == store::StoreErrorKind::Conflict) return late_replay(repository, input);
    return fail(spatial::map_store_error(inserted.error()));
  }
  return current_run(repository, input);
}

struct BackupRead {
  std::string backup_id;
  std::string run_id;
  LoadedMigrationBackup loaded;
  std::string verified_at;
};

}  // namespace

CommandAnswer spatial_migration_backup_store(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                             MigrationBackupStoreInput input) {
  VL_TRY(validate_migration_ids(input.owner_id, input.run_id, input.inventory_checksum));
  if (!spatial::validate_text_field(input.backup_id) || !spatial::is_rfc3339_timestamp(input.created_at)) {
    return fail(spatial::VALIDATION);
  }
  // The inventory is judged whole before the repository is consulted.
  const auto inventory = VL_TRY(build_legacy_inventory(input.snapshot, input.snapshot_checksum));
  if (inventory.inventory_checksum != input.inventory_checksum) return fail(spatial::VALIDATION);

  auto run = VL_TRY(with_repository(state, [&](const spatial::UnlockedRepository& repository) {
    return store_backup(repository, input, inventory);
  }));
  return answer_run(run);
}

CommandAnswer spatial_migration_backup_read(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                            const std::string& owner_id, const std::string& run_id) {
  if (!spatial::validate_text_field(owner_id) || !spatial::validate_text_field(run_id)) {
    return fail(spatial::VALIDATION);
  }
  const auto read =
      VL_TRY(with_repository(state, [&](const spatial::UnlockedRepository& repository) -> Result<BackupRead> {
        auto [run, backup] = VL_TRY(detail::read_backed_up_run(repository, owner_id, run_id));
        // Stage and resolution play no part: a rolled-back run's backup stays readable.
        auto loaded = VL_TRY(load_migration_backup(repository, owner_id, run, backup));
        return BackupRead{std::move(backup.id), std::move(backup.run_id), std::move(loaded),
                          std::move(backup.verified_at)};
      }));
  std::string out;
  if (!json::ObjectWriter(out)
           .text("backupId", read.backup_id)
           .text("runId", read.run_id)
           .value("snapshot", read.loaded.snapshot)
           .text("snapshotChecksum", read.loaded.snapshot_checksum)
           .text("verifiedAt", read.verified_at)
           .finish()) {
    return fail(spatial::INTEGRITY);
  }
  return out;
}

}  // namespace vl::migration
