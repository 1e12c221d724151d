/*
 * Test data for spatial project documents. valid_document builds one fixed document that fills
 * every entity list, by splicing shared provenance, transform and polygon fragments into a JSON
 * template. grown_document pads that document toward a byte limit with renumbered copies of one
 * space and one element. provenance_digest_by_definition computes the provenance digest straight
 * from a document: it gathers every provenance with an owner and a path, sorts them, and hashes
 * them canonically.
 */
#include "vl/test/spatial/document.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/spatial/canonical.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vl::spatial::testing {

// The three fragments are static so that every call splices the same text, and the parsed document
// comes out identical each time.
json::Document valid_document() {
  static constexpr std::string_view PROVENANCE = R"({"sourceType":"manual","provider":"page",
    "recordedAt":"2026-01-02T03:04:05Z","evidenceClass":"DECLARED","confidence":0.5,"warnings":[],
    "humanReview":"UNCONFIRMED"})";
  static constexpr std::string_view TRANSFORM = R"({"translationMetres":{"x":0,"y":0,"z":0},
    "rotationDegrees":{"x":0,"y":0,"z":90.123456789},"scale":{"x":1,"y":1,"z":1}})";
  static constexpr std::string_view POLYGON = R"({"outerRing":[{"x":0,"y":0},{"x":10.5,"y":0},{"x":10.5,"y":8.25}],
    "holes":[[{"x":1,"y":1},{"x":2,"y":1},{"x":2,"y":2}]]})";
  // PROV, TRANSFORM and POLYGON are bare placeholders, so the template is not valid JSON until
  // they are replaced. They are upper case, and find is case-sensitive, so the lower-case
  // "provenance" keys and "provider" values stay untouched.
  std::string text = R"({
  "schemaVersion": 2,
  "metadata": {
    "projectId": "proj-1", "ownerId": "owner-1", "organizationId": null, "title": "Home", "locale": "en-GB",
    "displayUnitPreference": "metre", "propertyProgram": "residential",
    "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-02T00:00:00.5+05:30",
    "provenance": {"sourceType":"survey","provider":"Survey Co","recordedAt":"2026-01-01T00:00:00Z",
      "evidenceClass":"SURVEYED","confidence":1,"warnings":["approximate north"],"humanReview":"CONFIRMED",
      "sourceDate":"2025-12-31T00:00:00Z","artifact":{"reference":"scan-1","checksum":"abc"},
      "license":{"reference":"CC-BY","attribution":"Survey Co"},"modelVersion":{"any":[1,2]},
      "algorithmVersion":"1.2","accuracy":{"basis":"ESTIMATED","horizontalMetres":0.05,"verticalMetres":0}},
    "extensions": [{"namespace":"com.example.plan","version":1,"value":{"layers":[1,2.5,"x"]},
      "provenance":PROV,"checksum":null},
      {"namespace":"org.vastu.grid","version":3,"value":null,"provenance":PROV}]
  },
  "sites": [{"id":"site-1","name":"Main site","timezone":"Asia/Kolkata",
    "coordinateFrame":{"internalUnit":"metre","sourceCrs":"EPSG:4326",
      "origin":{"latitude":12.9716,"longitude":77.5946,"elevationMetres":920.5},"axisConvention":"ENU",
      "localTransform":TRANSFORM,
      "north":{"reference":"true","source":"compass","bearingDegrees":0,"capturedAt":"2026-01-01T00:00:00Z",
        "confidence":0.9,"corrections":[{"appliedAt":"2026-01-01T00:00:00Z","correctionDegrees":-1.25,
        "reason":"declination"}],"declinationDegrees":-1.2},
      "verticalDatum":"EGM96"},
    "boundary":POLYGON,"provenance":PROV,"extensions":[]}],
  "terrainSurfaces": [{"id":"terrain-1","siteId":"site-1","name":"Ground",
    "vertices":[{"x":0,"y":0,"z":0},{"x":1,"y":0,"z":0.1},{"x":0,"y":1,"z":0.2}],
    "triangles":[{"a":0,"b":1,"c":2}],"breaklines":[[{"x":0,"y":0},{"x":1,"y":1}]],
    "provenance":PROV,"extensions":[]}],
  "buildings": [{"id":"bldg-1","siteId":"site-1","name":"House","footprint":POLYGON,"provenance":PROV,
    "extensions":[{"namespace":"com.example.bim","version":2,"value":{"ifc":"IfcBuilding"},"provenance":PROV}]}],
  "levels": [{"id":"level-1","buildingId":"bldg-1","name":"Ground floor","elevationMetres":0,
    "clearHeightMetres":3,"slabThicknessMetres":0.2,"provenance":PROV,"extensions":[]}],
  "spaces": [
    {"id":"space-1","levelId":"level-1","name":"Kitchen","function":"kitchen","boundary":POLYGON,
     "occupancy":2,"adjacentSpaceIds":["space-2"],"areaSquareMetres":12.5,"clearHeightMetres":2.9,
     "vastuTags":["south-east"],"provenance":PROV,"extensions":[]},
    {"id":"space-2","levelId":"level-1","name":"Hall","function":"living","boundary":POLYGON,
     "provenance":PROV,"extensions":[]}],
  "elements": [
    {"id":"el-1","siteId":"site-1","type":"wall","constructionRole":"exterior","levelId":"level-1",
     "semanticTags":["load-bearing"],
     "geometry":{"kind":"linear","start":{"x":0,"y":0,"z":0},"end":{"x":5,"y":0,"z":0},"heightMetres":3,
       "thicknessMetres":0.23},"provenance":PROV,"extensions":[]},
    {"id":"el-2","siteId":"site-1","type":"wall","constructionRole":"interior","spaceId":"space-1",
     "geometry":{"kind":"path","segments":[{"kind":"line","start":{"x":0,"y":0,"z":0},"end":{"x":1,"y":0,"z":0}},
       {"kind":"arc","center":{"x":1,"y":1,"z":0},"radiusMetres":1,"startAngleDegrees":-90,
        "endAngleDegrees":0.123456789,"clockwise":false}],"heightMetres":2.5,"thicknessMetres":0.1},
     "provenance":PROV,"extensions":[]},
    {"id":"el-3","siteId":"site-1","type":"door","constructionRole":"opening","hostElementId":"el-1",
     "geometry":{"kind":"point","position":{"x":2,"y":0,"z":0}},"provenance":PROV,"extensions":[]},
    {"id":"el-4","siteId":"site-1","type":"slab","constructionRole":"floor",
     "geometry":{"kind":"surface","boundary":POLYGON,"elevationMetres":-0.2,"thicknessMetres":0.2},
     "provenance":PROV,"extensions":[]}],
  "assetDefinitions": [{"id":"asset-def-1","name":"Sofa","dimensionsMetres":{"x":2,"y":0.9,"z":0.8},
    "attachment":"floor","semanticTags":[],"optimizationStatus":"none","catalogKey":{"sku":1},
    "checksum":null,"provenance":PROV,"extensions":[]}],
  "assetInstances": [{"id":"asset-1","assetDefinitionId":"asset-def-1","siteId":"site-1","transform":TRANSFORM,
    "levelId":"level-1","spaceId":"space-1","variant":{"color":"red"},
    "materialOverrides":[{"slot":"fabric","materialReference":"mat-1"}],"semanticFunction":null,
    "clearanceMetres":{"x":0.5,"y":0.5,"z":0},"provenance":PROV,"extensions":[]}]
})";
  auto replace_all = [&text](std::string_view from, std::string_view to) {
    // The next search starts after the inserted text, so a replacement that contained its own
    // placeholder would not be expanded again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace_all("PROV", PROVENANCE);
  replace_all("TRANSFORM", TRANSFORM);
  replace_all("POLYGON", POLYGON);
  // The template must parse once every placeholder has been expanded.
  return json::read_json(text).value();
}

json::Document grown_document(std::size_t max_bytes) {
  json::Document d = valid_document();
  // The first space and the second element, the path wall with a line and an arc, become the
  // templates for every copy.
  json::Document space = json::Document::copy_of(d["spaces"][0]);
  json::Document element = json::Document::copy_of(d["elements"][1]);
  d.set("/spaces", json::array());
  d.set("/elements", json::array());
  // The base size is measured with both lists empty. Each added pair is then counted on top of it.
  std::size_t size = json::compact_json_size(d).value();
  std::vector<json::Document> spaces;
  std::vector<json::Document> elements;
  // The loop has no bound of its own and ends only at the break.
  for (unsigned i = 0;; ++i) {
    char id[32];
    // The zero-padded ids keep every copy the same length up to i = 9999999, so each pair costs
    // the same number of bytes.
    std::snprintf(id, sizeof id, "s%07u", i);
    space.set("/id", id);
    std::snprintf(id, sizeof id, "e%07u", i);
    element.set("/id", id);
    // One more of each, with its separating comma once a list is not empty.
    const std::size_t more =
        json::compact_json_size(space).value() + json::compact_json_size(element).value() + (i == 0 ? 0 : 2);
    // If the emptied document already exceeds max_bytes, it is returned with both lists empty.
    if (size + more > max_bytes) break;
    size += more;
    spaces.push_back(space);
    elements.push_back(element);
  }
  // One Builder is reused for both lists: finish ends the spaces array before the elements array
  // begins.
  json::Builder list;
  list.begin_array();
  for (const auto& s : spaces) list.value(s);
  list.end_array();
  d.set("/spaces", list.finish());
  list.begin_array();
  for (const auto& e : elements) list.value(e);
  list.end_array();
  d.set("/elements", list.finish());
  return d;
}

// Each entry keeps a pointer into doc, so doc must outlive the array built below. Every entity is
// expected to carry an id, a provenance and an extensions list.
std::string provenance_digest_by_definition(const json::Value& doc) {
  struct Entry {
    std::string owner, path;
    const json::Value* provenance;
  };
  std::vector<Entry> entries;
  auto extensions = [&entries](const std::string& owner, const std::string& base, const json::Value& list) {
    for (const auto& ext : list.items()) {
      entries.push_back({owner,
                         base + "/extensions/" + std::string(ext["namespace"].as_string()) + "@" +
                             std::to_string(ext["version"].as_u64()) + "/provenance",
                         &ext["provenance"]});
    }
  };
  // Metadata entries are owned by "project:" plus the project id, so they cannot share an owner
  // with an entity id that lacks that prefix.
  std::string owner = "project:" + std::string(doc["metadata"]["projectId"].as_string());
  entries.push_back({owner, "metadata/provenance", &doc["metadata"]["provenance"]});
  extensions(owner, "metadata", doc["metadata"]["extensions"]);
  for (const char* name : {"sites", "terrainSurfaces", "buildings", "levels", "spaces", "elements", "assetDefinitions",
                           "assetInstances"}) {
    for (const auto& e : doc[name].items()) {
      std::string id(e["id"].as_string());
      entries.push_back({id, std::string(name) + "/" + id + "/provenance", &e["provenance"]});
      extensions(id, std::string(name) + "/" + id, e["extensions"]);
    }
  }
  // Sorting by owner, then by path, makes the digest independent of the order of the lists and of
  // the order inside them. The stable sort keeps exact duplicates in the order they were
  // collected.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.owner != b.owner ? a.owner < b.owner : a.path < b.path;
  });
  json::Builder array;
  array.begin_array();
  for (const auto& e : entries) {
    array.value(json::object({{"owner", e.owner}, {"path", e.path}, {"provenance", *e.provenance}}));
  }
  array.end_array();
  // Each entry becomes an object with owner, path and the provenance value, and the whole array is
  // hashed canonically.
  return canonical_json_digest(array.finish()).value();
}

}  // namespace vl::spatial::testing
