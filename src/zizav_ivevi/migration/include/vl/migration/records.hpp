#pragma once
// The records the migration commands take from the page and answer with, the wire strings of a
// run's resolution and of an item's status, and the entry check every run-bound command shares.
//
// The input records are read strictly, by their descriptors: an object with exactly their keys
// (any order; a repeated key is refused by the JSON reader) or the array of their values in
// declaration order. A refused input never reaches a command: the frame answers the reader's text.
#include "vl/spatial/error.hpp"
#include "vl/spatial/records.hpp"

#include "vl/json/record.hpp"
#include "vl/json/value.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The wire names of a run's stages, where the reader finds them (beside the stage itself).
namespace vl::store {
constexpr auto json_enum(const MigrationStage*) {
  return json::enumeration<MigrationStage>("MigrationStage",
                                           {"INVENTORIED", "BACKUP_COMPLETE", "PROJECT_CREATED", "REVISIONS_IMPORTED",
                                            "ARTIFACTS_IMPORTED", "VERIFIED", "LEGACY_HIDDEN"});
}
}  // namespace vl::store

namespace vl::migration {

using spatial::SpatialRepositoryError;

// Whether a run still counts. Every run starts ACTIVE; a rollback makes it ROLLED_BACK once.
enum class MigrationResolution : std::uint8_t { Active, RolledBack };
constexpr auto json_enum(const MigrationResolution*) {
  return json::enumeration<MigrationResolution>("MigrationResolution", {"ACTIVE", "ROLLED_BACK"});
}

// The disposition of one legacy source within a run; a new item is always PENDING.
enum class MigrationItemStatus : std::uint8_t { Pending, Imported, RecoveryOnly, SkippedAmbiguous };
constexpr auto json_enum(const MigrationItemStatus*) {
  return json::enumeration<MigrationItemStatus>("MigrationItemStatus",
                                                {"PENDING", "IMPORTED", "RECOVERY_ONLY", "SKIPPED_AMBIGUOUS"});
}

// The `input` of spatial_migration_begin. `sourceCount` is any integer of the signed 64-bit range
// (the range of a run is judged by the command): 1.0, 1e3 and numbers beyond that range are
// refused by the reader.
struct MigrationBeginInput {
  std::string run_id;
  std::string owner_id;
  std::string inventory_checksum;
  std::int64_t source_count = 0;
  std::string created_at;
};

// The `input` of spatial_migration_backup_store. The snapshot shares the memory the call was read
// into: a document of up to 16 MiB is never copied on its way to the command.
struct MigrationBackupStoreInput {
  std::string backup_id;
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  std::string snapshot_checksum;
  json::Document snapshot;  // required; any JSON value (the inventory check judges it)
  std::string created_at;
};

// The `input` of spatial_migration_item_record. `status` is a text, so that a status other than
// PENDING reaches the command and is refused there like any other invalid request.
struct MigrationItemInput {
  std::string owner_id;
  std::string run_id;
  std::string source_key;
  std::string source_checksum;
  std::string status;
  std::optional<json::Document> destination;  // absent and null are the same
  std::optional<json::Document> warnings;     // absent and null are the same
  std::string updated_at;
};

// The `input` of spatial_migration_project_create: the run, and the project it is to create.
struct MigrationProjectCreateInput {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  spatial::SpatialProjectCreateInput project;
  std::string updated_at;
};

// The `input` of spatial_migration_item_transition: an item's one move from PENDING, with the
// evidence it names. The two statuses are texts, so that any other move reaches the command and is
// refused there.
struct MigrationItemTransitionInput {
  std::string owner_id;
  std::string item_id;
  std::string expected_status;
  std::string next_status;
  std::optional<json::Document> destination;  // absent and null are the same
  std::optional<json::Document> warnings;     // absent and null are the same
  std::string updated_at;
};

// The `input` of spatial_migration_stage_advance: the stage the page believes the run is at and
// the one it wants. A stage outside the seven names is refused by the reader, which lists them.
struct MigrationStageAdvanceInput {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  store::MigrationStage expected = store::MigrationStage::ProjectCreated;
  store::MigrationStage next = store::MigrationStage::RevisionsImported;
  std::optional<std::string> project_id;  // absent and null are the same; never changes the run
  std::string updated_at;
};

// The `input` of spatial_migration_rollback: the backup the page restored the legacy data from,
// and the checksum of the inventory it restored.
struct MigrationRollbackInput {
  std::string owner_id;
  std::string run_id;
  std::string recovery_reference;
  std::string restored_inventory_checksum;
  std::string updated_at;
};

// One item of a run, as the page sees it.
struct MigrationItem {
  std::string id;
  std::string run_id;
  std::string source_key;
  std::string source_checksum;
  std::string status;
  std::optional<json::Document> destination;
  std::optional<json::Document> warnings;
  std::string updated_at;
};

constexpr auto json_record(const MigrationBeginInput*) {
  using B = MigrationBeginInput;
  return json::describe<B>("MigrationBeginInput", json::field("runId", &B::run_id),
                           json::field("ownerId", &B::owner_id),
                           json::field("inventoryChecksum", &B::inventory_checksum),
                           json::field("sourceCount", &B::source_count), json::field("createdAt", &B::created_at));
}
constexpr auto json_record(const MigrationBackupStoreInput*) {
  using B = MigrationBackupStoreInput;
  return json::describe<B>("MigrationBackupStoreInput", json::field("backupId", &B::backup_id),
                           json::field("ownerId", &B::owner_id), json::field("runId", &B::run_id),
                           json::field("inventoryChecksum", &B::inventory_checksum),
                           json::field("snapshotChecksum", &B::snapshot_checksum),
                           json::field("snapshot", &B::snapshot), json::field("createdAt", &B::created_at));
}
constexpr auto json_record(const MigrationItemInput*) {
  using I = MigrationItemInput;
  return json::describe<I>("MigrationItemInput", json::field("ownerId", &I::owner_id), json::field("runId", &I::run_id),
                           json::field("sourceKey", &I::source_key), json::field("sourceChecksum", &I::source_checksum),
                           json::field("status", &I::status), json::field("destination", &I::destination),
                           json::field("warnings", &I::warnings), json::field("updatedAt", &I::updated_at));
}
constexpr auto json_record(const MigrationProjectCreateInput*) {
  using P = MigrationProjectCreateInput;
  return json::describe<P>("MigrationProjectCreateInput", json::field("ownerId", &P::owner_id),
                           json::field("runId", &P::run_id), json::field("inventoryChecksum", &P::inventory_checksum),
                           json::field("project", &P::project), json::field("updatedAt", &P::updated_at));
}
constexpr auto json_record(const MigrationItemTransitionInput*) {
  using T = MigrationItemTransitionInput;
  return json::describe<T>("MigrationItemTransitionInput", json::field("ownerId", &T::owner_id),
                           json::field("itemId", &T::item_id), json::field("expectedStatus", &T::expected_status),
                           json::field("nextStatus", &T::next_status), json::field("destination", &T::destination),
                           json::field("warnings", &T::warnings), json::field("updatedAt", &T::updated_at));
}
constexpr auto json_record(const MigrationStageAdvanceInput*) {
  using A = MigrationStageAdvanceInput;
  return json::describe<A>("MigrationStageAdvanceInput", json::field("ownerId", &A::owner_id),
                           json::field("runId", &A::run_id), json::field("inventoryChecksum", &A::inventory_checksum),
                           json::field("expected", &A::expected), json::field("next", &A::next),
                           json::field("projectId", &A::project_id), json::field("updatedAt", &A::updated_at));
}
constexpr auto json_record(const MigrationRollbackInput*) {
  using R = MigrationRollbackInput;
  return json::describe<R>("MigrationRollbackInput", json::field("ownerId", &R::owner_id),
                           json::field("runId", &R::run_id), json::field("recoveryReference", &R::recovery_reference),
                           json::field("restoredInventoryChecksum", &R::restored_inventory_checksum),
                           json::field("updatedAt", &R::updated_at));
}
// Written with every key in this order, an absent destination or warnings as null.
constexpr auto json_record(const MigrationItem*) {
  using I = MigrationItem;
  return json::describe<I>("MigrationItem", json::field("id", &I::id), json::field("runId", &I::run_id),
                           json::field("sourceKey", &I::source_key), json::field("sourceChecksum", &I::source_checksum),
                           json::field("status", &I::status), json::field("destination", &I::destination),
                           json::field("warnings", &I::warnings), json::field("updatedAt", &I::updated_at));
}

// The owner id and the run id by the owner-identifier rule, then the checksum as 64 lower-case
// hexadecimal characters; VALIDATION at the first that fails.
std::expected<void, SpatialRepositoryError> validate_migration_ids(std::string_view owner_id, std::string_view run_id,
                                                                   std::string_view inventory_checksum);

// The run as one object: id, ownerId, projectId, inventoryChecksum, sourceCount, stage,
// resolution, rollbackReference, createdAt, updatedAt, in this order; absent texts as null. False
// (nothing appended) only for a stored text that is not UTF-8, which the store never delivers.
[[nodiscard]] bool write_migration_run(const store::MigrationRun& run, std::string& out);

// The item with its keys in declaration order; false as above.
[[nodiscard]] bool write_migration_item(const MigrationItem& item, std::string& out);

// A stored item as the page sees it: its two JSON columns read back, where present; a column that
// does not read is INTEGRITY.
std::expected<MigrationItem, SpatialRepositoryError> stored_item_to_migration_item(store::MigrationItemRow row);

}  // namespace vl::migration
