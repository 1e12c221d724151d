/*
 * Builds the expected inputs and outputs of a legacy floor-plan import for tests: the source
 * inventory, the begin, backup and project inputs, the converted spatial document, the migration
 * report and the sealed revision append input. ImportFixture holds a legacy plan, its conversion
 * warnings, per-key attachment codes and an InventoryFixture. Every mutator that changes the
 * inventory drops the cached inventory document, so the next inventory() call rebuilds it along
 * with every checksum read from it. document() converts the plan into schema version 2, with
 * coordinates multiplied by the plan's scale and collections sorted by id. report() joins the
 * inventory entries with catalogue rows, and revision() wraps both, copies the snapshot into its
 * one command and seals it.
 */
#include "vl/test/migration/import.hpp"

#include "vl/test/spatial/revision.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vl::migration::testing {

namespace {

// Reports a fixture fault on stderr and aborts; used only where a failure means the fixture's own
// fixed data is wrong, so there is no error path to return.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "import fixture: %s\n", what);
  std::abort();
}

// Reads a fixed JSON text, aborting if it does not read.
json::Document parse(std::string_view text) {
  auto value = json::read_json(text);
  if (!value) broken("a fixed text does not read");
  return std::move(*value);
}

// Writes a value as JSON text; plan() uses it to turn the plan into the bytes stored under the
// floor-plan key.
std::string compact(const json::Value& value) {
  auto text = json::encode_json_value(value);
  if (!text) broken("a value does not write");
  return std::move(*text);
}

// The older version's property types and the programs the adapter maps them to.
std::string program_of(std::string_view property_type) {
  // The transparent comparator std::less<> lets find take the string_view directly, without
  // building a temporary string.
  static const std::map<std::string, std::string, std::less<>> PROGRAMS{
      {"home", "residential"}, {"shop", "retail"},     {"land", "plot"},          {"farm", "farm"},
      {"office", "office"},    {"factory", "factory"}, {"apartment", "apartment"}};
  auto found = PROGRAMS.find(property_type);
  // A plan the adapter refuses still builds: the tests that use one expect the refusal.
  return found == PROGRAMS.end() ? std::string("residential") : found->second;
}

// A number of the document: an integer where the value is one, else the double.
void number(json::Builder& b, double value) {
  // Integral values below 1e15 in magnitude are written as integers, so scale 2 times 5 writes 10
  // while 0.9 times 2 stays 1.8. The bound keeps the cast exact and within int64. NaN fails the
  // equality test and infinity fails the bound, so both go to floating.
  if (std::trunc(value) == value && std::abs(value) < 1e15) {
    b.signed_integer(static_cast<std::int64_t>(value));
  } else {
    b.floating(value);
  }
}

// Reads x and y of a legacy point and writes both multiplied by scale; (10, 8) at scale 2 becomes
// (20, 16).
void point2(json::Builder& b, const json::Value& point, double scale) {
  b.begin_object().key("x");
  number(b, point["x"].number() * scale);
  b.key("y");
  number(b, point["y"].number() * scale);
  b.end_object();
}

void point3(json::Builder& b, double x, double y, double z) {
  b.begin_object().key("x");
  number(b, x);
  b.key("y");
  number(b, y);
  b.key("z");
  number(b, z);
  b.end_object();
}

// Every legacy point list becomes an outer ring in the given order with an empty holes array; no
// closing point is added.
void polygon(json::Builder& b, const json::Value& points, double scale) {
  b.begin_object().key("outerRing").begin_array();
  for (const json::Value& p : points.items()) point2(b, p, scale);
  b.end_array().key("holes").begin_array().end_array().end_object();
}

// The common tail of every converted entity: the migration's provenance and no extensions.
void tail(json::Builder& b, const json::Value& provenance) {
  // Must run while the entity object is still open, just before its end_object.
  b.key("provenance").value(provenance).key("extensions").begin_array().end_array();
}

// std::unique only drops adjacent repeats, so the sort must come first; the result is ordered with
// each code once.
std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// Entities of one collection, sorted by id as the document requires.
json::Document sorted_by_id(std::vector<json::Document> entities) {
  // std::sort is not stable, so entities that share an id may come out in either order.
  std::sort(entities.begin(), entities.end(),
            [](const json::Document& a, const json::Document& b) { return a["id"].as_string() < b["id"].as_string(); });
  json::Builder b;
  b.begin_array();
  for (const json::Document& e : entities) b.value(e);
  b.end_array();
  return b.finish();
}

}  // namespace

// Fixed legacy plan at scale 2 with two rooms, two walls, one door, one window, one passage and
// one furniture item; floor_plan_warnings lists the codes this exact content yields.
json::Document floor_plan() {
  return parse(R"({
    "id": "plan-1", "version": 1, "units": "m", "scale": 2, "northHeading": -12.5, "northConfidence": "med",
    "propertyType": "home",
    "outline": [{"x": 0, "y": 0}, {"x": 10, "y": 0}, {"x": 10, "y": 8}, {"x": 0, "y": 8}],
    "rooms": [
      {"id": "r1", "name": "Kitchen", "polygon": [{"x": 0, "y": 0}, {"x": 4, "y": 0}, {"x": 4, "y": 3}]},
      {"id": "r2", "name": "Hall", "label": "Main hall", "polygon": [{"x": 4, "y": 0}, {"x": 10, "y": 0}, {"x": 10, "y": 8}]}
    ],
    "walls": [
      {"id": "w1", "from": {"x": 0, "y": 0}, "to": {"x": 10, "y": 0}, "loadBearing": true},
      {"id": "w2", "from": {"x": 10, "y": 0}, "to": {"x": 10, "y": 8}}
    ],
    "openings": [
      {"id": "o1", "kind": "door", "center": {"x": 5, "y": 0}, "width": 0.9, "isMain": true},
      {"id": "o2", "kind": "window", "center": {"x": 5, "y": 4}},
      {"id": "o3", "kind": "passage", "center": {"x": 4, "y": 1.5}}
    ],
    "source": "manual", "capturedAt": "2024-03-01T10:00:00Z",
    "furniture": [{"id": "f1", "category": "bed", "center": {"x": 2, "y": 2}, "w": 1.6, "d": 2, "rotation": -90}]
  })");
}

// Generates an office plan of the given number of rooms for size tests. When walls_and_doors is
// false, the walls and openings arrays stay empty and rooms carry no label.
json::Document office_plan(std::size_t rooms, std::string_view id, bool walls_and_doors) {
  json::Builder b;
  const auto point = [&b](double x, double y) {
    b.begin_object().key("x").floating(x).key("y").floating(y).end_object();
  };
  b.begin_object();
  b.key("id").string(id).key("version").unsigned_integer(1).key("units").string("m");
  b.key("scale").floating(1.25).key("northHeading").floating(-7.5).key("northConfidence").string("high");
  b.key("propertyType").string("office").key("source").string("manual");
  b.key("capturedAt").string("2024-05-01T09:30:00.125Z");
  b.key("outline").begin_array();
  point(0.5, 0.5);
  point(400.5, 0.5);
  point(400.5, 300.5);
  point(0.5, 300.5);
  b.end_array();
  b.key("rooms").begin_array();
  for (std::size_t i = 0; i < rooms; ++i) {
    // Rooms fill rows of 100 at a 4 by 3 pitch; room 205 starts at x = 0.25 + 5 * 4 = 20.25 and y
    // = 0.25 + 2 * 3 = 6.25.
    const double x = 0.25 + static_cast<double>(i % 100) * 4;
    const double y = 0.25 + static_cast<double>(i / 100) * 3;
    b.begin_object().key("id").string("room-" + std::to_string(i)).key("name").string("Workstations");
    if (walls_and_doors) b.key("label").string("Employee workstations (general)");
    b.key("polygon").begin_array();
    point(x, y);
    point(x + 3.5, y);
    point(x + 3.5, y + 2.5);
    point(x, y + 2.5);
    b.end_array().end_object();
  }
  b.end_array();
  b.key("walls").begin_array();
  // Two walls per room, spanning the outline's full height. Their x repeats every 200 walls, so
  // wall 201 sits at 0.5 + 1 * 2 = 2.5, like wall 1. Walls with an index divisible by 7 are load
  // bearing.
  for (std::size_t i = 0; walls_and_doors && i < rooms * 2; ++i) {
    const double x = 0.5 + static_cast<double>(i % 200) * 2;
    b.begin_object().key("id").string("wall-" + std::to_string(i)).key("loadBearing").boolean(i % 7 == 0);
    b.key("from");
    point(x, 0.5);
    b.key("to");
    point(x, 300.5);
    b.end_object();
  }
  b.end_array();
  b.key("openings").begin_array();
  // One opening per room, centred 1.25 to the right of the room's x on its lower edge. Indexes 0,
  // 3, 6 and so on are windows, and only index 0 is main.
  for (std::size_t i = 0; walls_and_doors && i < rooms; ++i) {
    b.begin_object().key("id").string("door-" + std::to_string(i)).key("kind").string(i % 3 == 0 ? "window" : "door");
    b.key("width").floating(0.85).key("isMain").boolean(i == 0).key("center");
    point(1.5 + static_cast<double>(i % 100) * 4, 0.25 + static_cast<double>(i / 100) * 3);
    b.end_object();
  }
  b.end_array();
  b.end_object();
  return b.finish();
}

// Codes are listed in sorted order; report() sorts and deduplicates the merged list anyway.
std::vector<std::string> floor_plan_warnings() {
  // Walls and furniture are present; the window at (10, 8) after scaling lies on no wall; o3 is a
  // passage. The door lies on w1.
  return {"DEFAULT_CLEAR_HEIGHT_ESTIMATED",   "DEFAULT_OBJECT_HEIGHT_ESTIMATED",
          "DEFAULT_SLAB_THICKNESS_ESTIMATED", "DEFAULT_WALL_THICKNESS_ESTIMATED",
          "OPENING_HOST_UNRESOLVED",          "OPENING_PRESERVED_AS_ANNOTATION",
          "PASSAGE_PRESERVED_AS_ANNOTATION",  "SITE_BOUNDARY_DERIVED_FROM_BUILDING",
          "WORLD_PLACEMENT_UNPLACED"};
}

// Provenance attached to the metadata, to its extension and to every converted entity; the
// artifact points at the backup and at the floor-plan source checksum.
json::Document legacy_provenance(std::string_view backup_id, std::string_view source_checksum,
                                 std::string_view recorded_at) {
  return json::object({{"sourceType", "import"},
                       {"provider", ADAPTER},
                       {"recordedAt", recorded_at},
                       {"evidenceClass", "DECLARED"},
                       {"confidence", 1},
                       {"warnings", json::array()},
                       {"humanReview", "UNCONFIRMED"},
                       {"artifact", json::object({{"reference", backup_id}, {"checksum", source_checksum}})}});
}

// Two attachment keys get skip codes by default, so report() marks them SKIPPED_AMBIGUOUS whenever
// they are present; a test can clear one by passing nullopt.
ImportFixture::ImportFixture() {
  attachment_code("vl-vastu-dosha-placements", "PLACEMENTS_NOT_VALID_FOR_FLOORPLAN_PROPERTY");
  attachment_code("vl-vastu-remedy-checklist", "CHECKLIST_REQUIRES_ANALYSIS_BINDING");
  plan(floor_plan(), floor_plan_warnings());
}

// Stores the plan as compact JSON under the floor-plan key and keeps the parsed form for
// document(), project() and captured_at().
ImportFixture& ImportFixture::plan(json::Document plan, std::vector<std::string> conversion_warnings) {
  m_inventory.stored("vl-vastu-floorplan", compact(plan));
  // The inventory checksum depends on the stored bytes; without this reset, later checksums would
  // describe the previous plan.
  m_inventory_document.reset();
  m_plan = std::move(plan);
  m_conversion_warnings = std::move(conversion_warnings);
  return *this;
}

ImportFixture& ImportFixture::stored(std::string_view key, std::string_view utf8_text, Claim claim) {
  m_inventory.stored(key, utf8_text, std::move(claim));
  m_inventory_document.reset();
  return *this;
}

ImportFixture& ImportFixture::capture(std::string_view data_url, Claim claim) {
  // A fixed savedAt keeps the capture record, and with it every checksum, the same on each run.
  m_inventory.capture(data_url, 1700000000000, std::move(claim));
  m_inventory_document.reset();
  return *this;
}

ImportFixture& ImportFixture::missing(std::string_view key) {
  m_inventory.missing(key);
  m_inventory_document.reset();
  return *this;
}

// insert_or_assign lets a later call replace an earlier one. A nullopt code keeps the key but
// makes report() treat the attachment as imported. No inventory reset is needed, because codes
// affect only the report.
ImportFixture& ImportFixture::attachment_code(std::string_view key, std::optional<std::string> code) {
  m_attachment_codes.insert_or_assign(std::string(key), std::move(code));
  return *this;
}

// This one timestamp feeds the project's createdAt, the document's created and updated times, the
// provenance recordedAt and the revision's created_at.
std::string ImportFixture::captured_at() const { return std::string(m_plan["capturedAt"].as_string()); }

// Builds the inventory document on first use and caches it until a mutator resets it; the const
// method can fill the cache only because the member is mutable. Each call returns a copy.
json::Document ImportFixture::inventory() const {
  if (!m_inventory_document) m_inventory_document = m_inventory.document();
  return *m_inventory_document;
}

std::string ImportFixture::inventory_checksum() const {
  return std::string(inventory()["inventoryChecksum"].as_string());
}

std::string ImportFixture::floor_plan_checksum() const {
  // Index 0 is the floor-plan source, because the inventory writes entries in catalogue order and
  // the floor plan is the first catalogue row.
  return std::string(inventory()["sources"][0]["sourceChecksum"].as_string());
}

json::Document ImportFixture::begin_input(std::string_view created_at) const {
  const json::Document doc = inventory();
  std::int64_t present = 0;
  // Only PRESENT sources count; missing rows still appear in the inventory but not in sourceCount.
  for (const json::Value& source : doc["sources"].items()) present += source["readStatus"] == "PRESENT" ? 1 : 0;
  return json::object({{"runId", run_id},
                       {"ownerId", owner},
                       {"inventoryChecksum", doc["inventoryChecksum"]},
                       {"sourceCount", present},
                       {"createdAt", created_at}});
}

// The backup embeds the whole inventory as its snapshot, next to the digest of that exact
// document.
json::Document ImportFixture::backup_input(std::string_view created_at) const {
  const json::Document doc = inventory();
  return json::object({{"backupId", backup_id},
                       {"ownerId", owner},
                       {"runId", run_id},
                       {"inventoryChecksum", doc["inventoryChecksum"]},
                       {"snapshotChecksum", snapshot_checksum(doc)},
                       {"snapshot", doc},
                       {"createdAt", created_at}});
}

json::Document ImportFixture::project() const {
  json::Document p = json::object({{"projectId", project_id},
                                   {"ownerId", owner},
                                   {"title", title},
                                   {"propertyProgram", program_of(m_plan["propertyType"].as_string())},
                                   {"locale", locale},
                                   {"displayUnit", "metre"},
                                   {"createdAt", captured_at()}});
  // organizationId is written only when one is set; document() follows the same rule for its
  // metadata.
  if (organization_id) p.set("/organizationId", *organization_id);
  return p;
}

json::Document ImportFixture::project_create_input(std::string_view updated_at) const {
  return json::object({{"ownerId", owner},
                       {"runId", run_id},
                       {"inventoryChecksum", inventory_checksum()},
                       {"project", project()},
                       {"updatedAt", updated_at}});
}

json::Document ImportFixture::access() const {
  return json::object(
      {{"ownerId", owner}, {"runId", run_id}, {"inventoryChecksum", inventory_checksum()}, {"projectId", project_id}});
}

// Converts the legacy plan into the schema-2 document with one site, building and level. Every x
// and y is multiplied by the plan scale, while heights, thicknesses and rotations are not.
json::Document ImportFixture::document() const {
  const json::Value& plan = m_plan;
  const double scale = plan["scale"].number();
  const std::string captured = captured_at();
  const json::Document provenance = legacy_provenance(backup_id, floor_plan_checksum(), captured);
  // Every entity id is derived from the plan id, for example plan-1:site, plan-1:level:0 and
  // plan-1:space:r1.
  const std::string prefix(plan["id"].as_string());
  const std::string site = prefix + ":site";
  const std::string building = prefix + ":building";
  const std::string level = prefix + ":level:0";

  json::Builder b;
  b.begin_object();
  b.key("schemaVersion").unsigned_integer(2);

  b.key("metadata").begin_object();
  b.key("projectId").string(project_id).key("ownerId").string(owner);
  if (organization_id) b.key("organizationId").string(*organization_id);
  b.key("title").string(title).key("locale").string(locale).key("displayUnitPreference").string("metre");
  b.key("propertyProgram").string(program_of(plan["propertyType"].as_string()));
  b.key("createdAt").string(captured).key("updatedAt").string(captured);
  b.key("provenance").value(provenance);
  // The extension keeps the legacy fields as stored, including the unscaled scale and north
  // heading, so they can be recovered from the converted document.
  b.key("extensions").begin_array().begin_object();
  b.key("namespace").string(EXTENSION_NAMESPACE).key("version").unsigned_integer(1);
  b.key("value").begin_object();
  b.key("entityKind").string("floorPlan").key("floorPlanId").value(plan["id"]);
  for (std::string_view key : {"propertyType", "scale", "source", "capturedAt", "northHeading", "northConfidence"}) {
    b.key(key).value(plan[key]);
  }
  b.key("worldPlacement").string("UNPLACED").key("siteBoundary").string("DERIVED_FROM_BUILDING");
  b.end_object();
  b.key("provenance").value(provenance);
  b.end_object().end_array();
  b.end_object();

  b.key("sites").begin_array().begin_object();
  b.key("id").string(site).key("name").string("Legacy site").key("timezone").string("UTC");
  // The coordinate frame is fixed text read on each call; the plan's north heading survives only
  // in the extension above, not in bearingDegrees.
  b.key("coordinateFrame").value(parse(R"({"internalUnit":"metre","sourceCrs":"LOCAL",
      "origin":{"latitude":0,"longitude":0},"axisConvention":"ENU",
      "localTransform":{"translationMetres":{"x":0,"y":0,"z":0},"rotationDegrees":{"x":0,"y":0,"z":0},
        "scale":{"x":1,"y":1,"z":1}},
      "north":{"reference":"unplaced","source":"legacy","bearingDegrees":0,"capturedAt":"2024-03-01T10:00:00Z",
        "confidence":0,"corrections":[]}})"));
  b.key("boundary");
  // The site boundary and the building footprint below are both the plan outline, which is why the
  // warnings include SITE_BOUNDARY_DERIVED_FROM_BUILDING.
  polygon(b, plan["outline"], scale);
  tail(b, provenance);
  b.end_object().end_array();

  b.key("terrainSurfaces").begin_array().end_array();

  b.key("buildings").begin_array().begin_object();
  b.key("id").string(building).key("siteId").string(site).key("name").string("Legacy building");
  b.key("footprint");
  polygon(b, plan["outline"], scale);
  tail(b, provenance);
  b.end_object().end_array();

  b.key("levels").begin_array().begin_object();
  b.key("id").string(level).key("buildingId").string(building).key("name").string("Ground floor");
  // Fixed defaults that match the DEFAULT_*_ESTIMATED warnings, since the legacy plan holds no
  // heights.
  b.key("elevationMetres").unsigned_integer(0).key("clearHeightMetres").floating(2.7);
  b.key("slabThicknessMetres").floating(0.2);
  tail(b, provenance);
  b.end_object().end_array();

  std::vector<json::Document> spaces;
  // Only the room name is carried; a label such as Main hall on r2 is dropped.
  for (const json::Value& room : plan["rooms"].items()) {
    json::Builder s;
    s.begin_object().key("id").string(prefix + ":space:" + std::string(room["id"].as_string()));
    s.key("levelId").string(level).key("name").value(room["name"]).key("function").string("room");
    s.key("boundary");
    polygon(s, room["polygon"], scale);
    tail(s, provenance);
    s.end_object();
    spaces.push_back(s.finish());
  }
  b.key("spaces").value(sorted_by_id(std::move(spaces)));

  std::vector<json::Document> elements;
  for (const json::Value& wall : plan["walls"].items()) {
    json::Builder e;
    e.begin_object().key("id").string(prefix + ":wall:" + std::string(wall["id"].as_string()));
    // loadBearing is not read: every wall gets the partition role and the same 2.7 height and 0.1
    // thickness.
    e.key("siteId").string(site).key("type").string("wall").key("constructionRole").string("partition");
    e.key("levelId").string(level);
    e.key("geometry").begin_object().key("kind").string("linear").key("start");
    point3(e, wall["from"]["x"].number() * scale, wall["from"]["y"].number() * scale, 0);
    e.key("end");
    point3(e, wall["to"]["x"].number() * scale, wall["to"]["y"].number() * scale, 0);
    e.key("heightMetres").floating(2.7).key("thicknessMetres").floating(0.1).end_object();
    tail(e, provenance);
    e.end_object();
    elements.push_back(e.finish());
  }
  // Openings share the elements list with walls. Because :opening: sorts before :wall:, all
  // openings precede all walls after sorting. The kind, passage included, becomes the type; width
  // and isMain are not carried.
  for (const json::Value& opening : plan["openings"].items()) {
    json::Builder e;
    e.begin_object().key("id").string(prefix + ":opening:" + std::string(opening["id"].as_string()));
    e.key("siteId").string(site).key("type").value(opening["kind"]).key("constructionRole").string("opening");
    e.key("levelId").string(level);
    e.key("geometry").begin_object().key("kind").string("point").key("position");
    point3(e, opening["center"]["x"].number() * scale, opening["center"]["y"].number() * scale, 0);
    e.end_object();
    tail(e, provenance);
    e.end_object();
    elements.push_back(e.finish());
  }
  b.key("elements").value(sorted_by_id(std::move(elements)));

  std::vector<json::Document> definitions;
  std::vector<json::Document> instances;
  // Each furniture item yields a definition and an instance that share its id suffix. For f1 at
  // scale 2, the 1.6 by 2 footprint becomes 3.2 by 4 with a fixed 0.75 height, the centre (2, 2)
  // becomes (4, 4), and the -90 rotation about z is kept unscaled.
  for (const json::Value& item : plan["furniture"].items()) {
    const std::string id(item["id"].as_string());
    json::Builder d;
    d.begin_object().key("id").string(prefix + ":asset-definition:" + id).key("name").value(item["category"]);
    d.key("dimensionsMetres");
    point3(d, item["w"].number() * scale, item["d"].number() * scale, 0.75);
    d.key("attachment").string("floor").key("semanticTags").begin_array().end_array();
    d.key("optimizationStatus").string("none");
    tail(d, provenance);
    d.end_object();
    definitions.push_back(d.finish());

    json::Builder i;
    i.begin_object().key("id").string(prefix + ":asset-instance:" + id);
    i.key("assetDefinitionId").string(prefix + ":asset-definition:" + id).key("siteId").string(site);
    i.key("levelId").string(level).key("transform").begin_object().key("translationMetres");
    point3(i, item["center"]["x"].number() * scale, item["center"]["y"].number() * scale, 0);
    i.key("rotationDegrees");
    point3(i, 0, 0, item["rotation"].number());
    i.key("scale");
    point3(i, 1, 1, 1);
    i.end_object();
    tail(i, provenance);
    i.end_object();
    instances.push_back(i.finish());
  }
  b.key("assetDefinitions").value(sorted_by_id(std::move(definitions)));
  b.key("assetInstances").value(sorted_by_id(std::move(instances)));
  b.end_object();
  return b.finish();
}

// Reports one entry per PRESENT source, in inventory order, each with its disposition, destination
// and sorted warnings.
json::Document ImportFixture::report() const {
  const json::Document doc = inventory();
  json::Builder sources;
  sources.begin_array();
  for (std::size_t i = 0; i < doc["sources"].size(); ++i) {
    const json::Value& entry = doc["sources"][i];
    if (!(entry["readStatus"] == "PRESENT")) continue;
    const std::string key(entry["sourceKey"].as_string());
    // position_of aborts on a key outside the catalogue, so every reported key has a row.
    const CatalogueRow& row = CATALOGUE[position_of(key)];
    std::vector<std::string> warnings;
    for (const json::Value& w : entry["warnings"].items()) warnings.emplace_back(w.as_string());
    std::string disposition = "IMPORTED";
    json::Document destination = json::object({{"recoveryReference", backup_id}});
    // The branches are tested in this order. The floor plan is always IMPORTED with the revision
    // id, even when claimed malformed, and a malformed attachment becomes RECOVERY_ONLY before any
    // attachment code is considered.
    if (key == "vl-vastu-floorplan") {
      warnings.insert(warnings.end(), m_conversion_warnings.begin(), m_conversion_warnings.end());
      destination.set("/revisionId", revision_id);
    } else if (entry["parsedStatus"] == "MALFORMED") {
      warnings.emplace_back("RAW_BYTES_RETAINED_IN_ENCRYPTED_BACKUP");
      disposition = "RECOVERY_ONLY";
    } else if (auto code = m_attachment_codes.find(key);
               row.role == "ATTACHMENT" && code != m_attachment_codes.end() && code->second) {
      warnings.push_back(*code->second);
      disposition = "SKIPPED_AMBIGUOUS";
    } else {
      // Imported non-plan sources name an artifact after the key, such as artifact-vl-vastu-plan;
      // skipped and recovery-only sources keep just the recovery reference.
      destination.set("/artifactId", "artifact-" + key);
    }
    json::Builder list;
    list.begin_array();
    for (const std::string& w : sorted_unique(std::move(warnings))) list.string(w);
    list.end_array();
    sources.value(json::object({{"sourceKey", key},
                                {"sourceChecksum", entry["sourceChecksum"]},
                                {"parsedStatus", entry["parsedStatus"]},
                                {"role", row.role},
                                {"disposition", disposition},
                                {"destination", destination},
                                {"warnings", list.finish()}}));
  }
  sources.end_array();
  return json::object({{"migrationVersion", 1},
                       {"inventoryChecksum", doc["inventoryChecksum"]},
                       {"backupId", backup_id},
                       {"projectId", project_id},
                       {"sources", sources.finish()}});
}

// Assembles the append input: the revision envelope with the converted document, one
// snapshot.initialize command, engine provenance and the report. seal_import runs only after every
// field is filled.
spatial::SpatialRevisionAppendInput ImportFixture::revision() const {
  spatial::SpatialRevisionAppendInput in;
  spatial::SpatialRevisionEnvelope& r = in.revision;
  r.revision_id = revision_id;
  r.project_id = project_id;
  r.revision_number = 1;
  r.schema_version = 2;
  r.snapshot = document();
  r.verification_state = "DRAFT";
  r.author = spatial::SpatialActor{"migration", std::string(MIGRATION_ID)};
  r.reason = std::string(IMPORT_REASON);
  r.created_at = captured_at();

  spatial::SpatialCommand c;
  c.command_id = command_id;
  // Hashing the run id with the inventory checksum gives the same key for a repeated run over the
  // same inventory, and a new key once any source changes.
  c.idempotency_key = "legacy-vastu-initialize-" + sha256_hex(run_id + "/" + inventory_checksum());
  c.project_id = project_id;
  c.device_id = std::string(MIGRATION_ID);
  c.actor = r.author;
  c.type = "snapshot.initialize";
  c.schema_version = 1;
  in.commands.push_back(std::move(c));
  // Must follow the push_back, because it aborts when there is no command.
  copy_snapshot_into_command(in);

  in.engine_provenance =
      json::object({{"migrationVersion", 1}, {"adapter", ADAPTER}, {"inventoryChecksum", inventory_checksum()}});
  in.migration_report = report();
  seal_import(in);
  return in;
}

json::Document ImportFixture::append_args(const spatial::SpatialRevisionAppendInput& input) const {
  return json::object({{"access", access()}, {"input", spatial::testing::revision_input_json(input)}});
}

// Only the first command receives the snapshot, wrapped as its payload's snapshot member.
void copy_snapshot_into_command(spatial::SpatialRevisionAppendInput& input) {
  if (input.commands.empty()) broken("an import revision without its command");
  input.commands.front().payload = json::object({{"snapshot", input.revision.snapshot}});
}

void seal_import(spatial::SpatialRevisionAppendInput& input) { spatial::testing::seal(input); }

}  // namespace vl::migration::testing
