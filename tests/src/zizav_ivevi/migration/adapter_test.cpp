// The legacy floor-plan adapter's rules: the conversion warnings of a plan, the host-wall test at
// its boundaries, the property programs, the provenance and extension rules, and the document rules
// against a conversion built the way the page builds it.
#include "vl/test/migration/import.hpp"

#include "adapter.hpp"

#include "vl/json/reader.hpp"
#include "vl/test/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace mig = vl::migration;
namespace fx = vl::migration::testing;
using vl::json::Document;

using vl::test::parse_json;

using Texts = std::vector<std::string>;

// Every plan in these cases gets these warnings, already in byte order, so lists built from them
// compare directly with the adapter's sorted output.
const Texts ALWAYS = {"DEFAULT_CLEAR_HEIGHT_ESTIMATED", "DEFAULT_SLAB_THICKNESS_ESTIMATED",
                      "SITE_BOUNDARY_DERIVED_FROM_BUILDING", "WORLD_PLACEMENT_UNPLACED"};

// Adds warnings and sorts again, so an expected list matches the byte order the adapter returns
// wherever the additions fall.
Texts with(Texts base, std::initializer_list<const char*> more) {
  for (const char* m : more) base.emplace_back(m);
  std::sort(base.begin(), base.end());
  return base;
}

// A bare plan: empty walls, rooms and openings, no furniture; `members` added or replaced.
Document plan(std::string_view members = "") {
  // The base text is closed with a brace on the next line. The shape checks require each of these
  // members and refuse a plan missing scale or rooms.
  std::string text = R"({"id":"p1","scale":1,"walls":[],"rooms":[],"openings":[])";
  Document d = parse_json(text + "}");
  if (!members.empty()) {
    // The extra members are parsed as an object of their own and written in by top-level JSON
    // pointer. A member such as walls or id replaces the base one, and any other member is added.
    Document extra = parse_json(std::string("{") + std::string(members) + "}");
    for (const auto& m : extra.members()) d.set("/" + std::string(m.key()), m.value());
  }
  return d;
}

// A single wall along the x axis from (0,0) to (10,0), able to host openings near it.
const std::string WALL_X = R"("walls":[{"id":"w","from":{"x":0,"y":0},"to":{"x":10,"y":0}}])";

TEST(ConversionWarnings, FollowThePlansContents) {
  struct Case {
    const char* name;
    Document plan;
    Texts expected;
  };
  // One byte past the longest plan id that stays unchanged: 120 bytes draws
  // LEGACY_ID_CANONICALIZED, 119 does not.
  const std::string id120(120, 'a');
  // A space, a slash, a leading underscore or an empty id is canonicalised, but a colon is not.
  // Passages and unhosted openings warn once however many there are. The door at (5, 0.1) is 0.1
  // from WALL_X, so it is hosted and adds no warning. Walls whose ends are missing or not numbers
  // still draw the wall-thickness warning but host nothing.
  const Case cases[] = {
      {"a bare plan", plan(), ALWAYS},
      // The wall's warning sorts between the slab's and the site boundary's, the furniture's second.
      {"one wall", plan(WALL_X), with(ALWAYS, {"DEFAULT_WALL_THICKNESS_ESTIMATED"})},
      {"one furniture item", plan(R"("furniture":[{"id":"f"}])"), with(ALWAYS, {"DEFAULT_OBJECT_HEIGHT_ESTIMATED"})},
      {"furniture empty", plan(R"("furniture":[])"), ALWAYS},
      {"a wall id holding a space", plan(R"("walls":[{"id":"w 1"}])"),
       with(ALWAYS, {"DEFAULT_WALL_THICKNESS_ESTIMATED", "LEGACY_ID_CANONICALIZED"})},
      {"a plan id of 120 bytes: its building id is too long", plan("\"id\":\"" + id120 + "\""),
       with(ALWAYS, {"LEGACY_ID_CANONICALIZED"})},
      {"a plan id of 119 bytes stays in the rule", plan("\"id\":\"" + std::string(119, 'a') + "\""), ALWAYS},
      {"a plan id beginning with _", plan(R"("id":"_p")"), with(ALWAYS, {"LEGACY_ID_CANONICALIZED"})},
      {"an empty plan id", plan(R"("id":"")"), with(ALWAYS, {"LEGACY_ID_CANONICALIZED"})},
      {"a furniture id with a slash", plan(R"("furniture":[{"id":"f/1"}])"),
       with(ALWAYS, {"DEFAULT_OBJECT_HEIGHT_ESTIMATED", "LEGACY_ID_CANONICALIZED"})},
      {"an opening id with a colon is fine", plan(R"("openings":[{"id":"o:1","kind":"passage"}])"),
       with(ALWAYS, {"PASSAGE_PRESERVED_AS_ANNOTATION"})},
      {"three passages warn once",
       plan(R"("openings":[{"id":"a","kind":"passage"},{"id":"b","kind":"passage"},{"id":"c","kind":"passage"}])"),
       with(ALWAYS, {"PASSAGE_PRESERVED_AS_ANNOTATION"})},
      {"two unhosted windows warn once each", plan(R"("openings":[{"id":"a","kind":"window","center":{"x":1,"y":1}},
                           {"id":"b","kind":"door","center":{"x":5,"y":5}}])"),
       with(ALWAYS, {"OPENING_HOST_UNRESOLVED", "OPENING_PRESERVED_AS_ANNOTATION"})},
      {"a hosted door", plan(WALL_X + R"(,"openings":[{"id":"d","kind":"door","center":{"x":5,"y":0.1}}])"),
       with(ALWAYS, {"DEFAULT_WALL_THICKNESS_ESTIMATED"})},
      {"walls without a usable end still count as walls",
       plan(R"("walls":[{"id":"a","from":{"x":0,"y":0}},{"id":"b","from":{"x":0,"y":0},"to":{"x":"1","y":0}}],
               "openings":[{"id":"d","kind":"door","center":{"x":0,"y":0}}])"),
       with(ALWAYS,
            {"DEFAULT_WALL_THICKNESS_ESTIMATED", "OPENING_HOST_UNRESOLVED", "OPENING_PRESERVED_AS_ANNOTATION"})},
      {"a passage without a centre takes no host test", plan(R"("openings":[{"id":"a","kind":"passage"}])"),
       with(ALWAYS, {"PASSAGE_PRESERVED_AS_ANNOTATION"})},
      {"the fixture's plan", fx::floor_plan(), fx::floor_plan_warnings()},
  };
  for (const Case& c : cases) {
    // Each plan here is well formed, so the warnings must come back and match the whole expected
    // list in order.
    auto warnings = mig::legacy_conversion_warnings(c.plan);
    ASSERT_TRUE(warnings) << c.name;
    EXPECT_EQ(*warnings, c.expected) << c.name;
  }
}

TEST(ConversionWarnings, RefuseAPlanNotShapedAsOne) {
  struct Case {
    const char* name;
    Document plan;
  };
  // Each plan breaks one shape rule. Furniture may be absent, but if present it must be an array;
  // windows and doors need a numeric centre, while a passage needs none.
  const Case cases[] = {
      {"not an object", parse_json("[]")},
      {"id not a string", plan(R"("id":1)")},
      {"scale a string", plan(R"("scale":"1")")},
      {"scale missing", parse_json(R"({"id":"p","walls":[],"rooms":[],"openings":[]})")},
      {"walls not an array", plan(R"("walls":{})")},
      {"rooms missing", parse_json(R"({"id":"p","scale":1,"walls":[],"openings":[]})")},
      {"furniture null", plan(R"("furniture":null)")},
      {"furniture an object", plan(R"("furniture":{})")},
      {"a wall that is not an object", plan(R"("walls":[1])")},
      {"a room without an id", plan(R"("rooms":[{"name":"x"}])")},
      {"a furniture id that is a number", plan(R"("furniture":[{"id":7}])")},
      {"an opening kind that is a number", plan(R"("openings":[{"id":"o","kind":1}])")},
      {"a window without a centre", plan(R"("openings":[{"id":"o","kind":"window"}])")},
      {"a door whose centre has a string x", plan(R"("openings":[{"id":"o","kind":"door","center":{"x":"1","y":0}}])")},
      // The elements are judged before the openings' kinds.
      {"a bad room after a bad opening", plan(R"("openings":[{"id":"o","kind":"passage"}],"rooms":[2])")},
  };
  for (const Case& c : cases) {
    auto warnings = mig::legacy_conversion_warnings(c.plan);
    ASSERT_FALSE(warnings) << c.name;
    // Every shape failure is reported as the spatial VALIDATION error.
    EXPECT_EQ(warnings.error(), vl::spatial::VALIDATION) << c.name;
  }
}

TEST(HostWall, BoundariesAreExact) {
  // The reach of 0.25 is inclusive and is measured to the wall as a segment, its end points
  // included.
  const Document walls = parse_json(R"([
    {"id":"a","from":{"x":0,"y":0},"to":{"x":10,"y":0}}
  ])");
  // A wall whose two ends coincide, so the distance is measured to that single point.
  const Document zero = parse_json(R"([{"id":"z","from":{"x":3,"y":3},"to":{"x":3,"y":3}}])");
  // Walls with a non-numeric, missing or null end, and entries that are not objects, are passed
  // over and host nothing, even a point at their own start.
  const Document broken = parse_json(R"([
    {"id":"s","from":{"x":0,"y":0},"to":{"x":"10","y":0}},
    {"id":"m","from":{"x":0,"y":0}},
    5,
    {"id":"n","from":null,"to":{"x":1,"y":0}}
  ])");
  struct Case {
    const char* name;
    const Document& walls;
    double scale, x, y;
    bool near;
  };
  // The diagonal case is 0.2 past the end and 0.2 above it, about 0.283 from the end point, so it
  // misses even though each offset alone is within reach. With scale 2 the wall runs to x = 20, so
  // (10, 0.4) is 0.4 away and (10, 0.2) is 0.2 away.
  const Case cases[] = {
      {"exactly 0.25 above the wall", walls, 1, 5, 0.25, true},
      {"0.2500001 above", walls, 1, 5, 0.2500001, false},
      {"on the wall", walls, 1, 5, 0, true},
      {"beyond the end, 0.25 along it", walls, 1, 10.25, 0, true},
      {"beyond the end, diagonally over", walls, 1, 10.2, 0.2, false},
      {"before the start", walls, 1, -0.25, 0, true},
      // 0.2 plan units from the wall is 0.4 once scaled: the wall's ends scale with it.
      {"scale 2, 0.2 plan units away", walls, 2, 10, 0.4, false},
      {"scale 2, 0.1 plan units away", walls, 2, 10, 0.2, true},
      {"a zero-length wall, 0.25 from its point", zero, 1, 3.25, 3, true},
      {"a zero-length wall, beyond that", zero, 1, 3, 3.3, false},
      {"walls with a string end, a missing end, not an object, a null end", broken, 1, 0, 0, false},
      {"a NaN point", walls, 1, std::nan(""), 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mig::point_near_legacy_wall(c.walls.items(), c.scale, c.x, c.y), c.near) << c.name;
  }
}

TEST(PropertyPrograms, MapTheOlderTypesExactly) {
  // Each of these older property types maps to exactly one program. Anything else has no program,
  // even a difference of case or a leading space.
  const std::pair<const char*, const char*> mapped[] = {
      {"home", "residential"}, {"shop", "retail"},     {"land", "plot"},          {"farm", "farm"},
      {"office", "office"},    {"factory", "factory"}, {"apartment", "apartment"}};
  for (const auto& [type, program] : mapped) {
    auto answer = mig::legacy_property_program(plan(std::string("\"propertyType\":\"") + type + "\""));
    ASSERT_TRUE(answer) << type;
    EXPECT_EQ(*answer, program);
  }
  for (const char* members : {R"("propertyType":"house")", R"("propertyType":"Home")", R"("propertyType":" home")",
                              R"("propertyType":1)", R"("propertyType":null)", ""}) {
    EXPECT_FALSE(mig::legacy_property_program(plan(members))) << members;
  }
  // A plan that is not an object has no program either.
  EXPECT_FALSE(mig::legacy_property_program(parse_json(R"(["home"])")));
}

TEST(LegacyProvenance, NamesTheBackupAndTheSourceExactly) {
  // The accepted record names backup b1 and checksum c1 in its artifact. Each refused one below
  // changes the artifact, adds to it, drops a part of it, or is not an object.
  const char* ok = R"({"sourceType":"import","artifact":{"reference":"b1","checksum":"c1"}})";
  EXPECT_TRUE(mig::check_legacy_provenance(parse_json(ok), "b1", "c1"));
  for (const char* bad :
       {R"({"artifact":{"reference":"b1","checksum":"c1","extra":1}})",
        R"({"artifact":{"reference":"b2","checksum":"c1"}})", R"({"artifact":{"reference":"b1","checksum":"c2"}})",
        R"({"artifact":{"reference":"b1"}})", R"({"artifact":{"reference":1,"checksum":"c1"}})", R"({"artifact":null})",
        R"({})", R"([])"}) {
    EXPECT_FALSE(mig::check_legacy_provenance(parse_json(bad), "b1", "c1")) << bad;
  }
}

TEST(LegacyExtensions, OnlyTheAdaptersVersionOne) {
  // Provenance matching the expected backup and checksum, shared by the cases so that each one
  // breaks something else.
  const std::string prov = R"("provenance":{"artifact":{"reference":"b1","checksum":"c1"}})";
  const std::string ns = R"("namespace":"com.veloran.legacy.floorplan-v1")";
  const auto list = [](const std::string& items) { return parse_json("[" + items + "]"); };
  // An empty list passes. An entry in the adapter's namespace at version 1 with matching
  // provenance passes whatever its value holds.
  EXPECT_TRUE(mig::check_legacy_extensions(list(""), "b1", "c1"));
  EXPECT_TRUE(mig::check_legacy_extensions(list("{" + ns + R"(,"version":1,"value":5,)" + prov + "}"), "b1", "c1"));
  struct Case {
    const char* name;
    Document extensions;
  };
  // Version 1.0 is refused even though it equals 1 in value, so the check tells the two apart.
  const Case cases[] = {
      {"version 1.0", list("{" + ns + R"(,"version":1.0,)" + prov + "}")},
      {"version 2", list("{" + ns + R"(,"version":2,)" + prov + "}")},
      {"another namespace", list(R"({"namespace":"com.example.plan","version":1,)" + prov + "}")},
      {"no provenance", list("{" + ns + R"(,"version":1})")},
      {"another backup",
       list("{" + ns + R"(,"version":1,"provenance":{"artifact":{"reference":"b2","checksum":"c1"}}})")},
      {"not an object", list("1")},
      {"not an array", parse_json("{}")},
      {"null", parse_json("null")},
  };
  for (const Case& c : cases) EXPECT_FALSE(mig::check_legacy_extensions(c.extensions, "b1", "c1")) << c.name;
}

TEST(Warnings, NormalizedBySortingAndOnce) {
  EXPECT_EQ(mig::normalize_warnings({"SITE_BOUNDARY_DERIVED_FROM_BUILDING", "DEFAULT_CLEAR_HEIGHT_ESTIMATED",
                                     "SITE_BOUNDARY_DERIVED_FROM_BUILDING"}),
            (Texts{"DEFAULT_CLEAR_HEIGHT_ESTIMATED", "SITE_BOUNDARY_DERIVED_FROM_BUILDING"}));
  // By bytes: upper case before lower case, a prefix first, a byte above 0x7F last.
  EXPECT_EQ(mig::normalize_warnings({"b", "B", "\xC3\xA9", "ab", "a"}), (Texts{"B", "a", "ab", "b", "\xC3\xA9"}));
  // An empty list stays empty.
  EXPECT_EQ(mig::normalize_warnings({}), Texts{});
}

// An imported destination is an object with recoveryReference and exactly one of revisionId and
// artifactId, and no other key.
TEST(ImportedDestination, RecoveryReferenceAndExactlyOneTarget) {
  struct Case {
    const char* text;
    bool imported;
  };
  const Case cases[] = {
      {R"({"recoveryReference":"b","revisionId":"r"})", true},
      {R"({"recoveryReference":"b","artifactId":"a"})", true},
      // Only the keys count here; their values are the contract's business.
      {R"({"recoveryReference":1,"artifactId":null})", true},
      {R"({"recoveryReference":"b","revisionId":"r","artifactId":"a"})", false},
      {R"({"recoveryReference":"b"})", false},
      {R"({"revisionId":"r","artifactId":"a"})", false},
      {R"({"recoveryReference":"b","other":"x"})", false},
      {"null", false},
      {R"(["recoveryReference","revisionId"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mig::is_imported_destination(parse_json(c.text)), c.imported) << c.text;
}

// ---- The document rules against the fixture's conversion --------------------------------------

class LegacyDocument : public ::testing::Test {
protected:
  // Checks a snapshot against the fixture's own plan, backup id and plan checksum, so a document
  // passes only as the conversion of that one plan.
  mig::Check check(const Document& snapshot) const {
    return mig::check_legacy_spatial_document(snapshot, m_import.floor_plan_value(), m_import.backup_id,
                                              m_import.floor_plan_checksum());
  }
  // gtest builds a new fixture for each test, so edits made in one test never reach another.
  fx::ImportFixture m_import;
};

// The unedited conversion must pass, so each refusal below comes from its one edit.
TEST_F(LegacyDocument, TheConversionPasses) { EXPECT_TRUE(check(m_import.document())); }

TEST_F(LegacyDocument, EveryRuleRefusesItsBreak) {
  // The first metadata extension, which the cases edit as the floor-plan extension. Its value
  // holds the plan's scale, id, heading, placement and site boundary.
  const std::string ext = "/metadata/extensions/0";
  // A copy of the document's own provenance, so the extension added in a later case differs from
  // the others only in its namespace.
  const Document provenance = Document::copy_of(m_import.document()["metadata"]["provenance"]);
  struct Case {
    const char* name;
    std::function<void(Document&)> edit;
  };
  // Each case breaks one rule. The metadata must match the plan exactly, timestamps to the second
  // included. The floor-plan value must keep exactly its ten keys. The list must hold one
  // floor-plan extension and nothing else. Every entity needs its extensions and a two-key
  // artifact. The collections and the metadata must keep their types.
  const Case cases[] = {
      {"display unit foot", [](Document& d) { d.set("/metadata/displayUnitPreference", "foot"); }},
      {"another program", [](Document& d) { d.set("/metadata/propertyProgram", "retail"); }},
      {"created a second later", [](Document& d) { d.set("/metadata/createdAt", "2024-03-01T10:00:01Z"); }},
      {"updated a second later", [](Document& d) { d.set("/metadata/updatedAt", "2024-03-01T10:00:01Z"); }},
      {"metadata without provenance", [](Document& d) { d.erase("/metadata/provenance"); }},
      {"metadata provenance naming another backup",
       [](Document& d) { d.set("/metadata/provenance/artifact/reference", "backup-other"); }},
      {"no extension list", [](Document& d) { d.erase("/metadata/extensions"); }},
      {"no floor-plan extension", [](Document& d) { d.set("/metadata/extensions", vl::json::array()); }},
      {"two floor-plan extensions",
       [](Document& d) {
         // The "-" pointer segment appends, so the list ends with two floor-plan extensions.
         Document again = Document::copy_of(d["metadata"]["extensions"][0]);
         d.set("/metadata/extensions/-", again);
       }},
      {"an extension of another namespace beside it",
       [](Document& d) {
         // A second extension that differs only in its namespace is still refused.
         Document other = Document::copy_of(d["metadata"]["extensions"][0]);
         other.set("/namespace", "com.example.plan");
         d.set("/metadata/extensions/-", other);
       }},
      {"scale 2.0 for the plan's 2", [ext](Document& d) { d.set(ext + "/value/scale", 2.0); }},
      {"an eleventh key", [ext](Document& d) { d.set(ext + "/value/extra", 1); }},
      {"another floor plan id", [ext](Document& d) { d.set(ext + "/value/floorPlanId", "plan-2"); }},
      {"north heading changed", [ext](Document& d) { d.set(ext + "/value/northHeading", -12.25); }},
      {"world placed", [ext](Document& d) { d.set(ext + "/value/worldPlacement", "PLACED"); }},
      {"site boundary drawn", [ext](Document& d) { d.set(ext + "/value/siteBoundary", "DRAWN"); }},
      {"version 1.0", [ext](Document& d) { d.set(ext + "/version", 1.0); }},
      {"the extension's provenance gone", [ext](Document& d) { d.erase(ext + "/provenance"); }},
      {"an entity without extensions", [](Document& d) { d.erase("/spaces/0/extensions"); }},
      {"an entity with a third artifact key", [](Document& d) { d.set("/levels/0/provenance/artifact/x", "y"); }},
      {"an entity with another extension",
       [provenance](Document& d) {
         d.set("/elements/0/extensions/-",
               vl::json::object(
                   {{"namespace", "org.vastu.grid"}, {"version", 1}, {"value", nullptr}, {"provenance", provenance}}));
       }},
      {"a collection missing", [](Document& d) { d.erase("/terrainSurfaces"); }},
      {"a collection not an array", [](Document& d) { d.set("/assetInstances", vl::json::object()); }},
      {"metadata not an object", [](Document& d) { d.set("/metadata", "x"); }},
  };
  // Each case starts from the fixture's document, so the edits do not build on one another.
  for (const Case& c : cases) {
    Document d = m_import.document();
    c.edit(d);
    auto answer = check(d);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), vl::spatial::VALIDATION) << c.name;
  }
}

TEST_F(LegacyDocument, TheExtensionListIsTheMetadatasNotATopLevelOne) {
  // The same document with its extension list moved to the top level: the document shape has no
  // such member, and the adapter looks for the floor plan where the document keeps its extensions.
  Document moved = m_import.document();
  const Document list = Document::copy_of(moved["metadata"]["extensions"]);
  moved.set("/extensions", list);
  moved.set("/metadata/extensions", vl::json::array());
  EXPECT_FALSE(check(moved));
  // A top-level list beside an intact metadata list plays no part in the adapter's rules (the
  // document validation refuses the member).
  Document beside = m_import.document();
  beside.set("/extensions", vl::json::array({"anything"}));
  EXPECT_TRUE(check(beside));
}

// An unmapped propertyType leaves no program to compare with, so even the unedited conversion is
// refused.
TEST_F(LegacyDocument, APlanWithAnUnknownPropertyTypeRefusesEveryDocument) {
  Document plan = m_import.floor_plan_value();
  plan.set("/propertyType", "house");
  EXPECT_FALSE(mig::check_legacy_spatial_document(m_import.document(), plan, m_import.backup_id,
                                                  m_import.floor_plan_checksum()));
}

}  // namespace
