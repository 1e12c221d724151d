// The import contract on the fixture's import, in-process: the whole contract holds for an honest
// conversion, each mutation (resealed, so the general append checks pass) is refused by the rule it
// aims at, the migration's declined attachments (Ayadi fit in both orientations, the property rule),
// and the stored revision rebuilt and checked again.
#include "vl/test/migration/import.hpp"

#include "adapter.hpp"
#include "vl/migration/contract.hpp"
#include "vl/migration/inventory.hpp"

#include "vl/spatial/revision.hpp"

#include "vl/json/reader.hpp"
#include "vl/test/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace mig = vl::migration;
namespace fx = vl::migration::testing;
namespace spatial = vl::spatial;
namespace store = vl::store;
using vl::json::Document;

using vl::test::parse_json;

// Which check of the append refused an input, in the order the append runs them.
enum class Stage { Passed, General, Metadata, Revision, Report };

// Readable stage names for failure messages; the default return after the switch covers values
// outside the enum.
const char* name_of(Stage s) {
  switch (s) {
    case Stage::Passed: return "passed";
    case Stage::General: return "the general append checks";
    case Stage::Metadata: return "the metadata check";
    case Stage::Revision: return "the import revision check";
    case Stage::Report: return "the report check";
  }
  return "?";
}

class Contract : public ::testing::Test {
protected:
  // Builds m_inventory from the fixture's default stored values; tests that store more must call
  // rebuild again.
  Contract() { rebuild(); }

  // m_inventory is a snapshot taken from m_import, so any later stored(...) call is invisible
  // until this runs again.
  void rebuild() {
    const Document doc = m_import.inventory();
    auto inventory = mig::build_legacy_inventory(doc, fx::snapshot_checksum(doc));
    ASSERT_TRUE(inventory);
    m_inventory = std::move(*inventory);
  }

  // A project row that agrees with the import on id, owner, organization, title, locale and time;
  // the metadata tests take copies and change one field.
  store::ProjectRow project() const {
    store::ProjectRow p;
    p.id = m_import.project_id;
    p.owner_id = m_import.owner;
    p.organization_id = m_import.organization_id;
    p.title = m_import.title;
    p.property_program = "residential";
    p.locale = m_import.locale;
    p.display_unit = "metre";
    // Both timestamps are the capture time, so the project looks as it would at the moment the
    // import is created.
    p.created_at = m_import.captured_at();
    p.updated_at = p.created_at;
    return p;
  }

  // Field order is owner, run, inventory checksum, project, as the access cases at the end of the
  // file also lay out.
  spatial::MigrationAccessInput access() const {
    return {m_import.owner, m_import.run_id, m_import.inventory_checksum(), m_import.project_id};
  }

  // The append's checks in its order, and which one refused.
  std::pair<Stage, std::optional<spatial::SpatialRepositoryError>> run(const spatial::SpatialRevisionAppendInput& in,
                                                                       const store::ProjectRow& project) const {
    // The checks run in a fixed order and the first refusal returns, so a case's expected stage
    // also proves that every earlier check passed.
    const auto a = access();
    // The general check sees the owner and project of the access, not of the revision, so a
    // revision for another project fails here first.
    if (auto r = spatial::validate_revision_append(a.owner_id, a.project_id, in); !r)
      return {Stage::General, r.error()};
    if (auto r = mig::check_migration_snapshot_metadata(a, in, project); !r) return {Stage::Metadata, r.error()};
    if (auto r = mig::check_legacy_import_revision(in, m_import.backup_id, m_inventory); !r) {
      return {Stage::Revision, r.error()};
    }
    // The report check also receives the revision's own id, which one report source has to name as
    // its destination.
    if (auto r = mig::check_migration_report_sources(in.migration_report, a, m_import.backup_id,
                                                     in.revision.revision_id, m_inventory);
        !r) {
      return {Stage::Report, r.error()};
    }
    return {Stage::Passed, std::nullopt};
  }
  // The common case, checked against the project the fixture itself describes.
  std::pair<Stage, std::optional<spatial::SpatialRepositoryError>> run(
      const spatial::SpatialRevisionAppendInput& in) const {
    return run(in, project());
  }

  fx::ImportFixture m_import;
  mig::VerifiedInventory m_inventory;
};

// Edits of the report, then resealed.
void edit_report(spatial::SpatialRevisionAppendInput& in, const std::function<void(Document&)>& edit) {
  // Dereferences the optional report, so only an input that carries a report can be edited this
  // way.
  edit(*in.migration_report);
  fx::seal_import(in);
}
// Edits of the snapshot, copied into the command and resealed.
void edit_snapshot(spatial::SpatialRevisionAppendInput& in, const std::function<void(Document&)>& edit) {
  // The snapshot is copied into the command payload before resealing; without that, the
  // payload-versus-revision rule would refuse the edit at the revision stage.
  edit(in.revision.snapshot);
  fx::copy_snapshot_into_command(in);
  fx::seal_import(in);
}

TEST_F(Contract, AnHonestConversionMeetsEveryRule) {
  // Four stored values, one of them malformed, cover an imported plan, a property, a declined
  // attachment and a recovery-only source.
  m_import.stored(mig::PLAN_KEY, R"({"layers":[1,2]})")
      .stored(mig::PROPERTY_KEY, "\"home\"")
      .stored(mig::DOSHA_PLACEMENTS_KEY, R"([{"item":"Kitchen","dirKey":"SE"}])")
      .stored(mig::WORLD_JOBS_KEY, "not json", fx::malformed());
  rebuild();
  // Five present sources, so one source beyond the four stored here comes from the fixture itself.
  ASSERT_EQ(m_inventory.present_sources.size(), 5u);
  auto [stage, error] = run(m_import.revision());
  EXPECT_EQ(stage, Stage::Passed) << name_of(stage);
}

TEST_F(Contract, EachMutationIsRefusedByTheRuleItAimsAt) {
  // No property this time, so the report's source indices shift compared with the honest test.
  m_import.stored(mig::PLAN_KEY, R"({"layers":[1,2]})")
      .stored(mig::DOSHA_PLACEMENTS_KEY, R"([{"item":"Kitchen","dirKey":"SE"}])")
      .stored(mig::WORLD_JOBS_KEY, "not json", fx::malformed());
  rebuild();
  using In = spatial::SpatialRevisionAppendInput;
  struct Case {
    const char* name;
    std::function<void(In&)> edit;
    Stage refused_by;
  };
  // Report index 0 is the floor plan and index 1 the plan source, in the catalogue's order.
  const std::string floorplan = "/sources/0";
  const std::string plan_source = "/sources/1";
  const Case cases[] = {
      // Metadata against the project.
      {"organizationId null for a project without one",
       [](In& in) { edit_snapshot(in, [](Document& d) { d.set("/metadata/organizationId", nullptr); }); },
       Stage::Metadata},
      {"another title", [](In& in) { edit_snapshot(in, [](Document& d) { d.set("/metadata/title", "Other"); }); },
       Stage::Metadata},
      {"another locale", [](In& in) { edit_snapshot(in, [](Document& d) { d.set("/metadata/locale", "en-GB"); }); },
       Stage::Metadata},
      {"no ownerId", [](In& in) { edit_snapshot(in, [](Document& d) { d.erase("/metadata/ownerId"); }); },
       Stage::Metadata},
      {"updatedAt not the revision's time",
       [](In& in) { edit_snapshot(in, [](Document& d) { d.set("/metadata/updatedAt", "2024-03-01T10:00:00.5Z"); }); },
       Stage::Metadata},
      // The revision and its command.
      {"reason reworded",
       [](In& in) {
         // Only the reason changes, so general and metadata pass and the revision check has to
         // catch the wording.
         in.revision.reason = "Import of legacy Vastu floorplan";
         fx::seal_import(in);
       },
       Stage::Revision},
      {"verification MEASURED",
       [](In& in) {
         in.revision.verification_state = "MEASURED";
         fx::seal_import(in);
       },
       Stage::Revision},
      {"created a second after the capture",
       [](In& in) {
         // updatedAt moves with created_at so the metadata rule still holds, which isolates the
         // revision's own rule tying its time to the capture.
         in.revision.created_at = "2024-03-01T10:00:01Z";
         edit_snapshot(in, [](Document& d) { d.set("/metadata/updatedAt", "2024-03-01T10:00:01Z"); });
       },
       Stage::Revision},
      {"engine provenance with a fourth key",
       [](In& in) {
         // Adding a fourth key shows that the provenance must have exactly its expected keys.
         in.engine_provenance.set("/extra", 1);
         fx::seal_import(in);
       },
       Stage::Revision},
      {"engine provenance migrationVersion 1.0",
       [](In& in) {
         // Writing 1.0 where an integer is expected is refused, so the check tells the number's
         // form apart and does not just compare values.
         in.engine_provenance.set("/migrationVersion", 1.0);
         fx::seal_import(in);
       },
       Stage::Revision},
      {"another adapter",
       [](In& in) {
         in.engine_provenance.set("/adapter", "floorPlanV2");
         fx::seal_import(in);
       },
       Stage::Revision},
      {"another inventory in the provenance",
       [](In& in) {
         in.engine_provenance.set("/inventoryChecksum", std::string(64, 'a'));
         fx::seal_import(in);
       },
       Stage::Revision},
      {"an upper-case letter in the command key",
       [](In& in) {
         // These three cases change the idempotency key's case, its length and its first six
         // characters, one at a time.
         in.commands[0].idempotency_key.back() = 'A';
         fx::seal_import(in);
       },
       Stage::Revision},
      {"a command key one character short",
       [](In& in) {
         in.commands[0].idempotency_key.pop_back();
         fx::seal_import(in);
       },
       Stage::Revision},
      {"a command key of another prefix",
       [](In& in) {
         in.commands[0].idempotency_key.replace(0, 6, "LEGACY");
         fx::seal_import(in);
       },
       Stage::Revision},
      {"another device",
       [](In& in) {
         in.commands[0].device_id = "device-1";
         fx::seal_import(in);
       },
       Stage::Revision},
      {"the payload's snapshot not the revision's",
       [](In& in) {
         // A deep copy, so editing the site name changes only the payload and the revision's own
         // snapshot stays as it was.
         Document other = Document::copy_of(in.revision.snapshot);
         other.set("/sites/0/name", "Another site");
         in.commands[0].payload = vl::json::object({{"snapshot", other}});
         fx::seal_import(in);
       },
       Stage::Revision},
      {"the plan's scale written 2.0 in the extension",
       [](In& in) { edit_snapshot(in, [](Document& d) { d.set("/metadata/extensions/0/value/scale", 2.0); }); },
       Stage::Revision},
      {"an entity's provenance naming another backup",
       [](In& in) {
         // The entity's provenance must point at this run's backup.
         edit_snapshot(in, [](Document& d) { d.set("/buildings/0/provenance/artifact/reference", "backup-x"); });
       },
       Stage::Revision},
      // The report.
      {"a sixth key", [](In& in) { edit_report(in, [](Document& r) { r.set("/note", "x"); }); }, Stage::Report},
      {"report migrationVersion 1.0",
       [](In& in) { edit_report(in, [](Document& r) { r.set("/migrationVersion", 1.0); }); }, Stage::Report},
      {"report of another backup", [](In& in) { edit_report(in, [](Document& r) { r.set("/backupId", "backup-x"); }); },
       Stage::Report},
      {"report of another project",
       [](In& in) { edit_report(in, [](Document& r) { r.set("/projectId", "other-proj"); }); }, Stage::Report},
      {"sources in another order",
       [](In& in) {
         // Both copies are taken before either set, so the second set does not write back a value
         // that has already been replaced.
         edit_report(in, [](Document& r) {
           Document first = Document::copy_of(r["sources"][0]);
           Document second = Document::copy_of(r["sources"][1]);
           r.set("/sources/0", second);
           r.set("/sources/1", first);
         });
       },
       Stage::Report},
      {"a source left out", [](In& in) { edit_report(in, [](Document& r) { r.erase("/sources/3"); }); }, Stage::Report},
      {"the right warnings in another order",
       [floorplan](In& in) {
         edit_report(in, [floorplan](Document& r) {
           Document first = Document::copy_of(r["sources"][0]["warnings"][0]);
           Document second = Document::copy_of(r["sources"][0]["warnings"][1]);
           r.set(floorplan + "/warnings/0", second);
           r.set(floorplan + "/warnings/1", first);
         });
       },
       Stage::Report},
      {"a warning twice",
       [floorplan](In& in) {
         edit_report(in, [floorplan](Document& r) {
           Document w = Document::copy_of(r["sources"][0]["warnings"][0]);
           // The "-" index appends past the end of the array, as in JSON Pointer for JSON Patch,
           // so the first warning now appears twice.
           r.set(floorplan + "/warnings/-", w);
         });
       },
       Stage::Report},
      {"a conversion warning left out",
       [floorplan](In& in) { edit_report(in, [floorplan](Document& r) { r.erase(floorplan + "/warnings/0"); }); },
       Stage::Report},
      {"the malformed source reported IMPORTED",
       [](In& in) {
         // Index 3 is the malformed jobs source, which may only be recovered and never imported.
         edit_report(in, [](Document& r) {
           r.set("/sources/3/disposition", "IMPORTED");
           r.set("/sources/3/destination/artifactId", "artifact-jobs");
         });
       },
       Stage::Report},
      {"the declined placements reported IMPORTED",
       [](In& in) {
         // Index 2 is the dosha placements, which the migration declines.
         edit_report(in, [](Document& r) {
           r.set("/sources/2/disposition", "IMPORTED");
           r.set("/sources/2/destination/artifactId", "artifact-placements");
         });
       },
       Stage::Report},
      {"a recovery-only destination with an artifact",
       [](In& in) { edit_report(in, [](Document& r) { r.set("/sources/3/destination/artifactId", "a"); }); },
       Stage::Report},
      {"an artifactId that is not a string",
       [plan_source](In& in) {
         // The next three cases vary the plan source's artifactId one way at a time: not a string,
         // null, and text with leading space.
         edit_report(in, [plan_source](Document& r) { r.set(plan_source + "/destination/artifactId", 7); });
       },
       Stage::Report},
      {"a null artifactId",
       [plan_source](In& in) {
         edit_report(in, [plan_source](Document& r) { r.set(plan_source + "/destination/artifactId", nullptr); });
       },
       Stage::Report},
      {"an artifactId of surrounding white space",
       [plan_source](In& in) {
         edit_report(in, [plan_source](Document& r) { r.set(plan_source + "/destination/artifactId", " a"); });
       },
       Stage::Report},
      {"a revisionId that is not a string",
       [floorplan](In& in) {
         edit_report(in, [floorplan](Document& r) { r.set(floorplan + "/destination/revisionId", 1); });
       },
       Stage::Report},
      {"a second source naming the import revision",
       [plan_source](In& in) {
         // Exactly one source may name the import revision; here the plan source becomes a second
         // one.
         edit_report(in, [plan_source](Document& r) {
           r.erase(plan_source + "/destination/artifactId");
           r.set(plan_source + "/destination/revisionId", "0190a5d0-0000-7000-8000-00000000a001");
         });
       },
       Stage::Report},
      {"no source naming the import revision",
       [floorplan](In& in) {
         edit_report(in, [floorplan](Document& r) {
           r.erase(floorplan + "/destination/revisionId");
           r.set(floorplan + "/destination/artifactId", "artifact-plan");
         });
       },
       Stage::Report},
      {"the floor plan naming another revision",
       [floorplan](In& in) {
         edit_report(in, [floorplan](Document& r) {
           r.set(floorplan + "/destination/revisionId", "0190a5d0-0000-7000-8000-00000000a002");
         });
       },
       Stage::Report},
      {"a recovery reference to another backup",
       [plan_source](In& in) {
         edit_report(in, [plan_source](Document& r) { r.set(plan_source + "/destination/recoveryReference", "b2"); });
       },
       Stage::Report},
      {"another source checksum",
       [plan_source](In& in) {
         edit_report(in, [plan_source](Document& r) { r.set(plan_source + "/sourceChecksum", std::string(64, 'b')); });
       },
       Stage::Report},
  };
  // Every case starts from a freshly built revision, so no edit leaks into the next case.
  for (const Case& c : cases) {
    In in = m_import.revision();
    c.edit(in);
    auto [stage, error] = run(in);
    EXPECT_EQ(stage, c.refused_by) << c.name << ": refused by " << name_of(stage);
    // Whichever stage refuses, the error is VALIDATION; a case that wrongly passes has no error to
    // compare.
    if (error) {
      EXPECT_EQ(*error, spatial::VALIDATION) << c.name;
    }
  }
}

TEST_F(Contract, TheMetadataFollowsTheProjectsOrganization) {
  // project() reads m_import.organization_id, so here the project and the revision agree on
  // "org-1".
  m_import.organization_id = "org-1";
  EXPECT_EQ(run(m_import.revision()).first, Stage::Passed);
  // A project without one: the key must be absent, not null and not a text.
  store::ProjectRow without = project();
  // The revision names an organization that the project lacks, so the metadata check refuses.
  without.organization_id.reset();
  EXPECT_EQ(run(m_import.revision(), without).first, Stage::Metadata);
  // With the organization reset in the fixture, both sides are built without one and agree again.
  m_import.organization_id.reset();
  EXPECT_EQ(run(m_import.revision()).first, Stage::Passed);
  store::ProjectRow with = project();
  with.organization_id = "org-1";
  // The reverse mismatch: the project has an organization and the revision has none.
  EXPECT_EQ(run(m_import.revision(), with).first, Stage::Metadata);
  // The access, the project and the revision all name one project and owner.
  store::ProjectRow other_owner = project();
  other_owner.owner_id = "owner-2";
  // Only the project's owner changes, and the metadata check, not the general one, notices.
  EXPECT_EQ(run(m_import.revision(), other_owner).first, Stage::Metadata);
}

TEST_F(Contract, WithoutAValidFloorPlanNothingPasses) {
  // A malformed floor plan: the inventory has none, so neither the revision nor the report can pass.
  m_import.stored(mig::FLOORPLAN_KEY, "{\"id\":", fx::malformed()).stored(mig::PLAN_KEY, "[]");
  rebuild();
  ASSERT_FALSE(m_inventory.floor_plan);
  // A fresh fixture's ordinary revision is checked against an inventory that has no floor plan, so
  // both checks fail.
  const auto in = fx::ImportFixture().revision();
  EXPECT_FALSE(mig::check_legacy_import_revision(in, m_import.backup_id, m_inventory));
  EXPECT_FALSE(mig::check_migration_report_sources(in.migration_report, access(), m_import.backup_id,
                                                   in.revision.revision_id, m_inventory));
}

// ---- Declined attachments -------------------------------------------------------------------------

mig::PresentSource attachment(std::string_view key, std::optional<Document> payload) {
  // A valid attachment with a fixed dummy checksum; the payload is optional, because an unparsed
  // value is never declined.
  return mig::PresentSource{std::string(key), std::string(64, 'c'), "VALID", "ATTACHMENT", {}, std::move(payload)};
}

// A plan whose outline spans 10 ft by 20 ft (scale: a foot in metres).
Document feet_plan(std::string_view outline = R"([{"x":0,"y":0},{"x":10,"y":0},{"x":10,"y":20},{"x":0,"y":20}])") {
  // Outline units are feet and scale is metres per foot, so the outline spans 10 ft by 20 ft, or
  // 3.048 m by 6.096 m.
  return parse_json(std::string(R"({"propertyType":"home","scale":0.3048,"outline":)") + std::string(outline) + "}");
}

TEST(MigrationWarnings, AyadiDimensionsFitInEitherOrientation) {
  // An answer means the conflict code was returned; no answer means the dimensions fit.
  const auto code = [](const char* dims, const Document& plan) {
    return mig::migration_warnings(attachment(mig::AYADI_DIMS_KEY, parse_json(dims)), plan);
  };
  const Document plan = feet_plan();
  struct Case {
    const char* dims;
    bool fits;
  };
  // Tolerance is the larger of 0.1 ft and 1 % of the span, so 10 ft allows 0.1 and 20 ft allows
  // 0.2; 10.09 and 20.19 fit, while 10.11 and 20.21 do not.
  const Case cases[] = {
      {R"({"lengthFt":10,"widthFt":20})", true},
      {R"({"lengthFt":20,"widthFt":10})", true},        // rotated
      {R"({"lengthFt":10.09,"widthFt":20.19})", true},  // within 0.1 ft (the floor) and 0.2 ft (1 %)
      {R"({"lengthFt":10.11,"widthFt":20})", false},
      {R"({"lengthFt":10,"widthFt":20.21})", false},
      // Rotated, each span keeps its own tolerance: 20 ft takes 0.2 ft, 10 ft takes 0.1 ft.
      {R"({"lengthFt":20.15,"widthFt":10.05})", true},
      {R"({"lengthFt":20.15,"widthFt":10.15})", false},
      {R"({"lengthFt":"10","widthFt":20})", false},
      {R"({"lengthFt":10})", false},
      {R"([10,20])", false},
  };
  for (const Case& c : cases) {
    auto answer = code(c.dims, plan);
    // Fitting means no warning at all; any answer must be the Ayadi conflict code.
    EXPECT_EQ(!answer.has_value(), c.fits) << c.dims;
    if (answer) {
      EXPECT_EQ(*answer, mig::AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN);
    }
  }
  const char* exact = R"({"lengthFt":10,"widthFt":20})";
  // Whatever cannot be measured (no points, no scale, a text or non-object point, no plan) gives
  // the conflict code, never a pass.
  EXPECT_TRUE(code(exact, feet_plan("[]"))) << "an empty outline has nothing to fit";
  EXPECT_TRUE(code(exact, parse_json(R"({"outline":[{"x":0,"y":0},{"x":10,"y":20}]})"))) << "no scale";
  EXPECT_TRUE(code(exact, feet_plan(R"([{"x":0,"y":0},{"x":"10","y":20}])"))) << "a point of text";
  EXPECT_TRUE(code(exact, feet_plan(R"([{"x":0,"y":0},5])"))) << "a point that is not an object";
  EXPECT_TRUE(mig::migration_warnings(attachment(mig::AYADI_DIMS_KEY, parse_json(exact)), std::nullopt)) << "no plan";
  // Integers and fractions are numbers alike; a small plan keeps the 0.1 ft floor.
  EXPECT_FALSE(code(R"({"lengthFt":0.05,"widthFt":0.05})",
                    parse_json(R"({"scale":1,"outline":[{"x":0,"y":0},{"x":0.0,"y":0.0}]})")));
}

TEST(MigrationWarnings, ThePropertyRuleAndTheFixedCodes) {
  // One plan with a property type and one without, to test each side missing.
  const Document home = parse_json(R"({"propertyType":"home"})");
  const Document no_type = parse_json(R"({"outline":[]})");
  const auto property = [](const char* payload, const Document& plan) {
    return mig::migration_warnings(attachment(mig::PROPERTY_KEY, parse_json(payload)), plan);
  };
  // The property must equal the plan's type exactly and case-sensitively; "Home" conflicts with
  // "home".
  EXPECT_FALSE(property(R"("home")", home));
  EXPECT_EQ(property(R"("shop")", home), mig::PROPERTY_CONFLICTS_WITH_FLOORPLAN);
  EXPECT_EQ(property(R"("Home")", home), mig::PROPERTY_CONFLICTS_WITH_FLOORPLAN);
  // When neither side is text there is no conflict, but text on only one side is a conflict.
  EXPECT_FALSE(property(R"({"type":"home"})", no_type)) << "neither side a text";
  EXPECT_EQ(property(R"("home")", no_type), mig::PROPERTY_CONFLICTS_WITH_FLOORPLAN);
  EXPECT_EQ(property(R"({"type":"home"})", home), mig::PROPERTY_CONFLICTS_WITH_FLOORPLAN);

  // These three codes come from the source's key alone; the empty payloads show that their content
  // is not examined.
  EXPECT_EQ(mig::migration_warnings(attachment(mig::DOSHA_PLACEMENTS_KEY, parse_json("[]")), home),
            mig::PLACEMENTS_NOT_VALID_FOR_FLOORPLAN_PROPERTY);
  EXPECT_EQ(mig::migration_warnings(attachment(mig::REMEDY_CHECKLIST_KEY, parse_json("{}")), home),
            mig::CHECKLIST_REQUIRES_ANALYSIS_BINDING);
  EXPECT_EQ(mig::migration_warnings(attachment(mig::PLAN_KEY, parse_json("{}")), home),
            mig::ATTACHMENT_NOT_BOUND_TO_CANONICAL_REVISION);
  // Only a parsed attachment is ever declined.
  EXPECT_FALSE(mig::migration_warnings(attachment(mig::DOSHA_PLACEMENTS_KEY, std::nullopt), home));
  mig::PresentSource geometry = attachment(mig::CAD_KEY, parse_json("{}"));
  geometry.role = "ALTERNATE_GEOMETRY";
  EXPECT_FALSE(mig::migration_warnings(geometry, home));
}

TEST_F(Contract, DeclinedAttachmentsAreSkippedWithTheirCodeAndOnlyARecoveryReference) {
  // The property agrees with the plan and is imported; the Ayadi dimensions do not fit and are not.
  m_import.stored(mig::PROPERTY_KEY, "home")
      .stored(mig::AYADI_DIMS_KEY, R"({"lengthFt":1,"widthFt":1})")
      .stored(mig::REMEDY_CHECKLIST_KEY, R"({"Salt lamp":true})")
      .attachment_code(mig::AYADI_DIMS_KEY, "AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN");
  rebuild();
  const auto in = m_import.revision();
  EXPECT_EQ(run(in).first, Stage::Passed);
  const Document& report = *in.migration_report;
  // Indices 1 to 3 are property, Ayadi dimensions and checklist, in catalogue order.
  EXPECT_EQ(report["sources"][1]["disposition"], "IMPORTED");
  EXPECT_EQ(report["sources"][2]["disposition"], "SKIPPED_AMBIGUOUS");
  // A skipped source's destination holds only the backup as its recovery reference, with no
  // artifact or revision.
  EXPECT_EQ(report["sources"][2]["destination"], vl::json::object({{"recoveryReference", m_import.backup_id}}));
  EXPECT_EQ(report["sources"][3]["warnings"], vl::json::array({"CHECKLIST_REQUIRES_ANALYSIS_BINDING"}));

  // Reported the other way round, each is refused.
  m_import.attachment_code(mig::AYADI_DIMS_KEY, std::nullopt);
  EXPECT_EQ(run(m_import.revision()).first, Stage::Report);
  m_import.attachment_code(mig::AYADI_DIMS_KEY, "AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN")
      .attachment_code(mig::PROPERTY_KEY, "PROPERTY_CONFLICTS_WITH_FLOORPLAN");
  EXPECT_EQ(run(m_import.revision()).first, Stage::Report);
}

// ---- The stored revision ----------------------------------------------------------------------------

// The revision as the store would hold it after its append.
store::MigrationRevisionRows stored_rows(spatial::SpatialRevisionAppendInput in) {
  // Kept before the input is moved into the record builder, which consumes it.
  const std::string project_id = in.revision.project_id;
  auto record = spatial::build_revision_record(std::move(in));
  EXPECT_TRUE(record);
  store::MigrationRevisionRows rows;
  rows.project_id = project_id;
  store::RevisionRow& r = rows.revision;
  r.id = record->id;
  r.project_id = project_id;
  r.revision_number = record->revision_number;
  r.parent_revision_id = record->parent_revision_id;
  r.parent_content_hash = record->parent_content_hash;
  r.schema_version = record->schema_version;
  r.content_hash = record->content_hash;
  r.normalized_snapshot_json = record->normalized_snapshot_json;
  // Only the command ids go into the revision row; the commands themselves go into the rows below.
  for (const auto& c : record->commands) r.ordered_command_ids.push_back(c.id);
  r.verification_state = record->verification_state;
  r.provenance_digest = record->provenance_digest;
  r.engine_provenance_json = record->engine_provenance_json;
  r.author_json = record->author_json;
  r.reason = record->reason;
  r.migration_report_json = record->migration_report_json;
  r.created_at = record->created_at;
  // Commands are numbered from 0 in their order within the record.
  for (std::size_t i = 0; i < record->commands.size(); ++i) {
    rows.commands.push_back({static_cast<std::int64_t>(i), record->commands[i]});
  }
  return rows;
}

TEST_F(Contract, TheStoredRevisionRebuildsToWhatWasAppended) {
  const auto in = m_import.revision();
  // Relies on revision() giving the same input each call: one copy is kept for comparison and the
  // other is moved into the rows.
  const auto rows = stored_rows(m_import.revision());
  auto rebuilt = mig::stored_revision_with_commands(m_import.project_id, rows.revision, rows.commands);
  ASSERT_TRUE(rebuilt);
  std::string a, b;
  // Comparing the written envelopes checks the whole revision at once, not field by field.
  ASSERT_TRUE(spatial::write_revision_envelope(in.revision, a));
  ASSERT_TRUE(spatial::write_revision_envelope(rebuilt->revision, b));
  EXPECT_EQ(a, b);
  ASSERT_EQ(rebuilt->commands.size(), 1u);
  EXPECT_EQ(rebuilt->commands[0].project_id, m_import.project_id);
  EXPECT_EQ(rebuilt->commands[0].payload, in.commands[0].payload);
  EXPECT_EQ(rebuilt->commands[0].idempotency_key, in.commands[0].idempotency_key);
  EXPECT_EQ(rebuilt->engine_provenance, in.engine_provenance);
  EXPECT_EQ(rebuilt->migration_report, in.migration_report);
  EXPECT_TRUE(mig::check_stored_import_revision(access(), project(), m_import.backup_id, m_inventory, rows));
}

TEST_F(Contract, AStoredRevisionThatNoLongerHoldsStopsTheRun) {
  struct Case {
    const char* name;
    std::function<void(store::MigrationRevisionRows&)> edit;
    spatial::SpatialRepositoryError error;
  };
  // Text that no longer parses is INTEGRITY; parsed content that breaks a rule is VALIDATION.
  const Case cases[] = {
      {"a damaged command actor", [](auto& r) { r.commands[0].command.actor_json = R"({"kind":"migration")"; },
       spatial::INTEGRITY},
      {"a damaged payload", [](auto& r) { r.commands[0].command.normalized_payload_json = "{"; }, spatial::INTEGRITY},
      {"a damaged author", [](auto& r) { r.revision.author_json = "[1]"; }, spatial::INTEGRITY},
      {"a damaged snapshot", [](auto& r) { r.revision.normalized_snapshot_json = "{\"a\":}"; }, spatial::INTEGRITY},
      {"a damaged report", [](auto& r) { r.revision.migration_report_json = "nul"; }, spatial::INTEGRITY},
      {"no report", [](auto& r) { r.revision.migration_report_json.reset(); }, spatial::VALIDATION},
      {"a changed snapshot (its hashes no longer hold)",
       [](auto& r) {
         auto& text = r.revision.normalized_snapshot_json;
         // 11 is the length of "Legacy site"; only its last letter changes, so the JSON stays
         // valid and only its hashes fail.
         text.replace(text.find("Legacy site"), 11, "Legacy sitE");
       },
       spatial::VALIDATION},
      {"a report naming another backup",
       [](auto& r) {
         auto& text = *r.revision.migration_report_json;
         // 25 is the length of the quoted "backupId" pair, so the text stays valid JSON but names
         // another backup.
         text.replace(text.find("\"backupId\":\"backup-run-1\""), 25, "\"backupId\":\"backup-run-2\"");
       },
       spatial::VALIDATION},
  };
  for (const Case& c : cases) {
    auto rows = stored_rows(m_import.revision());
    c.edit(rows);
    auto answer = mig::check_stored_import_revision(access(), project(), m_import.backup_id, m_inventory, rows);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // The rebuild stops at the first command that does not read.
  auto rows = stored_rows(m_import.revision());
  // The first command is left intact and a broken copy is appended, to show that a later bad
  // command still fails the whole rebuild.
  rows.commands.push_back(rows.commands[0]);
  rows.commands[1].command.actor_json = "x";
  EXPECT_EQ(mig::stored_commands_to_spatial(rows.commands, m_import.project_id).error(), spatial::INTEGRITY);
}

TEST(MigrationAccess, TheRunsIdsThenTheOwnerAndProjectRules) {
  // A well-formed checksum of 64 lower-case hex characters; the upper-case one below is refused.
  const std::string sum(64, 'a');
  struct Case {
    spatial::MigrationAccessInput access;
    bool valid;
  };
  // Run ids follow the owner-id rule, so a space inside is allowed; a leading space, an empty run,
  // a space or leading underscore in the project id, and a 129-character project id are refused.
  const Case cases[] = {
      {{"owner-1", "run-1", sum, "proj-1"}, true},
      {{"owner-1", "run 1", sum, "proj-1"}, true},  // run ids follow the owner-id rule
      {{" owner-1", "run-1", sum, "proj-1"}, false},
      {{"owner-1", "", sum, "proj-1"}, false},
      {{"owner-1", "run-1", std::string(64, 'A'), "proj-1"}, false},
      {{"owner-1", "run-1", sum, "proj 1"}, false},
      {{"owner-1", "run-1", sum, "_proj"}, false},
      {{"owner-1", "run-1", sum, std::string(129, 'p')}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(mig::validate_migration_access(c.access)), c.valid)
        << c.access.owner_id << "|" << c.access.run_id << "|" << c.access.project_id;
  }
}

}  // namespace
