/*
 * Validates a project document against the spatial schema and computes a digest over every
 * provenance object it holds. Validation is a tree of boolean predicates: each object's key set is
 * checked first, and only then are members read and their types, ranges and decimal places tested,
 * ending in document_ok. The public Check functions turn a false answer into VALIDATION. The eight
 * collections are identified by their position in COLLECTIONS, which both entity switches rely on.
 * The digest gathers references to provenance objects with an owner and a path, sorts them, and
 * hashes their canonical JSON in batches.
 */
#include "vl/spatial/document.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/spatial/text.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace vl::spatial {
namespace {

using json::Value;
using Keys = std::initializer_list<std::string_view>;

// A name's position here is its case number in entity_keys_ok and entity_rules_ok, so reordering
// this list without those switches would apply the wrong rules to a collection.
constexpr std::string_view COLLECTIONS[] = {"sites",  "terrainSurfaces", "buildings",        "levels",
                                            "spaces", "elements",        "assetDefinitions", "assetInstances"};

Check result(bool ok) {
  if (ok) return {};
  return std::unexpected(VALIDATION);
}

// Used for optional members; a null result lets callers treat an absent member as passing.
const Value* member(const Value& object, std::string_view key) { return object.find(key); }

// After a key rule passed, a required key is present.
const Value& at(const Value& object, std::string_view key) { return object[key]; }

// Non-numbers give nullopt, so callers fail without reading a number from a non-number.
std::optional<double> number_of(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.number();
}

std::optional<double> finite_number(const Value& v) {
  auto n = number_of(v);
  // NaN and the infinities are refused here, so every range test after this compares finite
  // values.
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

bool is_string_in(const Value& v, Keys allowed) {
  if (!v.is_string()) return false;
  const auto& s = v.as_string();
  // Exact, case-sensitive byte comparison: "Metre" fails against {"metre"}.
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

bool is_timestamp(const Value& v) { return v.is_string() && is_rfc3339_timestamp(v.as_string()); }

// Entity ids obey the same format rule as project ids.
bool is_entity_id(const Value& v) { return v.is_string() && is_valid_project_id(v.as_string()); }

bool is_text_list(const Value& v) {
  // An empty array passes; each item must be a string containing some character other than Unicode
  // white space.
  if (!v.is_array()) return false;
  for (const auto& item : v.items()) {
    if (!is_non_blank_text(item)) return false;
  }
  return true;
}

// An integer (never a float) from 0 to 2^63 - 1.
bool is_count(const Value& v) {
  auto n = json::get_u64(v);
  // The bound keeps the count within a signed 64-bit integer: 2^63 - 1 passes, 2^63 fails.
  return n && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Any suits coordinates and elevations, Positive suits heights, thicknesses and radii, NonNegative
// suits accuracy figures.
enum class Sign { Any, Positive, NonNegative };

bool is_metric(const Value& v, Sign sign = Sign::Any) {
  auto n = finite_number(v);
  if (!n) return false;
  // Zero fails Positive but passes NonNegative; -0.5 fails both.
  if (sign == Sign::Positive && !(*n > 0)) return false;
  if (sign == Sign::NonNegative && !(*n >= 0)) return false;
  return within_decimal_places(v, METRIC_DECIMAL_PLACES);
}

// Bounds are inclusive and optional: with -90 and 90, both -90 and 90 pass and 90.5 fails. Decimal
// places are tested before the range.
bool is_fine_number(const Value& v, std::optional<double> low = std::nullopt,
                    std::optional<double> high = std::nullopt) {
  auto n = finite_number(v);
  if (!n) return false;
  if (!within_decimal_places(v, FINE_NUMBER_DECIMAL_PLACES)) return false;
  if (low && *n < *low) return false;
  if (high && *n > *high) return false;
  return true;
}

// A number from 0 to 1, with no decimal-place limit.
bool is_unit_interval(const Value& v) {
  auto n = finite_number(v);
  // Both ends are inclusive: 0 and 1 pass, 1.01 fails.
  return n && *n >= 0 && *n <= 1;
}

// The key check fixes the axes: a 2-D vector with a "z" member fails. No `places` skips the
// decimal limit, and `positive` requires every component above zero.
bool vector_ok(const Value& v, int dimension, std::optional<int> places, bool positive) {
  if (!v.is_object()) return false;
  bool keys = dimension == 2 ? require_exact_keys(v, {"x", "y"}) : require_exact_keys(v, {"x", "y", "z"});
  if (!keys) return false;
  for (std::string_view axis : {"x", "y", "z"}) {
    // For 2-D the loop stops before "z", which the exact-key check has already shown to be absent.
    if (axis == "z" && dimension == 2) break;
    const Value& c = at(v, axis);
    auto n = finite_number(c);
    if (!n) return false;
    if (positive && !(*n > 0)) return false;
    if (places && !within_decimal_places(c, *places)) return false;
  }
  return true;
}

// Points carry metric precision on every axis.
bool is_point2(const Value& v) { return vector_ok(v, 2, METRIC_DECIMAL_PLACES, false); }
bool is_point3(const Value& v) { return vector_ok(v, 3, METRIC_DECIMAL_PLACES, false); }

template <class Pred>
bool all_of_array(const Value& v, Pred pred) {
  // A non-array fails; an empty array passes.
  if (!v.is_array()) return false;
  for (const auto& item : v.items()) {
    if (!pred(item)) return false;
  }
  return true;
}

// Declared ahead so extensions_ok can check each extension's own provenance.
bool provenance_ok(const Value& v);

bool extensions_ok(const Value& v) {
  if (!v.is_array()) return false;
  for (const auto& ext : v.items()) {
    if (!ext.is_object()) return false;
    // Each extension needs namespace, version, value and provenance; checksum is the one optional
    // key and any other key fails.
    if (!require_keys(ext, {"namespace", "version", "value", "provenance"}, {"checksum"})) return false;
    const Value& ns = at(ext, "namespace");
    if (!ns.is_string()) return false;
    const auto& name = ns.as_string();
    // The namespace must hold 1 to EXTENSION_NAMESPACE_MAX_BYTES bytes and at least one dot:
    // "acme.survey" passes, "acme" fails.
    if (name.empty() || name.size() > EXTENSION_NAMESPACE_MAX_BYTES || name.find('.') == std::string::npos)
      return false;
    for (char c : name) {
      // Only lowercase ASCII letters, digits, hyphen and dot: "Acme.survey" fails on the capital.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    }
    auto version = json::get_u64(at(ext, "version"));
    // The version is an integer from 1 to 2^63 - 1; 0 fails.
    if (!version || *version < 1 || *version > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    // The value itself is free-form; only forbidden keys are refused inside it.
    if (!reject_forbidden_keys(at(ext, "value"))) return false;
    if (!provenance_ok(at(ext, "provenance"))) return false;
  }
  return true;
}

bool provenance_ok(const Value& v) {
  if (!v.is_object()) return false;
  // Listed keys only: any key outside the required and optional lists fails the provenance.
  if (!require_keys(v,
                    {"sourceType", "provider", "recordedAt", "evidenceClass", "confidence", "warnings", "humanReview"},
                    {"sourceDate", "artifact", "license", "modelVersion", "algorithmVersion", "accuracy"})) {
    return false;
  }
  if (!is_string_in(at(v, "sourceType"),
                    {"manual", "survey", "import", "derived", "provider", "ai-inference", "device-capture"})) {
    return false;
  }
  if (!is_string_in(at(v, "evidenceClass"), {"MEASURED", "SURVEYED", "DECLARED", "INFERRED", "ESTIMATED", "UNKNOWN"})) {
    return false;
  }
  if (!is_string_in(at(v, "humanReview"), {"UNCONFIRMED", "CONFIRMED", "CORRECTED"})) return false;
  if (!is_unit_interval(at(v, "confidence"))) return false;
  if (!is_timestamp(at(v, "recordedAt"))) return false;
  if (!is_non_blank_text(at(v, "provider"))) return false;
  if (!is_text_list(at(v, "warnings"))) return false;
  // sourceDate may be absent, but when present it must be a timestamp.
  if (const Value* date = member(v, "sourceDate"); date && !is_timestamp(*date)) return false;
  if (const Value* artifact = member(v, "artifact")) {
    // An artifact needs a non-blank reference and may carry only a checksum besides.
    if (!artifact->is_object() || !require_keys(*artifact, {"reference"}, {"checksum"})) return false;
    if (!is_non_blank_text(at(*artifact, "reference"))) return false;
    if (const Value* checksum = member(*artifact, "checksum"); checksum && !is_non_blank_text(*checksum)) return false;
  }
  if (const Value* license = member(v, "license")) {
    // A license needs exactly a reference and an attribution, both non-blank.
    if (!license->is_object() || !require_exact_keys(*license, {"reference", "attribution"})) return false;
    if (!is_non_blank_text(at(*license, "reference")) || !is_non_blank_text(at(*license, "attribution"))) return false;
  }
  if (const Value* accuracy = member(v, "accuracy")) {
    if (!accuracy->is_object() || !require_keys(*accuracy, {"basis"}, {"horizontalMetres", "verticalMetres"})) {
      return false;
    }
    if (!is_string_in(at(*accuracy, "basis"), {"ESTIMATED", "DECLARED"})) return false;
    for (std::string_view key : {"horizontalMetres", "verticalMetres"}) {
      // Accuracy figures may be zero but not negative, each only when present.
      if (const Value* m = member(*accuracy, key); m && !is_metric(*m, Sign::NonNegative)) return false;
    }
  }
  return true;
}

bool transform_ok(const Value& v) {
  if (!v.is_object() || !require_exact_keys(v, {"translationMetres", "rotationDegrees", "scale"})) return false;
  // Translation uses metric precision, rotation fine precision, and scale must be positive on
  // every axis with no decimal limit.
  return is_point3(at(v, "translationMetres")) &&
         vector_ok(at(v, "rotationDegrees"), 3, FINE_NUMBER_DECIMAL_PLACES, false) &&
         vector_ok(at(v, "scale"), 3, std::nullopt, true);
}

bool polygon_ok(const Value& v) {
  if (!v.is_object() || !require_exact_keys(v, {"outerRing", "holes"})) return false;
  // The outer ring and each hole are arrays of 2-D points.
  return all_of_array(at(v, "outerRing"), is_point2) &&
         all_of_array(at(v, "holes"), [](const Value& ring) { return all_of_array(ring, is_point2); });
}

bool north_correction_ok(const Value& v) {
  if (!v.is_object() || !require_exact_keys(v, {"appliedAt", "correctionDegrees", "reason"})) return false;
  // correctionDegrees is a fine number with no range bound.
  return is_timestamp(at(v, "appliedAt")) && is_fine_number(at(v, "correctionDegrees")) &&
         is_non_blank_text(at(v, "reason"));
}

bool georeference_ok(const Value& v) {
  if (!v.is_object() ||
      !require_keys(v, {"internalUnit", "sourceCrs", "origin", "axisConvention", "localTransform", "north"},
                    {"verticalDatum"})) {
    return false;
  }
  // Only the literal "metre" unit and "ENU" axis convention are accepted.
  if (!is_string_in(at(v, "internalUnit"), {"metre"})) return false;
  if (!is_string_in(at(v, "axisConvention"), {"ENU"})) return false;
  if (!is_non_blank_text(at(v, "sourceCrs"))) return false;
  const Value& origin = at(v, "origin");
  if (!origin.is_object() || !require_keys(origin, {"latitude", "longitude"}, {"elevationMetres"})) return false;
  // Latitude within -90..90 and longitude within -180..180, both inclusive.
  if (!is_fine_number(at(origin, "latitude"), -90.0, 90.0)) return false;
  if (!is_fine_number(at(origin, "longitude"), -180.0, 180.0)) return false;
  if (const Value* e = member(origin, "elevationMetres"); e && !is_metric(*e)) return false;
  if (!transform_ok(at(v, "localTransform"))) return false;
  const Value& north = at(v, "north");
  if (!north.is_object() ||
      !require_keys(north, {"reference", "source", "bearingDegrees", "capturedAt", "confidence", "corrections"},
                    {"declinationDegrees"})) {
    return false;
  }
  const Value& bearing = at(north, "bearingDegrees");
  // The range test is inclusive, so 360 is refused separately: 359.9 passes, 360 fails. number_of
  // cannot be empty here, since is_fine_number has already proved a finite number.
  if (!is_fine_number(bearing, 0.0, 360.0) || *number_of(bearing) == 360.0) return false;
  if (!is_unit_interval(at(north, "confidence"))) return false;
  if (!is_timestamp(at(north, "capturedAt"))) return false;
  // Declination is optional and must lie within -180..180 when present.
  if (const Value* d = member(north, "declinationDegrees"); d && !is_fine_number(*d, -180.0, 180.0)) return false;
  return all_of_array(at(north, "corrections"), north_correction_ok);
}

bool path_segment_ok(const Value& s) {
  if (!s.is_object()) return false;
  // The kind selects which exact key set applies; a missing or non-string kind fails.
  const Value* kind = member(s, "kind");
  if (kind == nullptr || !kind->is_string()) return false;
  const auto& k = kind->as_string();
  if (k == "line") {
    return require_exact_keys(s, {"kind", "start", "end"}) && is_point3(at(s, "start")) && is_point3(at(s, "end"));
  }
  if (k == "arc") {
    // Arc angles are fine numbers with no range bound; the radius must be positive and clockwise a
    // boolean.
    return require_exact_keys(
               s, {"kind", "center", "radiusMetres", "startAngleDegrees", "endAngleDegrees", "clockwise"}) &&
           is_point3(at(s, "center")) && is_metric(at(s, "radiusMetres"), Sign::Positive) &&
           is_fine_number(at(s, "startAngleDegrees")) && is_fine_number(at(s, "endAngleDegrees")) &&
           at(s, "clockwise").is_boolean();
  }
  // Any other segment kind fails.
  return false;
}

bool element_geometry_ok(const Value& g) {
  if (!g.is_object()) return false;
  const Value* kind = member(g, "kind");
  if (kind == nullptr || !kind->is_string()) return false;
  const auto& k = kind->as_string();
  if (k == "point") return require_exact_keys(g, {"kind", "position"}) && is_point3(at(g, "position"));
  if (k == "linear") {
    return require_exact_keys(g, {"kind", "start", "end", "heightMetres", "thicknessMetres"}) &&
           is_point3(at(g, "start")) && is_point3(at(g, "end")) && is_metric(at(g, "heightMetres"), Sign::Positive) &&
           is_metric(at(g, "thicknessMetres"), Sign::Positive);
  }
  if (k == "surface") {
    // Surface elevation may have any sign; thickness is optional but positive when present.
    if (!require_keys(g, {"kind", "boundary", "elevationMetres"}, {"thicknessMetres"})) return false;
    if (!polygon_ok(at(g, "boundary")) || !is_metric(at(g, "elevationMetres"))) return false;
    const Value* t = member(g, "thicknessMetres");
    return t == nullptr || is_metric(*t, Sign::Positive);
  }
  if (k == "path") {
    if (!require_exact_keys(g, {"kind", "segments", "heightMetres", "thicknessMetres"})) return false;
    const Value& segments = at(g, "segments");
    // A path needs at least one segment, unlike the other arrays here, where an empty one passes.
    if (!segments.is_array() || segments.empty() || !all_of_array(segments, path_segment_ok)) return false;
    return is_metric(at(g, "heightMetres"), Sign::Positive) && is_metric(at(g, "thicknessMetres"), Sign::Positive);
  }
  return false;
}

bool triangle_ok(const Value& t) {
  // Each corner is a vertex index given as a count.
  return t.is_object() && require_exact_keys(t, {"a", "b", "c"}) && is_count(at(t, "a")) && is_count(at(t, "b")) &&
         is_count(at(t, "c"));
}

bool material_override_ok(const Value& m) {
  return m.is_object() && require_exact_keys(m, {"slot", "materialReference"}) && is_non_blank_text(at(m, "slot")) &&
         is_non_blank_text(at(m, "materialReference"));
}

// Present optional members must pass `pred`.
template <class Pred>
bool optional_ok(const Value& object, std::string_view key, Pred pred) {
  const Value* m = member(object, key);
  // An absent member passes.
  return m == nullptr || pred(*m);
}

// Called only after entity_keys_ok passed, so every required member read through `at` exists.
bool entity_rules_ok(std::size_t collection, const Value& e) {
  // The case numbers are the positions of the names in COLLECTIONS.
  switch (collection) {
    case 0:  // sites
      return georeference_ok(at(e, "coordinateFrame")) && polygon_ok(at(e, "boundary"));
    case 1:  // terrainSurfaces
      return all_of_array(at(e, "vertices"), is_point3) && all_of_array(at(e, "triangles"), triangle_ok) &&
             all_of_array(at(e, "breaklines"), [](const Value& line) { return all_of_array(line, is_point2); });
    case 2:  // buildings
      return polygon_ok(at(e, "footprint"));
    case 3:  // levels
      return is_metric(at(e, "elevationMetres")) && is_metric(at(e, "clearHeightMetres"), Sign::Positive) &&
             is_metric(at(e, "slabThicknessMetres"), Sign::Positive);
    case 4:  // spaces
      return polygon_ok(at(e, "boundary")) && optional_ok(e, "occupancy", is_count) &&
             optional_ok(e, "adjacentSpaceIds", is_text_list) && optional_ok(e, "vastuTags", is_text_list) &&
             optional_ok(e, "areaSquareMetres", [](const Value& v) { return is_metric(v, Sign::Positive); }) &&
             optional_ok(e, "clearHeightMetres", [](const Value& v) { return is_metric(v, Sign::Positive); });
    case 5:  // elements
      return element_geometry_ok(at(e, "geometry")) && optional_ok(e, "semanticTags", is_text_list);
    case 6:  // assetDefinitions
      return vector_ok(at(e, "dimensionsMetres"), 3, METRIC_DECIMAL_PLACES, true) &&
             is_text_list(at(e, "semanticTags"));
    default:  // assetInstances
      return transform_ok(at(e, "transform")) && optional_ok(e, "clearanceMetres", is_point3) &&
             optional_ok(e, "materialOverrides", [](const Value& v) { return all_of_array(v, material_override_ok); });
  }
}

// Required keys first, optional keys second; any key in neither list fails the entity.
bool entity_keys_ok(std::size_t collection, const Value& e) {
  switch (collection) {
    case 0:
      return require_keys(e, {"id", "name", "timezone", "coordinateFrame", "boundary", "provenance", "extensions"}, {});
    case 1:
      return require_keys(e, {"id", "siteId", "vertices", "triangles", "breaklines", "provenance", "extensions"},
                          {"name"});
    case 2: return require_keys(e, {"id", "siteId", "name", "footprint", "provenance", "extensions"}, {});
    case 3:
      return require_keys(e,
                          {"id", "buildingId", "name", "elevationMetres", "clearHeightMetres", "slabThicknessMetres",
                           "provenance", "extensions"},
                          {});
    case 4:
      return require_keys(e, {"id", "levelId", "name", "function", "boundary", "provenance", "extensions"},
                          {"occupancy", "adjacentSpaceIds", "areaSquareMetres", "clearHeightMetres", "vastuTags"});
    case 5:
      return require_keys(e, {"id", "siteId", "type", "constructionRole", "geometry", "provenance", "extensions"},
                          {"levelId", "spaceId", "hostElementId", "semanticTags"});
    case 6:
      return require_keys(
          e,
          {"id", "name", "dimensionsMetres", "attachment", "semanticTags", "optimizationStatus", "provenance",
           "extensions"},
          {"catalogKey", "collisionShape", "sourceReference", "thumbnailReference", "licenseReference", "checksum"});
    default:
      return require_keys(
          e, {"id", "assetDefinitionId", "siteId", "transform", "provenance", "extensions"},
          {"levelId", "spaceId", "variant", "materialOverrides", "semanticFunction", "clearanceMetres"});
  }
}

std::optional<std::size_t> collection_index(std::string_view name) {
  // A linear scan over the eight names; an unknown collection gives nullopt and entity_ok fails.
  for (std::size_t i = 0; i < std::size(COLLECTIONS); ++i) {
    if (COLLECTIONS[i] == name) return i;
  }
  return std::nullopt;
}

bool entity_ok(std::string_view collection, const Value& e) {
  auto index = collection_index(collection);
  // The key check runs before any member is read through `at`.
  if (!e.is_object() || !index || !entity_keys_ok(*index, e)) return false;
  if (!is_entity_id(at(e, "id"))) return false;
  if (!provenance_ok(at(e, "provenance")) || !extensions_ok(at(e, "extensions"))) return false;
  // These text members, required or optional depending on the collection, must be non-blank
  // wherever they appear; only "id" also gets the project-id format rule.
  for (std::string_view key :
       {"name", "timezone", "siteId", "buildingId", "levelId", "spaceId", "hostElementId", "assetDefinitionId",
        "function", "type", "constructionRole", "attachment", "optimizationStatus"}) {
    if (const Value* m = member(e, key); m && !is_non_blank_text(*m)) return false;
  }
  return entity_rules_ok(*index, e);
}

bool metadata_ok(const Value& m, std::string_view owner_id, std::string_view project_id) {
  if (!m.is_object() || !require_keys(m,
                                      {"projectId", "title", "locale", "displayUnitPreference", "propertyProgram",
                                       "createdAt", "updatedAt", "provenance", "extensions"},
                                      {"ownerId", "organizationId"})) {
    return false;
  }
  const Value& project = at(m, "projectId");
  // projectId must equal the request's project id byte for byte.
  if (!project.is_string() || project.as_string() != project_id) return false;
  // A present string ownerId must equal the request's owner id.
  if (const Value* owner = member(m, "ownerId"); owner && owner->is_string() && owner->as_string() != owner_id) {
    return false;
  }
  const Value& title = at(m, "title");
  // The title needs only to be non-empty; it is neither trimmed nor checked for blanks.
  if (!title.is_string() || title.as_string().empty()) return false;
  const Value& locale = at(m, "locale");
  // Here the locale is held to a minimum length only.
  if (!locale.is_string() || locale.as_string().size() < LOCALE_TAG_MIN_BYTES) return false;
  const Value& unit = at(m, "displayUnitPreference");
  if (!unit.is_string() || !is_display_unit(unit.as_string())) return false;
  const Value& program = at(m, "propertyProgram");
  if (!program.is_string() || !is_property_program(program.as_string())) return false;
  if (!is_timestamp(at(m, "createdAt")) || !is_timestamp(at(m, "updatedAt"))) return false;
  return provenance_ok(at(m, "provenance")) && extensions_ok(at(m, "extensions"));
}

bool document_ok(const Value& d, std::string_view owner_id, std::string_view project_id) {
  // Checks run in a fixed order: exact top-level keys, schema version, collection types, metadata,
  // entities, and forbidden keys last.
  if (!d.is_object() ||
      !require_exact_keys(d, {"schemaVersion", "metadata", "sites", "terrainSurfaces", "buildings", "levels", "spaces",
                              "elements", "assetDefinitions", "assetInstances"})) {
    return false;
  }
  const Value& version = at(d, "schemaVersion");
  auto v = json::get_u64(version);
  // schemaVersion must be an integer equal to DOCUMENT_SCHEMA_VERSION.
  if (!v || *v != DOCUMENT_SCHEMA_VERSION) return false;
  // Every collection is confirmed to be an array before any entity is examined.
  for (std::string_view name : COLLECTIONS) {
    if (!at(d, name).is_array()) return false;
  }
  if (!metadata_ok(at(d, "metadata"), owner_id, project_id)) return false;
  for (std::string_view name : COLLECTIONS) {
    // `previous` resets for each collection, so ordering and uniqueness hold within a collection,
    // not across collections.
    std::optional<std::string_view> previous;
    for (const auto& entity : at(d, name).items()) {
      if (!entity_ok(name, entity)) return false;
      // entity_ok has already proved the id is a string.
      std::string_view id = at(entity, "id").as_string();
      // Strictly increasing byte order: unique ids, a proper prefix first.
      if (previous && !(*previous < id)) return false;
      previous = id;
    }
  }
  // A final walk over the whole tree refuses forbidden keys in members the predicates above never
  // look into.
  return reject_forbidden_keys(d).has_value();
}

// One provenance entry of the digest; the provenance object is referenced, never copied.
struct Entry {
  // "project:" plus the project id for metadata entries, the entity id for entity entries; the
  // digest sorts by this first.
  std::string owner;
  // For example "spaces/s1/provenance" or "spaces/s1/extensions/acme.x@2/provenance"; the digest
  // sorts by this second.
  std::string path;
  // Points into the document, which must outlive the entries.
  const Value* provenance;
};

bool collect_extension_provenance(std::vector<Entry>& entries, const std::string& owner, const std::string& base,
                                  const Value& extensions) {
  // Reads only what it needs for paths; it does not recheck the namespace rules of extensions_ok.
  if (!extensions.is_array()) return false;
  for (const auto& ext : extensions.items()) {
    if (!ext.is_object()) return false;
    const Value* ns = member(ext, "namespace");
    const Value* version = member(ext, "version");
    const Value* provenance = member(ext, "provenance");
    if (ns == nullptr || !ns->is_string() || version == nullptr || provenance == nullptr) return false;
    // With base "spaces/s1", namespace "acme.x" and version 2, the path becomes
    // "spaces/s1/extensions/acme.x@2/provenance".
    std::string path = base + "/extensions/" + std::string(ns->as_string()) + "@";
    // An unsigned reading is tried first, then a signed one, so a negative version still forms a
    // path such as "@-3"; a non-integer version fails.
    if (auto u = json::get_u64(*version)) {
      path += std::to_string(*u);
    } else if (auto i = json::get_i64(*version)) {
      path += std::to_string(*i);
    } else {
      return false;
    }
    path += "/provenance";
    entries.push_back(Entry{owner, std::move(path), provenance});
  }
  return true;
}

}  // namespace

bool require_exact_keys(const Value& object, std::initializer_list<std::string_view> keys) {
  // Equal size plus the presence of every listed key means no other key exists: an object {x, y,
  // z} fails against {"x", "y"} on size alone.
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool require_keys(const Value& object, std::initializer_list<std::string_view> required,
                  std::initializer_list<std::string_view> optional) {
  if (!object.is_object()) return false;
  // Missing required keys fail first; then every member must appear in one of the two lists.
  for (std::string_view key : required) {
    if (!object.contains(key)) return false;
  }
  for (const auto& entry : object.members()) {
    if (std::find(required.begin(), required.end(), entry.key()) == required.end() &&
        std::find(optional.begin(), optional.end(), entry.key()) == optional.end()) {
      return false;
    }
  }
  return true;
}

// Untrimmed text passes when some character is not Unicode white space: "  a " passes, "   "
// fails.
bool is_non_blank_text(const Value& value) { return value.is_string() && !is_blank(value.as_string()); }

Check validate_project_document(const Value& document, std::string_view owner_id, std::string_view project_id) {
  return result(document_ok(document, owner_id, project_id));
}
Check validate_document_entity(std::string_view collection, const Value& entity) {
  return result(entity_ok(collection, entity));
}
Check validate_provenance(const Value& value) { return result(provenance_ok(value)); }
Check validate_extensions(const Value& value) { return result(extensions_ok(value)); }
Check validate_georeference(const Value& value) { return result(georeference_ok(value)); }
Check validate_polygon(const Value& value) { return result(polygon_ok(value)); }
Check validate_element_geometry(const Value& value) { return result(element_geometry_ok(value)); }
Check validate_north_correction(const Value& value) { return result(north_correction_ok(value)); }
Check validate_transform(const Value& value) { return result(transform_ok(value)); }

std::expected<std::string, SpatialRepositoryError> document_provenance_digest(const Value& document) {
  // Checks only the structure it reads, not the full schema, and fails with VALIDATION on any
  // missing or mistyped piece.
  if (!document.is_object()) return std::unexpected(VALIDATION);
  const Value* metadata = member(document, "metadata");
  if (metadata == nullptr || !metadata->is_object()) return std::unexpected(VALIDATION);
  const Value* project = member(*metadata, "projectId");
  const Value* provenance = member(*metadata, "provenance");
  const Value* extensions = member(*metadata, "extensions");
  if (project == nullptr || !project->is_string() || provenance == nullptr || extensions == nullptr) {
    return std::unexpected(VALIDATION);
  }
  std::vector<Entry> entries;
  // The metadata entry and its extension entries share this owner.
  std::string owner = "project:" + std::string(project->as_string());
  entries.push_back(Entry{owner, "metadata/provenance", provenance});
  if (!collect_extension_provenance(entries, owner, "metadata", *extensions)) return std::unexpected(VALIDATION);
  for (std::string_view name : COLLECTIONS) {
    const Value* collection = member(document, name);
    if (collection == nullptr || !collection->is_array()) return std::unexpected(VALIDATION);
    for (const auto& entity : collection->items()) {
      if (!entity.is_object()) return std::unexpected(VALIDATION);
      const Value* id = member(entity, "id");
      const Value* p = member(entity, "provenance");
      const Value* x = member(entity, "extensions");
      if (id == nullptr || !id->is_string() || p == nullptr || x == nullptr) return std::unexpected(VALIDATION);
      std::string entity_id(id->as_string());
      std::string base = std::string(name) + "/" + entity_id;
      // Entity entries are owned by the bare entity id; the collection name appears only in the
      // path.
      entries.push_back(Entry{entity_id, base + "/provenance", p});
      if (!collect_extension_provenance(entries, entity_id, base, *x)) return std::unexpected(VALIDATION);
    }
  }
  // Byte order on owner, then path, so the digest does not depend on collection or array order;
  // for instance owner "b1" sorts before "project:p". The stable sort keeps gathering order only
  // for equal pairs.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.owner != b.owner) return a.owner < b.owner;
    return a.path < b.path;
  });

  // The canonical form of the array of {owner, path, provenance} objects (those three keys are
  // already in canonical order), hashed as it is written so no provenance object is copied.
  crypto::Sha256 hash;
  // Collects written text and is flushed into the hash in batches.
  std::string buffer;
  buffer.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // A forbidden key inside any provenance fails the whole digest.
    if (!reject_forbidden_keys(*e.provenance)) return std::unexpected(VALIDATION);
    if (i) buffer.push_back(',');
    // Each item is written as {"owner":…,"path":…,"provenance":<canonical JSON>}, with provenance
    // written in place from the document.
    bool written =
        json::ObjectWriter(buffer)
            .text("owner", e.owner)
            .text("path", e.path)
            .nested("provenance",
                    [&e](std::string& out) { return json::write_canonical_json(*e.provenance, out).has_value(); })
            .finish();
    if (!written) return std::unexpected(VALIDATION);
    // Flushing once 64 KiB are buffered caps memory; SHA-256 over the concatenation is the same
    // however it is split.
    if (buffer.size() >= 64 * 1024) {
      hash.update(buffer);
      buffer.clear();
    }
  }
  // At least the metadata entry always precedes the closing bracket, so the array is never empty.
  buffer.push_back(']');
  hash.update(buffer);
  return crypto::to_hex(hash.finish());
}

}  // namespace vl::spatial
