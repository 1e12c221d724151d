#pragma once
// The catalogue of the older web version's storage: every place it kept floor-plan data, in the
// one order the whole migration uses (inventory sources, item order, artifact roles).
//
// The store keeps its own key-to-role table for ordering a run's items; the two must hold the same
// keys at the same positions with the same roles (tests/src/zizav_ivevi/migration/catalogue_test.cpp
// compares them once the store has its table).
#include "vl/migration/limits.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vl::migration {

// Storage kinds.
inline constexpr std::string_view LOCAL_STORAGE = "LOCAL_STORAGE";
inline constexpr std::string_view INDEXED_DB = "INDEXED_DB";

// Roles.
inline constexpr std::string_view CANONICAL_GEOMETRY = "CANONICAL_GEOMETRY";
inline constexpr std::string_view ALTERNATE_GEOMETRY = "ALTERNATE_GEOMETRY";
inline constexpr std::string_view ATTACHMENT = "ATTACHMENT";
inline constexpr std::string_view REFERENCED_ARTIFACT = "REFERENCED_ARTIFACT";

// Proposed destinations.
inline constexpr std::string_view ACTIVE_REVISION = "ACTIVE_REVISION";
inline constexpr std::string_view RECOVERY_ARTIFACT = "RECOVERY_ARTIFACT";
inline constexpr std::string_view REVISION_ATTACHMENT = "REVISION_ATTACHMENT";
// The destination of a referenced artifact is written like its role.

// Source keys, as the older version wrote them.
inline constexpr std::string_view FLOORPLAN_KEY = "vl-vastu-floorplan";
inline constexpr std::string_view PLAN_KEY = "vl-vastu-plan";
inline constexpr std::string_view CAD_KEY = "vl-vastu-cad";
inline constexpr std::string_view GRAPH_KEY = "vl-vastu-graph";
inline constexpr std::string_view PROPERTY_KEY = "vl-vastu-property";
inline constexpr std::string_view DOSHA_PLACEMENTS_KEY = "vl-vastu-dosha-placements";
inline constexpr std::string_view AYADI_DIMS_KEY = "vl-vastu-ayadi-dims";
inline constexpr std::string_view REMEDY_CHECKLIST_KEY = "vl-vastu-remedy-checklist";
inline constexpr std::string_view PLAN_COMPARE_KEY = "vl-vastu-plan-compare";
inline constexpr std::string_view LOCAL_CAPTURE_KEY = "vl-vastu-3d-capture";
inline constexpr std::string_view WORLD_JOBS_KEY = "vl-vastu-world-jobs";
inline constexpr std::string_view INDEXED_DB_CAPTURES_KEY = "indexeddb:veloran-vastu/captures";

struct LegacySource {
  std::string_view key;
  std::string_view storage_kind;
  std::string_view role;
  std::string_view proposed_destination;
  std::string_view label;
};

inline constexpr std::array<LegacySource, LEGACY_SOURCE_COUNT> LEGACY_SOURCES{{
    {FLOORPLAN_KEY, LOCAL_STORAGE, CANONICAL_GEOMETRY, ACTIVE_REVISION, "Legacy drawn floor plan"},
    {PLAN_KEY, LOCAL_STORAGE, ALTERNATE_GEOMETRY, RECOVERY_ARTIFACT, "Legacy image-overlay plan"},
    {CAD_KEY, LOCAL_STORAGE, ALTERNATE_GEOMETRY, RECOVERY_ARTIFACT, "Legacy CAD geometry"},
    {GRAPH_KEY, LOCAL_STORAGE, ALTERNATE_GEOMETRY, RECOVERY_ARTIFACT, "Legacy analysed house graph"},
    {PROPERTY_KEY, LOCAL_STORAGE, ATTACHMENT, REVISION_ATTACHMENT, "Legacy property classification"},
    {DOSHA_PLACEMENTS_KEY, LOCAL_STORAGE, ATTACHMENT, REVISION_ATTACHMENT, "Legacy dosha placements"},
    {AYADI_DIMS_KEY, LOCAL_STORAGE, ATTACHMENT, REVISION_ATTACHMENT, "Legacy Ayadi dimensions"},
    {REMEDY_CHECKLIST_KEY, LOCAL_STORAGE, ATTACHMENT, REVISION_ATTACHMENT, "Legacy remedy checklist"},
    {PLAN_COMPARE_KEY, LOCAL_STORAGE, REFERENCED_ARTIFACT, REFERENCED_ARTIFACT, "Legacy plan comparison"},
    {LOCAL_CAPTURE_KEY, LOCAL_STORAGE, REFERENCED_ARTIFACT, REFERENCED_ARTIFACT, "Legacy localStorage 3D capture"},
    {WORLD_JOBS_KEY, LOCAL_STORAGE, REFERENCED_ARTIFACT, REFERENCED_ARTIFACT, "Legacy world-generation jobs"},
    {INDEXED_DB_CAPTURES_KEY, INDEXED_DB, REFERENCED_ARTIFACT, REFERENCED_ARTIFACT, "Legacy IndexedDB 3D captures"},
}};

static_assert(LEGACY_SOURCES[LOCAL_CAPTURE_POSITION].key == LOCAL_CAPTURE_KEY);
static_assert(LEGACY_SOURCES[INDEXED_DB_CAPTURE_POSITION].key == INDEXED_DB_CAPTURES_KEY);

// The catalogue position of a key (exact bytes), or nothing for a key outside the catalogue.
constexpr std::optional<std::size_t> legacy_source_position(std::string_view key) noexcept {
  for (std::size_t i = 0; i < LEGACY_SOURCES.size(); ++i) {
    if (LEGACY_SOURCES[i].key == key) return i;
  }
  return std::nullopt;
}

}  // namespace vl::migration
