// The legacy drawn floor plan: the one legacy value the migration turns into a spatial revision, so
// every member is held to the shape the older version wrote.
#include "parsers.hpp"

#include "vl/base/try.hpp"
#include "vl/migration/limits.hpp"

#include "vl/spatial/validators.hpp"

#include <array>
#include <string_view>

namespace vl::migration::detail {
namespace {

// The fixed value sets accepted by is_one_of; any other value fails the whole plan.
constexpr std::array<std::string_view, 4> NORTH_CONFIDENCES{"high", "med", "low", "unset"};
constexpr std::array<std::string_view, 4> CAPTURE_SOURCES{"ai-photo", "roomplan", "manual", "arcore"};
constexpr std::array<std::string_view, 3> OPENING_KINDS{"passage", "window", "door"};

Check check_header(const json::Value& plan) {
  // In the order the members are judged; the first failure ends the check.
  if (!is_non_empty_string(plan["id"])) return fail();
  if (!(plan["version"] == FLOOR_PLAN_VERSION)) return fail();
  if (!(plan["units"] == "m")) return fail();
  if (!is_positive_number(plan["scale"])) return fail();
  if (!is_finite_number(plan["northHeading"])) return fail();
  if (!is_one_of(plan["northConfidence"], NORTH_CONFIDENCES)) return fail();
  if (!is_one_of(plan["propertyType"], PROPERTY_TYPES)) return fail();
  if (!is_one_of(plan["source"], CAPTURE_SOURCES)) return fail();
  const json::Value& captured = plan["capturedAt"];
  // capturedAt must be RFC 3339 text; check_legacy_import_revision later requires it to equal the
  // revision's created_at.
  return require(captured.is_string() && spatial::is_rfc3339_timestamp(captured.as_string()));
}

Check check_rooms(const json::Value& rooms) {
  if (!rooms.is_array()) return fail();
  // Each array gets its own IdSet, so ids must be unique within rooms, but a room and a wall may
  // share one.
  IdSet ids;
  ids.reserve(rooms.size());
  for (const json::Value& room : rooms.items()) {
    if (!object_with_keys(room, {"id", "name", "polygon"}, {"label"})) return fail();
    VL_TRY(check_unique_id(room, ids));
    if (!is_non_empty_string(room["name"])) return fail();
    if (const json::Value* label = room.find("label"); label != nullptr && !label->is_string()) return fail();
    // Rooms pass false as check_legacy_polygon's second argument, while the outline passes true.
    VL_TRY(check_legacy_polygon(room["polygon"], false));
  }
  return {};
}

Check check_walls(const json::Value& walls) {
  if (!walls.is_array()) return fail();
  IdSet ids;
  ids.reserve(walls.size());
  for (const json::Value& wall : walls.items()) {
    if (!object_with_keys(wall, {"id", "from", "to"}, {"loadBearing"})) return fail();
    VL_TRY(check_unique_id(wall, ids));
    VL_TRY(check_legacy_point(wall["from"]));
    VL_TRY(check_legacy_point(wall["to"]));
    if (const json::Value* lb = wall.find("loadBearing"); lb != nullptr && !lb->is_boolean()) return fail();
  }
  return {};
}

Check check_openings(const json::Value& openings) {
  if (!openings.is_array()) return fail();
  IdSet ids;
  ids.reserve(openings.size());
  // Only an isMain that is present and true counts; false or absent adds nothing.
  std::size_t main_count = 0;
  for (const json::Value& opening : openings.items()) {
    if (!object_with_keys(opening, {"id", "kind", "center"}, {"width", "isMain"})) return fail();
    VL_TRY(check_unique_id(opening, ids));
    if (!is_one_of(opening["kind"], OPENING_KINDS)) return fail();
    if (const json::Value* w = opening.find("width"); w != nullptr && !is_positive_number(*w)) return fail();
    if (const json::Value* m = opening.find("isMain"); m != nullptr) {
      if (!m->is_boolean()) return fail();
      if (m->as_bool()) ++main_count;
    }
    VL_TRY(check_legacy_point(opening["center"]));
  }
  // More than MAIN_OPENINGS_MAX main openings fails the plan, even when each opening is well
  // formed.
  return require(main_count <= MAIN_OPENINGS_MAX);
}

Check check_furniture(const json::Value& furniture) {
  if (!furniture.is_array()) return fail();
  IdSet ids;
  ids.reserve(furniture.size());
  for (const json::Value& item : furniture.items()) {
    // Furniture items allow no optional members: all six keys are required and no others are
    // allowed.
    if (!exact_key_object(item, {"id", "category", "center", "w", "d", "rotation"})) return fail();
    VL_TRY(check_unique_id(item, ids));
    if (!is_non_empty_string(item["category"])) return fail();
    if (!is_positive_number(item["w"]) || !is_positive_number(item["d"])) return fail();
    if (!is_finite_number(item["rotation"])) return fail();
    VL_TRY(check_legacy_point(item["center"]));
  }
  return {};
}

// The plan needs these thirteen members and may also have furniture; any other member fails before
// the header is read.
Check check_floor_plan(const json::Value& plan) {
  if (!object_with_keys(plan,
                        {"id", "version", "units", "scale", "northHeading", "northConfidence", "propertyType",
                         "outline", "rooms", "walls", "openings", "source", "capturedAt"},
                        {"furniture"})) {
    return fail();
  }
  // The header is judged before the outline and the arrays, so a bad header fails first.
  VL_TRY(check_header(plan));
  VL_TRY(check_legacy_polygon(plan["outline"], true));
  VL_TRY(check_rooms(plan["rooms"]));
  VL_TRY(check_walls(plan["walls"]));
  VL_TRY(check_openings(plan["openings"]));
  // Furniture is judged only when present; a plan without it passes.
  if (const json::Value* furniture = plan.find("furniture")) return check_furniture(*furniture);
  return {};
}

}  // namespace

// Both invalid JSON and a plan of the wrong shape give nullopt, with nothing to tell them apart.
std::optional<json::Document> parse_floor_plan(std::string_view text) {
  auto plan = parse_legacy_json(text);
  if (!plan || !check_floor_plan(*plan)) return std::nullopt;
  return std::move(*plan);
}

}  // namespace vl::migration::detail
