/*
 * Converts an older floor plan into what its spatial import needs, and checks an imported spatial
 * document against the plan it came from. legacy_conversion_warnings judges the plan's shape while
 * it gathers the warnings a conversion carries, calling point_near_legacy_wall to decide whether
 * each opening has a host wall; legacy_property_program maps the property type to its program.
 * check_legacy_spatial_document walks the document's metadata, its one floor-plan extension and
 * every entity of the eight collections, and requires each provenance to name the backup and the
 * source checksum. normalize_warnings and is_imported_destination judge values that a migration
 * item carries.
 */
#include "adapter.hpp"

#include "parsers.hpp"

#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace vl::migration {

using detail::fail;
using detail::require;

namespace {

// The older version's property types and the spatial programs they became.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> PROPERTY_PROGRAMS{{
    {"home", "residential"},
    {"shop", "retail"},
    {"land", "plot"},
    {"farm", "farm"},
    {"office", "office"},
    {"factory", "factory"},
    {"apartment", "apartment"},
}};

// The entity collections of a document, in the order they are judged.
constexpr std::array<std::string_view, 8> ENTITY_COLLECTIONS{
    "sites", "terrainSurfaces", "buildings", "levels", "spaces", "elements", "assetDefinitions", "assetInstances"};

// An opening of this kind is never tested against the walls, and its centre is never read; it only
// adds the passage-annotation warning.
constexpr std::string_view PASSAGE = "passage";

// The one warning set of a plan; at most ten texts, so a sorted vector is the set.
class WarningSet {
public:
  // A binary search keeps the vector sorted by bytes, and a text already present is not inserted
  // again, so adding "b", "a", "b" leaves ["a", "b"].
  void add(std::string_view warning) {
    auto at = std::lower_bound(m_items.begin(), m_items.end(), warning);
    if (at == m_items.end() || *at != warning) m_items.insert(at, warning);
  }
  // Copies the views into owned strings in ascending byte order, the same order normalize_warnings
  // gives.
  std::vector<std::string> texts() const { return {m_items.begin(), m_items.end()}; }

private:
  std::vector<std::string_view> m_items;
};

// An array member, or null when the member is absent or of another kind.
const json::Value* array_member(const json::Value& object, std::string_view key) {
  // The caller treats a null answer as a plan of the wrong shape, so an absent member and a
  // non-array member are refused alike.
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// A coordinate of a wall end: the finite number scaled, NaN for anything else.
double scaled_coordinate(const json::Value& end, std::string_view axis, double scale) {
  // A NaN coordinate makes every distance NaN, so a wall whose end is malformed is never near any
  // opening and is skipped without an error.
  if (!end.is_object()) return std::numeric_limits<double>::quiet_NaN();
  const json::Value* value = end.find(axis);
  if (value == nullptr || !detail::is_finite_number(*value)) return std::numeric_limits<double>::quiet_NaN();
  return value->number() * scale;
}

// Whether every derived identifier of the plan keeps the entity-identifier rule. The identifiers are
// built one at a time into one buffer and dropped.
bool derived_ids_keep_the_rule(std::string_view plan_id, std::span<const json::Value> walls,
                               std::span<const json::Value> rooms, std::span<const json::Value> openings,
                               std::span<const json::Value> furniture) {
  // Each candidate is the plan id, an infix and an element id. A plan "p1" with wall "w1" yields
  // "p1:wall:w1", and every furniture item is tried twice, as a definition and as an instance. The
  // caller has already checked that every element holds a string id.
  std::string id;
  const auto fits = [&](std::string_view infix, std::string_view suffix) {
    id.assign(plan_id).append(infix).append(suffix);
    return spatial::is_valid_project_id(id);
  };
  // The site, building and level ids hold no element id, so a plan id that is too long or
  // malformed fails here before any element is looked at.
  if (!fits(":site", "") || !fits(":building", "") || !fits(":level:0", "")) return false;
  for (const json::Value& wall : walls) {
    if (!fits(":wall:", wall["id"].as_string())) return false;
  }
  for (const json::Value& room : rooms) {
    if (!fits(":space:", room["id"].as_string())) return false;
  }
  for (const json::Value& opening : openings) {
    if (!fits(":opening:", opening["id"].as_string())) return false;
  }
  for (const json::Value& item : furniture) {
    if (!fits(":asset-definition:", item["id"].as_string()) || !fits(":asset-instance:", item["id"].as_string())) {
      return false;
    }
  }
  return true;
}

// A non-object element or a missing or non-string id refuses the whole plan. An empty collection
// passes.
bool every_element_has_a_string_id(std::span<const json::Value> elements) {
  return std::all_of(elements.begin(), elements.end(),
                     [](const json::Value& e) { return e.is_object() && e["id"].is_string(); });
}

bool is_integer_one(const json::Value& value) { return value == FLOOR_PLAN_EXTENSION_VERSION; }

// Needs the namespace, the version and a value object whose entityKind marks a floor plan.
// check_legacy_extensions asks only for the first two.
bool is_floor_plan_extension(const json::Value& extension) {
  if (!extension.is_object() || !(extension["namespace"] == FLOOR_PLAN_EXTENSION_NAMESPACE) ||
      !is_integer_one(extension["version"])) {
    return false;
  }
  const json::Value& value = extension["value"];
  return value.is_object() && value["entityKind"] == FLOOR_PLAN_ENTITY_KIND;
}

// The floor-plan extension's value describes the plan, member for member.
Check check_floor_plan_value(const json::Value& value, const json::Value& plan) {
  // Exactly these ten keys, in any order. A missing key or an extra key fails.
  if (!exact_key_object(value, {"entityKind", "floorPlanId", "propertyType", "scale", "source", "capturedAt",
                                "northHeading", "northConfidence", "worldPlacement", "siteBoundary"})) {
    return fail();
  }
  if (!(value["entityKind"] == FLOOR_PLAN_ENTITY_KIND)) return fail();
  // The floor-plan id is compared with the plan's own id as a JSON value, so the string "1" and
  // the number 1 differ.
  if (json::json_values_differ(value["floorPlanId"], plan["id"])) return fail();
  for (std::string_view key : {"propertyType", "scale", "source", "capturedAt", "northHeading", "northConfidence"}) {
    // A member the plan lacks is matched only by one the value lacks, which exact_key_object
    // has ruled out.
    const json::Value* planned = plan.find(key);
    if (planned == nullptr || json::json_values_differ(value[key], *planned)) return fail();
  }
  // The placement and boundary never copy the plan: they must hold the fixed unplaced and derived
  // values.
  return require(value["worldPlacement"] == WORLD_PLACEMENT_UNPLACED && value["siteBoundary"] == SITE_BOUNDARY_DERIVED);
}

}  // namespace

std::expected<std::vector<std::string>, SpatialRepositoryError> legacy_conversion_warnings(const json::Value& plan) {
  // The four default-estimate warnings are added to every plan. If the plan is then refused, the
  // set is dropped with the error.
  WarningSet warnings;
  warnings.add(DEFAULT_CLEAR_HEIGHT_ESTIMATED);
  warnings.add(DEFAULT_SLAB_THICKNESS_ESTIMATED);
  warnings.add(SITE_BOUNDARY_DERIVED_FROM_BUILDING);
  warnings.add(WORLD_PLACEMENT_UNPLACED_WARNING);

  if (!plan.is_object() || !plan["id"].is_string()) return std::unexpected(spatial::VALIDATION);
  if (!detail::is_finite_number(plan["scale"])) return std::unexpected(spatial::VALIDATION);
  const double scale = plan["scale"].number();
  const json::Value* walls = array_member(plan, "walls");
  const json::Value* rooms = array_member(plan, "rooms");
  const json::Value* openings = array_member(plan, "openings");
  if (walls == nullptr || rooms == nullptr || openings == nullptr) return std::unexpected(spatial::VALIDATION);
  std::span<const json::Value> furniture;
  // Furniture is optional: when it is absent the span stays empty. When it is present it must be
  // an array.
  if (const json::Value* present = plan.find("furniture")) {
    if (!present->is_array()) return std::unexpected(spatial::VALIDATION);
    furniture = present->items();
  }

  if (!walls->empty()) warnings.add(DEFAULT_WALL_THICKNESS_ESTIMATED);
  if (!furniture.empty()) warnings.add(DEFAULT_OBJECT_HEIGHT_ESTIMATED);

  if (!every_element_has_a_string_id(walls->items()) || !every_element_has_a_string_id(rooms->items()) ||
      !every_element_has_a_string_id(openings->items()) || !every_element_has_a_string_id(furniture)) {
    return std::unexpected(spatial::VALIDATION);
  }
  // However many ids break the rule, this adds one warning and no error.
  if (!derived_ids_keep_the_rule(plan["id"].as_string(), walls->items(), rooms->items(), openings->items(),
                                 furniture)) {
    warnings.add(LEGACY_ID_CANONICALIZED);
  }

  for (const json::Value& opening : openings->items()) {
    const json::Value& kind = opening["kind"];
    // This cannot misread a non-object, because the id check above has already refused any opening
    // that is not an object.
    if (!kind.is_string()) return std::unexpected(spatial::VALIDATION);
    if (kind.as_string() == PASSAGE) {
      warnings.add(PASSAGE_PRESERVED_AS_ANNOTATION);
      continue;
    }
    const json::Value& center = opening["center"];
    if (!center.is_object() || !detail::is_finite_number(center["x"]) || !detail::is_finite_number(center["y"])) {
      return std::unexpected(spatial::VALIDATION);
    }
    // The centre is scaled here and the wall ends inside point_near_legacy_wall, so both are
    // compared in the same scaled units.
    if (!point_near_legacy_wall(walls->items(), scale, center["x"].number() * scale, center["y"].number() * scale)) {
      // An opening with no host wall adds two warnings. The set keeps one copy of each, however
      // many openings miss.
      warnings.add(OPENING_HOST_UNRESOLVED);
      warnings.add(OPENING_PRESERVED_AS_ANNOTATION);
    }
  }
  return warnings.texts();
}

bool point_near_legacy_wall(std::span<const json::Value> walls, double scale, double x, double y) {
  for (const json::Value& wall : walls) {
    if (!wall.is_object()) continue;
    const json::Value* from = wall.find("from");
    const json::Value* to = wall.find("to");
    if (from == nullptr || to == nullptr) continue;
    const double fx = scaled_coordinate(*from, "x", scale);
    const double fy = scaled_coordinate(*from, "y", scale);
    const double tx = scaled_coordinate(*to, "x", scale);
    const double ty = scaled_coordinate(*to, "y", scale);
    const double dx = tx - fx;
    const double dy = ty - fy;
    // l is the squared length of the wall. A zero-length wall skips the projection and is measured
    // from its start point.
    const double l = dx * dx + dy * dy;
    double nearest_x = fx;
    double nearest_y = fy;
    if (l != 0) {
      // Projects the point onto the wall and clamps it to the segment. With a wall from (0,0) to
      // (10,0) and a point at (4,3), t is 0.4, the nearest point is (4,0) and the distance is 3.
      // For the point (15,0), t is 1.5, clamped to 1, giving a distance of 5.
      double t = ((x - fx) * dx + (y - fy) * dy) / l;
      // Written out rather than std::clamp, so that a NaN stays NaN and the wall is never near.
      if (t < 0) t = 0;
      if (t > 1) t = 1;
      nearest_x = fx + t * dx;
      nearest_y = fy + t * dy;
    }
    // Both sides exact: a centre at exactly the tolerance is on the wall.
    if (std::hypot(x - nearest_x, y - nearest_y) <= OPENING_HOST_TOLERANCE) return true;
  }
  return false;
}

std::expected<std::string_view, SpatialRepositoryError> legacy_property_program(const json::Value& plan) {
  if (!plan.is_object()) return std::unexpected(spatial::VALIDATION);
  const json::Value& type = plan["propertyType"];
  if (!type.is_string()) return std::unexpected(spatial::VALIDATION);
  // The match is exact and case-sensitive, so "Home" is refused. The order of this table does not
  // matter.
  for (const auto& [legacy, program] : PROPERTY_PROGRAMS) {
    if (type.as_string() == legacy) return program;
  }
  return std::unexpected(spatial::VALIDATION);
}

Check check_legacy_provenance(const json::Value& provenance, std::string_view backup_id,
                              std::string_view source_checksum) {
  if (!provenance.is_object()) return fail();
  // Only the artifact member is checked; the provenance may hold other members. The artifact must
  // have exactly a reference equal to the backup id and a checksum equal to the source checksum.
  const json::Value* artifact = provenance.find("artifact");
  if (artifact == nullptr || !exact_key_object(*artifact, {"reference", "checksum"})) return fail();
  return require((*artifact)["reference"] == backup_id && (*artifact)["checksum"] == source_checksum);
}

Check check_legacy_extensions(const json::Value& extensions, std::string_view backup_id,
                              std::string_view source_checksum) {
  // An empty array passes. Every extension, floor plan or not, must carry the floor-plan namespace
  // and version and a matching provenance.
  if (!extensions.is_array()) return fail();
  for (const json::Value& extension : extensions.items()) {
    if (!extension.is_object() || !(extension["namespace"] == FLOOR_PLAN_EXTENSION_NAMESPACE) ||
        !is_integer_one(extension["version"])) {
      return fail();
    }
    const json::Value* provenance = extension.find("provenance");
    if (provenance == nullptr) return fail();
    VL_TRY(check_legacy_provenance(*provenance, backup_id, source_checksum));
  }
  return {};
}

Check check_legacy_spatial_document(const json::Value& snapshot, const json::Value& plan, std::string_view backup_id,
                                    std::string_view source_checksum) {
  if (!snapshot.is_object() || !plan.is_object()) return fail();
  const json::Value* metadata = snapshot.find("metadata");
  if (metadata == nullptr || !metadata->is_object() || !plan["capturedAt"].is_string()) return fail();
  if (!((*metadata)["displayUnitPreference"] == MIGRATED_DISPLAY_UNIT)) return fail();
  // Only a known property type yields a program, so an unknown type refuses the document here.
  const std::string_view program = VL_TRY(legacy_property_program(plan));
  if (!((*metadata)["propertyProgram"] == program)) return fail();
  const std::string_view captured = plan["capturedAt"].as_string();
  // Both metadata timestamps must equal the plan's capture time byte for byte.
  if (!((*metadata)["createdAt"] == captured) || !((*metadata)["updatedAt"] == captured)) return fail();
  const json::Value* provenance = metadata->find("provenance");
  if (provenance == nullptr) return fail();
  VL_TRY(check_legacy_provenance(*provenance, backup_id, source_checksum));

  // The document keeps its extension list in its metadata: a list at the top level is no place a
  // valid document has.
  const json::Value* extensions = metadata->find("extensions");
  if (extensions == nullptr) return fail();
  VL_TRY(check_legacy_extensions(*extensions, backup_id, source_checksum));
  const json::Value* floor_plan = nullptr;
  for (const json::Value& extension : extensions->items()) {
    if (!is_floor_plan_extension(extension)) continue;
    // A second floor-plan extension refuses the document, so exactly one must be present.
    if (floor_plan != nullptr) return fail();
    floor_plan = &extension;
  }
  if (floor_plan == nullptr) return fail();
  VL_TRY(check_floor_plan_value((*floor_plan)["value"], plan));
  // check_legacy_extensions has seen its provenance already; the rule is stated for it on its own.
  VL_TRY(check_legacy_provenance((*floor_plan)["provenance"], backup_id, source_checksum));

  for (std::string_view name : ENTITY_COLLECTIONS) {
    const json::Value* collection = snapshot.find(name);
    // Every one of the eight collections must be present as an array, even when it is empty. Each
    // entity in it needs its own provenance and extension list, and each is checked like the
    // metadata's.
    if (collection == nullptr || !collection->is_array()) return fail();
    for (const json::Value& entity : collection->items()) {
      if (!entity.is_object()) return fail();
      const json::Value* entity_provenance = entity.find("provenance");
      const json::Value* entity_extensions = entity.find("extensions");
      if (entity_provenance == nullptr || entity_extensions == nullptr) return fail();
      VL_TRY(check_legacy_provenance(*entity_provenance, backup_id, source_checksum));
      VL_TRY(check_legacy_extensions(*entity_extensions, backup_id, source_checksum));
    }
  }
  return {};
}

std::vector<std::string> normalize_warnings(std::vector<std::string> warnings) {
  // Sorting first brings duplicates side by side, so unique can drop them: ["b", "a", "b"] becomes
  // ["a", "b"]. An empty list stays empty.
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  return warnings;
}

bool is_imported_destination(const json::Value& destination) {
  // A second key besides recoveryReference passes only when it is revisionId or artifactId. So
  // {recoveryReference, revisionId} passes and {recoveryReference, note} does not. The member
  // values are not looked at.
  if (!destination.is_object() || destination.size() != 2 || !destination.contains("recoveryReference")) return false;
  return destination.contains("revisionId") != destination.contains("artifactId");
}

}  // namespace vl::migration
