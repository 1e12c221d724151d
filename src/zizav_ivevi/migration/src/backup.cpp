#include "backup.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"

#include <utility>

namespace vl::migration {

namespace {

template <class T>
using Result = std::expected<T, SpatialRepositoryError>;

// A decrypted snapshot as a value. Its memory is wiped when it is released, like the plaintext's:
// it is the user's whole legacy data. Its digest is taken: its canonical text is kept.
Result<json::Document> parse_plaintext(const crypto::SecretBytes& plaintext) {
  auto value = json::read_json(
      plaintext.view(), json::ReadOptions{.wipe = true, .canonical_text_min_bytes = json::CANONICAL_TEXT_MIN_BYTES});
  if (!value) return std::unexpected(spatial::INTEGRITY);
  return std::move(*value);
}

}  // namespace

Result<bool> stored_backup_matches_input(std::span<const std::uint8_t> root_key, const MigrationBackupStoreInput& input,
                                         const store::MigrationBackupRow& row) {
  auto plaintext = VL_TRY(spatial::open_migration_backup(
      root_key, input.owner_id, input.run_id, input.inventory_checksum, row.nonce, row.ciphertext, row.checksum));
  auto stored = VL_TRY(parse_plaintext(plaintext));
  plaintext.wipe();
  if (row.id != input.backup_id || row.verified_at != input.created_at || row.created_at != input.created_at) {
    return false;
  }
  // Kind-aware: 1 and 1.0 differ; member order plays no part.
  if (json::json_values_differ(stored, input.snapshot)) return false;
  return VL_TRY(spatial::canonical_json_digest(stored)) == input.snapshot_checksum;
}

Result<LoadedMigrationBackup> load_migration_backup(const spatial::UnlockedRepository& repository,
                                                    std::string_view owner_id, const store::MigrationRun& run,
                                                    const store::MigrationBackupRow& row) {
  // The run gives what the seal is bound to; the owner is the caller's, so another owner's request
  // cannot open it.
  const auto plaintext = VL_TRY(spatial::open_migration_backup(
      repository.root_key.span(), owner_id, run.id, run.inventory_checksum, row.nonce, row.ciphertext, row.checksum));
  auto snapshot = VL_TRY(parse_plaintext(plaintext));
  auto checksum = VL_TRY(spatial::canonical_json_digest(snapshot));
  // Whatever the check finds wrong with a stored snapshot, it is damage, not a bad request.
  auto inventory = build_legacy_inventory(snapshot, checksum);
  if (!inventory) return std::unexpected(spatial::INTEGRITY);
  if (inventory->canonical_snapshot != plaintext.view() || inventory->inventory_checksum != run.inventory_checksum ||
      static_cast<std::int64_t>(inventory->present_sources.size()) != run.source_count) {
    return std::unexpected(spatial::INTEGRITY);
  }
  return LoadedMigrationBackup{std::move(checksum), std::move(snapshot), std::move(*inventory)};
}

}  // namespace vl::migration
