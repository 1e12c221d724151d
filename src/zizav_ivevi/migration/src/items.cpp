// Recording the items that track each backed-up source of a run, and reading one back.
#include "frame.hpp"

#include "backup.hpp"
#include "vl/base/try.hpp"
#include "vl/migration/commands.hpp"

#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/validators.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace vl::migration {

namespace {

CommandAnswer answer_item(const MigrationItem& item) {
  std::string out;
  if (!write_migration_item(item, out)) return fail(spatial::INTEGRITY);
  return out;
}

Result<MigrationItem> record_item(const spatial::UnlockedRepository& repository, const MigrationItemInput& input) {
  // A run that has not been backed up takes no items.
  const auto [run, backup] = VL_TRY(detail::read_backed_up_run(repository, input.owner_id, input.run_id));
  const auto loaded = VL_TRY(load_migration_backup(repository, input.owner_id, run, backup));
  // Only a source the backed-up inventory holds as present, with the checksum it records.
  const auto& sources = loaded.inventory.present_sources;
  const bool present = std::ranges::any_of(sources, [&](const PresentSource& source) {
    return source.source_key == input.source_key && source.source_checksum == input.source_checksum;
  });
  if (!present) return fail(spatial::VALIDATION);

  store::MigrationItemRow row{
      .id = store::migration_item_checksum(input.run_id, input.source_key, input.source_checksum),
      .run_id = input.run_id,
      .source_key = input.source_key,
      .source_checksum = input.source_checksum,
      .status = input.status,
      .destination_json = std::nullopt,
      .warning_json = std::nullopt,
      .updated_at = input.updated_at,
  };
  auto recorded = VL_TRY(mapped(store::record_migration_item(*repository.store, input.owner_id, row)));
  return stored_item_to_migration_item(std::move(recorded));
}

}  // namespace

CommandAnswer spatial_migration_item_record(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                            const MigrationItemInput& input) {
  VL_TRY(validate_migration_ids(input.owner_id, input.run_id, input.source_checksum));
  if (!spatial::validate_text_field(input.source_key)) return fail(spatial::VALIDATION);
  // A new item is bare: its disposition comes later, with its destination and warnings.
  if (!spatial::is_rfc3339_timestamp(input.updated_at) ||
      input.status != json::wire_name(MigrationItemStatus::Pending) || input.destination || input.warnings) {
    return fail(spatial::VALIDATION);
  }
  auto item = VL_TRY(with_repository(
      state, [&](const spatial::UnlockedRepository& repository) { return record_item(repository, input); }));
  return answer_item(item);
}

CommandAnswer spatial_migration_item_get(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                         const std::string& owner_id, const std::string& run_id,
                                         const std::string& item_id) {
  if (!spatial::validate_text_field(owner_id) || !spatial::validate_text_field(run_id) ||
      !spatial::is_sha256_hex(item_id)) {
    return fail(spatial::VALIDATION);
  }
  auto item = VL_TRY(with_repository(
      state, [&](const spatial::UnlockedRepository& repository) -> Result<std::optional<MigrationItem>> {
        auto found = VL_TRY(mapped(store::get_migration_item(*repository.store, owner_id, item_id)));
        // An item of another run of the owner is not this run's.
        if (!found || found->run_id != run_id) return std::optional<MigrationItem>();
        return std::optional<MigrationItem>(VL_TRY(stored_item_to_migration_item(std::move(*found))));
      }));
  if (!item) return std::string("null");
  return answer_item(*item);
}

}  // namespace vl::migration
