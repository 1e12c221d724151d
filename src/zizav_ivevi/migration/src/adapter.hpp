#pragma once
// The legacy floor-plan adapter: the rules by which the older version's drawn floor plan becomes the
// first document of a migrated project. The page does the conversion; this system never builds the
// document. From the floor plan in the sealed backup it derives what any conversion must yield (the
// warnings the report lists, the property program, the metadata, the adapter's extension and the
// provenance of every entity) and refuses a document that does not carry exactly that. Every
// operation is pure; every refusal is VALIDATION and says nothing about which rule failed.
#include "vl/migration/limits.hpp"
#include "vl/migration/payload.hpp"

#include "vl/json/value.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::migration {

// The adapter's identity. Compared exactly wherever the migration meets them.
inline constexpr std::string_view ADAPTER_NAME = "floorPlanV1ToSpatialProject";
inline constexpr std::string_view MIGRATION_ID = "legacy-vastu-migration-v1";
inline constexpr std::string_view INITIALIZE_COMMAND_TYPE = "snapshot.initialize";
inline constexpr std::string_view INITIALIZE_KEY_PREFIX = "legacy-vastu-initialize-";
inline constexpr std::string_view FLOOR_PLAN_EXTENSION_NAMESPACE = "com.veloran.legacy.floorplan-v1";
inline constexpr std::uint64_t FLOOR_PLAN_EXTENSION_VERSION = 1;
inline constexpr std::string_view FLOOR_PLAN_ENTITY_KIND = "floorPlan";
inline constexpr std::string_view MIGRATED_DISPLAY_UNIT = "metre";
inline constexpr std::string_view WORLD_PLACEMENT_UNPLACED = "UNPLACED";
inline constexpr std::string_view SITE_BOUNDARY_DERIVED = "DERIVED_FROM_BUILDING";

// Conversion warnings.
inline constexpr std::string_view DEFAULT_CLEAR_HEIGHT_ESTIMATED = "DEFAULT_CLEAR_HEIGHT_ESTIMATED";
inline constexpr std::string_view DEFAULT_SLAB_THICKNESS_ESTIMATED = "DEFAULT_SLAB_THICKNESS_ESTIMATED";
inline constexpr std::string_view SITE_BOUNDARY_DERIVED_FROM_BUILDING = "SITE_BOUNDARY_DERIVED_FROM_BUILDING";
inline constexpr std::string_view WORLD_PLACEMENT_UNPLACED_WARNING = "WORLD_PLACEMENT_UNPLACED";
inline constexpr std::string_view DEFAULT_WALL_THICKNESS_ESTIMATED = "DEFAULT_WALL_THICKNESS_ESTIMATED";
inline constexpr std::string_view DEFAULT_OBJECT_HEIGHT_ESTIMATED = "DEFAULT_OBJECT_HEIGHT_ESTIMATED";
inline constexpr std::string_view LEGACY_ID_CANONICALIZED = "LEGACY_ID_CANONICALIZED";
inline constexpr std::string_view PASSAGE_PRESERVED_AS_ANNOTATION = "PASSAGE_PRESERVED_AS_ANNOTATION";
inline constexpr std::string_view OPENING_HOST_UNRESOLVED = "OPENING_HOST_UNRESOLVED";
inline constexpr std::string_view OPENING_PRESERVED_AS_ANNOTATION = "OPENING_PRESERVED_AS_ANNOTATION";

// The conversion warnings of a floor plan, sorted by bytes, each once. Refuses a plan that is not
// shaped as a drawn plan: an object with a string `id`, a finite `scale`, arrays of walls, rooms and
// openings (and of furniture when present; null is not absent), every element an object with a
// string `id`, every opening a string `kind` and, unless a passage, a `center` of finite numbers.
std::expected<std::vector<std::string>, SpatialRepositoryError> legacy_conversion_warnings(const json::Value& plan);

// Whether some wall of `walls` (the elements of a plan's walls) lies within the tolerance of the
// point (x, y), already scaled. A wall's ends are scaled here; a wall that is not an object, lacks
// an end, or has an end coordinate that is not a finite number is never near.
bool point_near_legacy_wall(std::span<const json::Value> walls, double scale, double x, double y);

// The spatial property program of the plan's `propertyType`.
std::expected<std::string_view, SpatialRepositoryError> legacy_property_program(const json::Value& plan);

// Whether `snapshot` is a conversion of `plan` by this adapter: its metadata (display unit,
// property program, both times), the adapter's floor-plan extension (exactly one, describing the
// plan) and, on the metadata and every entity, a provenance that names the backup and the floor
// plan's source checksum and extensions of the adapter alone. The extension list is the one the
// document keeps in its metadata.
Check check_legacy_spatial_document(const json::Value& snapshot, const json::Value& plan, std::string_view backup_id,
                                    std::string_view source_checksum);
// A provenance whose `artifact` is exactly {reference: backupId, checksum: sourceChecksum}.
Check check_legacy_provenance(const json::Value& provenance, std::string_view backup_id,
                              std::string_view source_checksum);
// An array of the adapter's extensions only (version the integer 1), each with such a provenance.
Check check_legacy_extensions(const json::Value& extensions, std::string_view backup_id,
                              std::string_view source_checksum);

// Sorted ascending by bytes, each text once: the one form in which warning lists are compared.
std::vector<std::string> normalize_warnings(std::vector<std::string> warnings);

// An object of exactly two keys: `recoveryReference`, and one of `revisionId` and `artifactId`.
bool is_imported_destination(const json::Value& destination);

}  // namespace vl::migration
