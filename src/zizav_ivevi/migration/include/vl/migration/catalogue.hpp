#pragma once
// The catalogue of the older web version's storage: every place it kept floor-plan data, in the
// one order the whole migration uses (inventory sources, item order, artifact roles).
//
// The keys, their order and their roles are the store's legacy source table, which sorts a run's
// items and binds its artifacts; the migration adds only what the page's inventory carries beside
// them: each place's storage kind, proposed destination and label.
#include "vl/migration/limits.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace vl::migration {

// Storage kinds.
inline constexpr std::string_view LOCAL_STORAGE = "LOCAL_STORAGE";
inline constexpr std::string_view INDEXED_DB = "INDEXED_DB";

// Proposed destinations.
inline constexpr std::string_view ACTIVE_REVISION = "ACTIVE_REVISION";
inline constexpr std::string_view RECOVERY_ARTIFACT = "RECOVERY_ARTIFACT";
inline constexpr std::string_view REVISION_ATTACHMENT = "REVISION_ATTACHMENT";
// The destination of a referenced artifact is written like its role.
inline constexpr std::string_view REFERENCED_ARTIFACT = store::ROLE_REFERENCED_ARTIFACT;

// Source keys the migration treats apart, by their place in the store's table.
inline constexpr std::string_view FLOORPLAN_KEY = store::LEGACY_SOURCE_TABLE[0].key;
inline constexpr std::string_view PLAN_KEY = store::LEGACY_SOURCE_TABLE[1].key;
inline constexpr std::string_view CAD_KEY = store::LEGACY_SOURCE_TABLE[2].key;
inline constexpr std::string_view GRAPH_KEY = store::LEGACY_SOURCE_TABLE[3].key;
inline constexpr std::string_view PROPERTY_KEY = store::LEGACY_SOURCE_TABLE[4].key;
inline constexpr std::string_view DOSHA_PLACEMENTS_KEY = store::LEGACY_SOURCE_TABLE[5].key;
inline constexpr std::string_view AYADI_DIMS_KEY = store::LEGACY_SOURCE_TABLE[6].key;
inline constexpr std::string_view REMEDY_CHECKLIST_KEY = store::LEGACY_SOURCE_TABLE[7].key;
inline constexpr std::string_view PLAN_COMPARE_KEY = store::LEGACY_SOURCE_TABLE[8].key;
inline constexpr std::string_view LOCAL_CAPTURE_KEY = store::LEGACY_SOURCE_TABLE[LOCAL_CAPTURE_POSITION].key;
inline constexpr std::string_view WORLD_JOBS_KEY = store::LEGACY_SOURCE_TABLE[10].key;
inline constexpr std::string_view INDEXED_DB_CAPTURES_KEY = store::LEGACY_SOURCE_TABLE[INDEXED_DB_CAPTURE_POSITION].key;

// The floor plan is the one source that becomes the migrated project's first revision.
static_assert(store::LEGACY_SOURCE_TABLE[0].role == store::ROLE_CANONICAL_GEOMETRY);

// One row of the catalogue: the store's key and role with the inventory's own columns.
struct LegacySource {
  std::string_view key;
  std::string_view storage_kind;
  std::string_view role;
  std::string_view proposed_destination;
  std::string_view label;
};

namespace detail {

// What the inventory carries of each place beside the store's row, at the same position.
struct InventoryColumns {
  std::string_view storage_kind;
  std::string_view proposed_destination;
  std::string_view label;
};

inline constexpr std::array<InventoryColumns, LEGACY_SOURCE_COUNT> INVENTORY_COLUMNS{{
    {LOCAL_STORAGE, ACTIVE_REVISION, "Legacy drawn floor plan"},
    {LOCAL_STORAGE, RECOVERY_ARTIFACT, "Legacy image-overlay plan"},
    {LOCAL_STORAGE, RECOVERY_ARTIFACT, "Legacy CAD geometry"},
    {LOCAL_STORAGE, RECOVERY_ARTIFACT, "Legacy analysed house graph"},
    {LOCAL_STORAGE, REVISION_ATTACHMENT, "Legacy property classification"},
    {LOCAL_STORAGE, REVISION_ATTACHMENT, "Legacy dosha placements"},
    {LOCAL_STORAGE, REVISION_ATTACHMENT, "Legacy Ayadi dimensions"},
    {LOCAL_STORAGE, REVISION_ATTACHMENT, "Legacy remedy checklist"},
    {LOCAL_STORAGE, REFERENCED_ARTIFACT, "Legacy plan comparison"},
    {LOCAL_STORAGE, REFERENCED_ARTIFACT, "Legacy localStorage 3D capture"},
    {LOCAL_STORAGE, REFERENCED_ARTIFACT, "Legacy world-generation jobs"},
    {INDEXED_DB, REFERENCED_ARTIFACT, "Legacy IndexedDB 3D captures"},
}};

}  // namespace detail

inline constexpr std::array<LegacySource, LEGACY_SOURCE_COUNT> LEGACY_SOURCES = [] {
  std::array<LegacySource, LEGACY_SOURCE_COUNT> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const store::LegacySourceRow& stored = store::LEGACY_SOURCE_TABLE[i];
    const detail::InventoryColumns& own = detail::INVENTORY_COLUMNS[i];
    rows[i] = {stored.key, own.storage_kind, stored.role, own.proposed_destination, own.label};
  }
  return rows;
}();

}  // namespace vl::migration
