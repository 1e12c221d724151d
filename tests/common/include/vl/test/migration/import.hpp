#pragma once
// A whole legacy import the way the page builds it: the drawn floor plan and the other stored
// values in a pre-migration inventory, the migrated project's creation request, the floor plan
// converted into a spatial document by the adapter's rules, and the import revision carrying that
// document with its engine provenance, its migration report and every hash.
//
// Tests change one thing to aim at one rule and seal again: `seal_import` recomputes what depends
// on the snapshot and the command (payload hash, provenance digest, content hash), so nothing but
// the change is judged. Like the inventory fixture, it derives nothing by asking the code under
// test: what the adapter warns about a plan is stated by the test (`conversion_warnings`), and
// what the migration decides about an attachment (`attachment_code`).
#include "vl/test/migration/inventory.hpp"

#include "vl/json/value.hpp"
#include "vl/spatial/records.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::migration::testing {

// The adapter's identity as the page writes it.
inline constexpr std::string_view MIGRATION_ID = "legacy-vastu-migration-v1";
inline constexpr std::string_view ADAPTER = "floorPlanV1ToSpatialProject";
inline constexpr std::string_view EXTENSION_NAMESPACE = "com.veloran.legacy.floorplan-v1";
inline constexpr std::string_view IMPORT_REASON = "Loss-safe import of legacy Vastu floorplan";

// A drawn floor plan (scale 2): two rooms, two walls, a door on a wall, a window on none, a passage
// and one piece of furniture. Written as the older version wrote it.
json::Document floor_plan();
// What the adapter warns about `floor_plan()`, sorted.
std::vector<std::string> floor_plan_warnings();
// A large drawn office plan for measuring: `rooms` rooms of 3.5 x 2.5 m in rows of a hundred.
// Without `walls_and_doors` it holds the rooms alone, so the adapter warns only what it always warns
// (`OFFICE_PLAN_WARNINGS`); with them each room also has a label, two walls and an opening.
json::Document office_plan(std::size_t rooms, std::string_view id, bool walls_and_doors);
inline const std::vector<std::string> OFFICE_PLAN_WARNINGS = {
    "DEFAULT_CLEAR_HEIGHT_ESTIMATED", "DEFAULT_SLAB_THICKNESS_ESTIMATED", "SITE_BOUNDARY_DERIVED_FROM_BUILDING",
    "WORLD_PLACEMENT_UNPLACED"};

class ImportFixture {
public:
  // The default plan as the only present source; owner "owner-1", run "run-1", backup
  // "backup-run-1", project "legacy-proj-1".
  ImportFixture();

  // The floor plan stored under "vl-vastu-floorplan" (as compact text), and what the adapter warns
  // about it.
  ImportFixture& plan(json::Document plan, std::vector<std::string> conversion_warnings);
  // Another present web-storage value, as in the inventory fixture.
  ImportFixture& stored(std::string_view key, std::string_view utf8_text, Claim claim = valid());
  ImportFixture& capture(std::string_view data_url, Claim claim = valid());
  // A source missing again (the floor plan included).
  ImportFixture& missing(std::string_view key);
  // The code under which the migration declines this attachment (none: it is imported). The
  // placements and the checklist are declined by default.
  ImportFixture& attachment_code(std::string_view key, std::optional<std::string> code);

  std::string owner = "owner-1";
  std::string run_id = "run-1";
  std::string backup_id = "backup-run-1";
  std::string project_id = "legacy-proj-1";
  std::optional<std::string> organization_id;
  std::string title = "Legacy home";
  std::string locale = "en-IN";
  std::string revision_id = "0190a5d0-0000-7000-8000-00000000a001";
  std::string command_id = "0190a5d0-0000-7000-8000-00000000c001";

  const json::Document& floor_plan_value() const { return m_plan; }
  // The plan's capture time: the project's creation time and the revision's.
  std::string captured_at() const;

  // The LegacyInventory document and the checksums the page computes.
  json::Document inventory() const;
  std::string inventory_checksum() const;
  std::string floor_plan_checksum() const;

  // The `input` of begin and of the backup store.
  json::Document begin_input(std::string_view created_at = "2026-03-01T10:00:00Z") const;
  json::Document backup_input(std::string_view created_at = "2026-03-01T10:00:00Z") const;
  // The project the backed-up plan fixes, and the creation request around it.
  json::Document project() const;
  json::Document project_create_input(std::string_view updated_at = "2026-03-02T09:00:00Z") const;
  // The `access` of the revision append.
  json::Document access() const;

  // The converted document, the report, and the sealed import revision carrying both.
  json::Document document() const;
  json::Document report() const;
  spatial::SpatialRevisionAppendInput revision() const;
  // The revision append's arguments as the page sends them.
  json::Document append_args(const spatial::SpatialRevisionAppendInput& input) const;

private:
  json::Document m_plan;
  std::vector<std::string> m_conversion_warnings;
  InventoryFixture m_inventory;
  // The inventory document as last built: a large plan's takes long to build, and nearly every
  // request of a run asks for it or its checksum. Every change of a source drops it.
  mutable std::optional<json::Document> m_inventory_document;
  std::map<std::string, std::optional<std::string>, std::less<>> m_attachment_codes;
};

// After an edit of the revision's snapshot: the command's payload takes the snapshot again.
void copy_snapshot_into_command(spatial::SpatialRevisionAppendInput& input);
// Recomputes the payload hashes, the ordered command ids, the provenance digest and the content hash.
void seal_import(spatial::SpatialRevisionAppendInput& input);

// The migration's provenance of every converted entity: it names the backup and the floor plan's
// source checksum.
json::Document legacy_provenance(std::string_view backup_id, std::string_view source_checksum,
                                 std::string_view recorded_at);

}  // namespace vl::migration::testing
