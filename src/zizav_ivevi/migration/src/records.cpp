/*
 * Validates the identifiers a migration command receives and turns stored migration rows into the
 * shapes its answers use. A run is written field by field as a JSON object. An item row is
 * converted first: its stored destination and warnings text is parsed back into JSON. The item is
 * then written as a whole record.
 */
#include "vl/migration/records.hpp"

#include "vl/spatial/records.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"
#include "vl/json/writer.hpp"

#include <utility>

namespace vl::migration {

// The checks stop at the first malformed value, and all three kinds of malformed value give the
// same VALIDATION error.
std::expected<void, SpatialRepositoryError> validate_migration_ids(std::string_view owner_id, std::string_view run_id,
                                                                   std::string_view inventory_checksum) {
  // Run ids follow the owner-id rule: they are the page's, and unique across every owner.
  if (!spatial::is_valid_owner_id(owner_id) || !spatial::is_valid_owner_id(run_id) ||
      !spatial::is_sha256_hex(inventory_checksum)) {
    return std::unexpected(spatial::VALIDATION);
  }
  return {};
}

// Returns whatever the writer's finish reports; the stage is written as the store's name for it
// rather than as a number.
bool write_migration_run(const store::MigrationRun& run, std::string& out) {
  return json::ObjectWriter(out)
      .text("id", run.id)
      .text("ownerId", run.owner_id)
      .optional_text("projectId", run.project_id)
      .text("inventoryChecksum", run.inventory_checksum)
      .integer("sourceCount", run.source_count)
      .text("stage", store::migration_stage_name(run.stage))
      .text("resolution", run.resolution)
      .optional_text("rollbackReference", run.rollback_reference)
      .text("createdAt", run.created_at)
      .text("updatedAt", run.updated_at)
      .finish();
}

bool write_migration_item(const MigrationItem& item, std::string& out) { return json::write_record(out, item); }

std::expected<MigrationItem, SpatialRepositoryError> stored_item_to_migration_item(store::MigrationItemRow row) {
  MigrationItem item;
  // An absent column leaves that field at its default. A present but unparsable one fails the
  // whole conversion before any field is moved out of the row.
  if (row.destination_json) item.destination = VL_TRY(spatial::parse_stored_json(*row.destination_json));
  if (row.warning_json) item.warnings = VL_TRY(spatial::parse_stored_json(*row.warning_json));
  item.id = std::move(row.id);
  item.run_id = std::move(row.run_id);
  item.source_key = std::move(row.source_key);
  item.source_checksum = std::move(row.source_checksum);
  item.status = std::move(row.status);
  item.updated_at = std::move(row.updated_at);
  return item;
}

}  // namespace vl::migration
