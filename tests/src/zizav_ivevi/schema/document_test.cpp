/*
 * Tests project document validation and the provenance digest against a valid fixture from the
 * test helpers. Each case copies the fixture, applies one edit at a JSON pointer, either setting
 * the parsed JSON text there or erasing it, and expects the validator to accept or to refuse with
 * VALIDATION. The provenance tests compare document_provenance_digest with a reference built by
 * definition, and check which edits must change it and which must not.
 */
#include "vl/spatial/document.hpp"
#include "vl/json/reader.hpp"
#include "vl/spatial/canonical.hpp"

#include "vl/test/spatial/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vl::spatial {
namespace {

using testing::OWNER;
using testing::PROJECT;
using testing::provenance_digest_by_definition;

// Compared by content with Mutation::value, so a case with this text erases the pointer instead of
// setting it.
constexpr const char* REMOVE = "<remove>";

// One edit to the fixture: where, what to put there, and whether the edited document must pass
// validation.
struct Mutation {
  const char* pointer;
  std::string value;  // JSON text, or REMOVE
  bool valid;
};

json::Document mutated(const Mutation& m) {
  json::Document doc = testing::valid_document();
  // erase and set both answer whether the pointer resolved; a failed edit would leave the fixture
  // valid and make the case test nothing, so it is flagged.
  bool edited = m.value == REMOVE ? doc.erase(m.pointer) : doc.set(m.pointer, json::read_json(m.value).value());
  EXPECT_TRUE(edited) << m.pointer;
  return doc;
}

TEST(Document, FixtureIsValid) {
  json::Document doc = testing::valid_document();
  EXPECT_TRUE(validate_project_document(doc, OWNER, PROJECT).has_value());
  // The expected owner and project ids must match the document's metadata.
  EXPECT_EQ(validate_project_document(doc, "owner-2", PROJECT).error(), VALIDATION);
  EXPECT_EQ(validate_project_document(doc, OWNER, "proj-2").error(), VALIDATION);
}

TEST(Document, OneFieldMutations) {
  // "a." plus 251 letters is 253 characters, which passes; the case with one more letter, 254, is
  // refused.
  const std::string ns253 = "a." + std::string(251, 'b');
  // Some results are not obvious: removing ownerId or setting it to a number passes while another
  // string fails; a forbidden key nested in organizationId fails but the same word as a string
  // value passes; latitude 90 passes and 90.000000001 fails.
  const Mutation cases[] = {
      // Top level.
      {"/extra", "1", false},
      {"/spaces", REMOVE, false},
      {"/schemaVersion", "2.0", false},
      {"/schemaVersion", "3", false},
      {"/sites", "{}", false},
      // Metadata.
      {"/metadata/projectId", R"("proj-2")", false},
      {"/metadata/ownerId", "42", true},
      {"/metadata/ownerId", R"("owner-2")", false},
      {"/metadata/ownerId", REMOVE, true},
      {"/metadata/title", R"("")", false},
      {"/metadata/title", R"(" ")", true},
      {"/metadata/locale", R"("e")", false},
      {"/metadata/locale", R"("en")", true},
      {"/metadata/displayUnitPreference", R"("Metre")", false},
      {"/metadata/propertyProgram", R"("castle")", false},
      {"/metadata/createdAt", R"("2026-13-01T00:00:00Z")", false},
      {"/metadata/unknown", "1", false},
      {"/metadata/organizationId", R"({"nested":[{"__proto__":1}]})", false},
      {"/metadata/organizationId", R"(["__proto__"])", true},
      // Entities and their ids.
      {"/spaces/1/id", R"("space-1")", false},
      {"/spaces/1/id", R"("space-0")", false},
      {"/spaces/1/id", R"("space-10")", true},
      {"/buildings/0/id", R"("site-1")", true},
      {"/levels/0/id", R"("-level")", false},
      {"/buildings/0/name", R"("  ")", false},
      {"/buildings/0/extra", "1", false},
      {"/buildings/0/footprint", REMOVE, false},
      {"/terrainSurfaces/0/name", REMOVE, true},
      {"/elements/2/hostElementId", R"("")", false},
      {"/spaces/0/adjacentSpaceIds", R"(["space-2", ""])", false},
      // Provenance.
      {"/metadata/provenance/confidence", "1", true},
      {"/metadata/provenance/confidence", "1.5", false},
      {"/metadata/provenance/confidence", "-0.1", false},
      {"/metadata/provenance/accuracy/basis", R"("MEASURED")", false},
      {"/metadata/provenance/accuracy/horizontalMetres", "-0.01", false},
      {"/metadata/provenance/sourceType", R"("guess")", false},
      {"/metadata/provenance/evidenceClass", R"("measured")", false},
      {"/metadata/provenance/humanReview", R"("REVIEWED")", false},
      {"/metadata/provenance/warnings", R"([""])", false},
      {"/metadata/provenance/license", R"({"reference":"r"})", false},
      {"/metadata/provenance/artifact", R"({"checksum":"c"})", false},
      {"/metadata/provenance/sourceDate", R"("yesterday")", false},
      {"/sites/0/provenance/recordedAt", R"("2026-01-01T00:00:60Z")", false},
      {"/sites/0/provenance/provider", R"("\u3000")", false},
      // Extensions.
      {"/metadata/extensions/0/namespace", R"("example")", false},
      {"/metadata/extensions/0/namespace", R"("Com.example")", false},
      {"/metadata/extensions/0/namespace", "\"" + ns253 + "\"", true},
      {"/metadata/extensions/0/namespace", "\"" + ns253 + "b\"", false},
      {"/metadata/extensions/0/version", "0", false},
      {"/metadata/extensions/0/version", "1.0", false},
      {"/metadata/extensions/0/version", "9223372036854775807", true},
      {"/metadata/extensions/0/version", "9223372036854775808", false},
      {"/metadata/extensions/0/value", R"({"a":{"constructor":1}})", false},
      {"/metadata/extensions/0/extra", "1", false},
      {"/buildings/0/extensions/0/provenance/confidence", "2", false},
      {"/assetInstances/0/variant", R"({"__proto__":{}})", false},
      {"/assetDefinitions/0/catalogKey", R"({"prototype":0})", false},
      // Georeference.
      {"/sites/0/coordinateFrame/north/bearingDegrees", "360", false},
      {"/sites/0/coordinateFrame/north/bearingDegrees", "359.999999999", true},
      {"/sites/0/coordinateFrame/north/bearingDegrees", "-0.5", false},
      {"/sites/0/coordinateFrame/origin/latitude", "90", true},
      {"/sites/0/coordinateFrame/origin/latitude", "-90.0", true},
      {"/sites/0/coordinateFrame/origin/latitude", "90.000000001", false},
      {"/sites/0/coordinateFrame/origin/latitude", "12.1234567891", false},
      {"/sites/0/coordinateFrame/origin/longitude", "180.5", false},
      {"/sites/0/coordinateFrame/origin/elevationMetres", "1.0000001", false},
      {"/sites/0/coordinateFrame/internalUnit", R"("metres")", false},
      {"/sites/0/coordinateFrame/axisConvention", R"("NEU")", false},
      {"/sites/0/coordinateFrame/sourceCrs", R"("")", false},
      {"/sites/0/coordinateFrame/north/confidence", "1.01", false},
      {"/sites/0/coordinateFrame/north/corrections", "[]", true},
      {"/sites/0/coordinateFrame/north/corrections/0/reason", R"("")", false},
      {"/sites/0/coordinateFrame/north/corrections/0/correctionDegrees", "1234.5", true},
      {"/sites/0/coordinateFrame/north/declinationDegrees", "-180.1", false},
      {"/sites/0/coordinateFrame/verticalDatum", REMOVE, true},
      // Shapes and numbers.
      {"/buildings/0/footprint/outerRing/0/x", "1.1234567", false},
      {"/buildings/0/footprint/outerRing/0/x", "1.123456", true},
      {"/buildings/0/footprint/outerRing", "[]", true},
      {"/buildings/0/footprint/outerRing/0/z", "0", false},
      {"/buildings/0/footprint/holes/0/0/y", R"("1")", false},
      {"/sites/0/coordinateFrame/localTransform/rotationDegrees/x", "1.123456789", true},
      {"/sites/0/coordinateFrame/localTransform/rotationDegrees/x", "1.1234567891", false},
      {"/sites/0/coordinateFrame/localTransform/scale/x", "0", false},
      {"/sites/0/coordinateFrame/localTransform/scale/x", "0.1234567891", true},
      {"/elements/1/geometry/segments", "[]", false},
      {"/elements/1/geometry/segments/1/clockwise", R"("true")", false},
      {"/elements/1/geometry/segments/1/kind", R"("spline")", false},
      {"/elements/1/geometry/segments/0", "[]", false},
      {"/elements/0/geometry/kind", R"("blob")", false},
      {"/elements/0/geometry/kind", REMOVE, false},
      {"/elements/0/geometry/heightMetres", "0", false},
      {"/elements/0/geometry/extra", "0", false},
      {"/elements/3/geometry/thicknessMetres", REMOVE, true},
      {"/elements/3/geometry/thicknessMetres", "-1", false},
      {"/elements/2/geometry/position", R"({"x":1,"y":2})", false},
      {"/terrainSurfaces/0/triangles/0/a", "2.0", false},
      {"/terrainSurfaces/0/triangles/0/a", "-1", false},
      {"/terrainSurfaces/0/triangles/0/a", "99", true},
      {"/terrainSurfaces/0/breaklines/0/0", R"({"x":0,"y":0,"z":0})", false},
      {"/levels/0/slabThicknessMetres", "0", false},
      {"/levels/0/elevationMetres", "-3.5", true},
      {"/spaces/0/occupancy", "1.5", false},
      {"/spaces/0/occupancy", "9223372036854775808", false},
      {"/spaces/0/areaSquareMetres", "1e-7", false},
      {"/spaces/0/vastuTags", "{}", false},
      {"/assetDefinitions/0/dimensionsMetres/x", "0", false},
      {"/assetDefinitions/0/semanticTags", REMOVE, false},
      {"/assetInstances/0/materialOverrides/0/slot", R"(" ")", false},
      {"/assetInstances/0/clearanceMetres/z", "-0.5", true},
      {"/assetInstances/0/semanticFunction", "[1,{}]", true},
  };
  // Every refusal must use VALIDATION, never another code.
  for (const auto& m : cases) {
    auto r = validate_project_document(mutated(m), OWNER, PROJECT);
    EXPECT_EQ(r.has_value(), m.valid) << m.pointer << " = " << m.value;
    if (!r) {
      EXPECT_EQ(r.error(), VALIDATION);
    }
  }
}

TEST(Document, EntitiesOnTheirOwn) {
  json::Document doc = testing::valid_document();
  // The collection name is the plural key used in the document; a singular name or the wrong
  // collection is refused.
  EXPECT_TRUE(validate_document_entity("levels", doc["levels"][0]).has_value());
  EXPECT_EQ(validate_document_entity("level", doc["levels"][0]).error(), VALIDATION);
  EXPECT_EQ(validate_document_entity("buildings", doc["levels"][0]).error(), VALIDATION);
  // An array where an entity object is expected is refused.
  EXPECT_EQ(validate_document_entity("levels", json::array()).error(), VALIDATION);
}

TEST(ProvenanceDigest, MatchesTheDefinition) {
  json::Document doc = testing::valid_document();
  auto digest = document_provenance_digest(doc);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, provenance_digest_by_definition(doc));
}

TEST(ProvenanceDigest, FollowsProvenanceAndExtensionIdentityOnly) {
  // base is the digest of the untouched fixture; each edit below is measured against it.
  const std::string base = document_provenance_digest(testing::valid_document()).value();
  const Mutation changes[] = {
      {"/metadata/provenance/confidence", "0.99", true},
      {"/levels/0/provenance/warnings", R"(["moved"])", true},
      {"/metadata/extensions/1/namespace", R"("org.vastu.grid2")", true},
      {"/buildings/0/extensions/0/version", "3", true},
      {"/assetInstances/0/provenance/humanReview", R"("CORRECTED")", true},
  };
  // Each change must move the digest and still match the reference digest built by definition.
  for (const auto& m : changes) {
    json::Document doc = mutated(m);
    EXPECT_NE(document_provenance_digest(doc).value(), base) << m.pointer;
    EXPECT_EQ(document_provenance_digest(doc).value(), provenance_digest_by_definition(doc)) << m.pointer;
  }
  // Title, geometry and extension values are outside the digest, so editing them leaves it at
  // base.
  const Mutation same[] = {
      {"/metadata/title", R"("Another title")", true},
      {"/elements/0/geometry/heightMetres", "2.75", true},
      {"/metadata/extensions/0/value", R"({"other":true})", true},
      {"/buildings/0/extensions/0/value", "null", true},
  };
  // Only the extension value changes here, so its namespace and version keep their identity.
  for (const auto& m : same) EXPECT_EQ(document_provenance_digest(mutated(m)).value(), base) << m.pointer;
  // Owners sort before paths: an entity id that sorts before "project:" moves its entries first.
  json::Document doc = mutated({"/levels/0/id", R"("a-level")", true});
  EXPECT_EQ(document_provenance_digest(doc).value(), provenance_digest_by_definition(doc));
}

TEST(ProvenanceDigest, OwnTypeChecks) {
  // The digest does its own type checks and refuses with VALIDATION, so it does not rely on
  // validate_project_document having run first.
  EXPECT_EQ(document_provenance_digest(json::array()).error(), VALIDATION);
  EXPECT_EQ(document_provenance_digest(mutated({"/metadata/projectId", "1", false})).error(), VALIDATION);
  EXPECT_EQ(document_provenance_digest(mutated({"/spaces/0/id", "5", false})).error(), VALIDATION);
  EXPECT_EQ(document_provenance_digest(mutated({"/metadata/extensions/0/version", R"("1")", false})).error(),
            VALIDATION);
  EXPECT_EQ(document_provenance_digest(mutated({"/sites", "{}", false})).error(), VALIDATION);
}

}  // namespace
}  // namespace vl::spatial
