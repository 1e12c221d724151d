// The whole road of a migration through the real application: a run with a floor plan, an
// alternate geometry, an imported and a skipped attachment and a malformed value goes from its
// begin to LEGACY_HIDDEN one proven step at a time, every step replayed; then it is rolled back and
// its project hidden again. Beside it: the road without a floor plan, large plans and values nested
// as deep as the older version stored them, the refusals of artifacts, transitions, advances and
// rollbacks, and moves raced against each other.
#include "harness_fixture.hpp"

#include "vl/test/spatial/resealed_artifact.hpp"
#include "vl/test/spatial/revision.hpp"

#include "vl/fw/runtime.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vl::migration::testing {
namespace {

constexpr std::string_view DOSHA_KEY = "vl-vastu-dosha-placements";
constexpr std::string_view PLAN_COMPARE_KEY = "vl-vastu-plan-compare";
const std::string T1 = "2026-03-03T10:00:00Z";
const std::string T2 = "2026-03-03T11:00:00Z";

std::string_view kind_of(std::string_view role) {
  if (role == "ATTACHMENT") return "LEGACY_ATTACHMENT";
  if (role == "REFERENCED_ARTIFACT") return "LEGACY_REFERENCE";
  return "RECOVERY";
}

class RoadHarness : public MigrationHarness {
protected:
  RoadHarness() {
    m_import.stored(PLAN_KEY, R"({"layers":[1,2]})")
        .stored(PROPERTY_KEY, "home")
        .stored(DOSHA_KEY, R"([{"item":"Kitchen","dirKey":"SE"}])")
        .stored(WORLD_JOBS_KEY, "not json", malformed());
  }

  // The report's entry for `key`, as the import revision carries it.
  json::Document entry(std::string_view key) const {
    const json::Document report = m_import.report();
    for (const json::Value& e : report["sources"].items()) {
      if (e["sourceKey"] == key) return report.share(e);
    }
    ADD_FAILURE() << "no report entry for " << key;
    return {};
  }
  std::string checksum(std::string_view key) const { return std::string(entry(key)["sourceChecksum"].as_string()); }
  std::string item(std::string_view key) const { return item_id(m_import.run_id, key, checksum(key)); }
  std::string project() const { return m_import.project_id; }

  json::Document advance_input(std::string_view expected, std::string_view next, const std::string& at) const {
    return json::object({{"ownerId", m_import.owner},
                         {"runId", m_import.run_id},
                         {"inventoryChecksum", m_import.inventory_checksum()},
                         {"expected", expected},
                         {"next", next},
                         {"updatedAt", at}});
  }
  json::Document advance(std::string_view expected, std::string_view next, const std::string& at = T1) {
    return invoke("spatial_migration_stage_advance", json::object({{"input", advance_input(expected, next, at)}}));
  }

  // The transition the report decides for `key`.
  json::Document transition_input(std::string_view key, const std::string& at = T1) const {
    const json::Document e = entry(key);
    return json::object({{"ownerId", m_import.owner},
                         {"itemId", item(key)},
                         {"expectedStatus", "PENDING"},
                         {"nextStatus", e["disposition"]},
                         {"destination", e["destination"]},
                         {"warnings", e["warnings"]},
                         {"updatedAt", at}});
  }
  json::Document transition(const json::Value& input) {
    return invoke("spatial_migration_item_transition", json::object({{"input", input}}));
  }

  json::Document record(std::string_view key) {
    return invoke("spatial_migration_item_record",
                  json::object({{"input", json::object({{"ownerId", m_import.owner},
                                                        {"runId", m_import.run_id},
                                                        {"sourceKey", key},
                                                        {"sourceChecksum", checksum(key)},
                                                        {"status", "PENDING"},
                                                        {"updatedAt", CREATED}})}}));
  }

  // The artifact put of `key` with its source's payload `value`.
  json::Document artifact_input(std::string_view key, const json::Document& source_value,
                                const std::string& at = T1) const {
    const CatalogueRow& row = CATALOGUE[position_of(key)];
    const json::Document e = entry(key);
    return json::object({{"artifactId", "artifact-" + std::string(key)},
                         {"ownerId", m_import.owner},
                         {"projectId", m_import.project_id},
                         {"revisionId", m_import.revision_id},
                         {"kind", kind_of(row.role)},
                         {"label", row.label},
                         {"payload", json::object({{"migrationVersion", 1},
                                                   {"inventoryChecksum", m_import.inventory_checksum()},
                                                   {"sourceKey", key},
                                                   {"sourceChecksum", e["sourceChecksum"]},
                                                   {"parsedStatus", e["parsedStatus"]},
                                                   {"role", row.role},
                                                   {"value", source_value}})},
                         {"engineVersion", "legacy-vastu-migration-v1"},
                         {"engineProvenance", json::object({{"migrationVersion", 1},
                                                            {"inventoryChecksum", m_import.inventory_checksum()},
                                                            {"sourceKey", key},
                                                            {"sourceChecksum", e["sourceChecksum"]}})},
                         {"createdAt", at}});
  }
  json::Document put(const json::Value& input) {
    return invoke("spatial_migration_artifact_put", json::object({{"access", m_import.access()}, {"input", input}}));
  }

  json::Document rollback_input(const std::string& reference, const std::string& at = T2) const {
    return json::object({{"ownerId", m_import.owner},
                         {"runId", m_import.run_id},
                         {"recoveryReference", reference},
                         {"restoredInventoryChecksum", m_import.inventory_checksum()},
                         {"updatedAt", at}});
  }
  json::Document rollback(const json::Value& input) {
    return invoke("spatial_migration_rollback", json::object({{"input", input}}));
  }

  json::Document visible_project() {
    return value(invoke("spatial_project_get", json::object({{"ownerId", m_import.owner}, {"projectId", project()}})));
  }
  json::Document run() { return value(get_run(m_import.run_id)); }

  // The run's project created and its import revision appended.
  void imported() {
    with_project(m_import);
    value(append_import(m_import.append_args(m_import.revision())));
  }
  // Every present source recorded as a PENDING item.
  void recorded() {
    for (std::string_view key : {FLOORPLAN_KEY, PLAN_KEY, PROPERTY_KEY, DOSHA_KEY, WORLD_JOBS_KEY}) {
      value(record(key));
    }
  }
  void artifacts_put() {
    value(put(artifact_input(PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value())));
    value(put(artifact_input(PROPERTY_KEY, "home")));
  }
  void transitioned() {
    for (std::string_view key : {FLOORPLAN_KEY, PLAN_KEY, PROPERTY_KEY, DOSHA_KEY, WORLD_JOBS_KEY}) {
      value(transition(transition_input(key)));
    }
  }
  // The whole road to `last` for whatever the import holds, each step with time T1: the project and
  // its import revision, every present source recorded, the artifact of every source the report
  // imports as one put with that source's payload from `values`, every item settled as the report
  // decides, and the run moved one stage at a time.
  void walk(const std::map<std::string_view, json::Document>& values, std::string_view last = "LEGACY_HIDDEN") {
    imported();
    value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
    const json::Document report = m_import.report();
    for (const json::Value& e : report["sources"].items()) value(record(e["sourceKey"].as_string()));
    for (const json::Value& e : report["sources"].items()) {
      if (!e["destination"].contains("artifactId")) continue;
      const auto source_value = values.find(e["sourceKey"].as_string());
      ASSERT_NE(source_value, values.end()) << "no payload given for " << e["sourceKey"].as_string();
      value(put(artifact_input(source_value->first, source_value->second)));
    }
    for (const json::Value& e : report["sources"].items())
      value(transition(transition_input(e["sourceKey"].as_string())));
    for (auto [from, to] : {std::pair{"REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED"},
                            std::pair{"ARTIFACTS_IMPORTED", "VERIFIED"}, std::pair{"VERIFIED", "LEGACY_HIDDEN"}}) {
      value(advance(from, to));
      if (to == last) return;
    }
  }
  void road_to(std::string_view last) {
    walk({{PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value()}, {PROPERTY_KEY, "home"}}, last);
  }

  // A run of its own for `import` (its plan's id tells its inventory apart), its only source the
  // plan unless the test adds more; the harness then walks it as m_import.
  void start_run(ImportFixture import, std::string_view name, unsigned number) {
    import.run_id = "run-" + std::string(name);
    import.backup_id = "backup-" + std::string(name);
    import.project_id = "legacy-" + std::string(name);
    import.revision_id = spatial::testing::uuid7(0xa000 + number);
    import.command_id = spatial::testing::uuid7(0xc000 + number);
    m_import = std::move(import);
  }
  // The import revision as the ordinary revision reads give it back.
  json::Document import_revision() {
    return value(invoke(
        "spatial_revision_get",
        json::object({{"ownerId", m_import.owner}, {"projectId", project()}, {"revisionId", m_import.revision_id}})));
  }

  ImportFixture m_import;
};

TEST_F(RoadHarness, TheWholeRoadToLegacyHiddenEveryStepReplayed) {
  imported();
  EXPECT_EQ(visible_project(), nullptr);

  // A step from before the project, a skip and a step back are refused before anything moves.
  EXPECT_EQ(error(advance("BACKUP_COMPLETE", "PROJECT_CREATED")), CONFLICT_ERROR);
  EXPECT_EQ(error(advance("PROJECT_CREATED", "ARTIFACTS_IMPORTED")), CONFLICT_ERROR);
  const json::Document revisions = value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
  EXPECT_EQ(revisions["stage"], "REVISIONS_IMPORTED");
  EXPECT_EQ(revisions["updatedAt"], T1);
  EXPECT_EQ(value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED")), revisions);
  EXPECT_EQ(error(advance("PROJECT_CREATED", "REVISIONS_IMPORTED", T2)), CONFLICT_ERROR);

  recorded();
  // Items still PENDING: the next stage is refused.
  EXPECT_EQ(error(advance("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED")), CONFLICT_ERROR);

  // The artifacts: stored, replayed, and a second put of the same id at another time refused.
  const json::Document plan_artifact =
      value(put(artifact_input(PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value())));
  EXPECT_EQ(plan_artifact["kind"], "RECOVERY");
  EXPECT_EQ(plan_artifact["label"], "Legacy image-overlay plan");
  EXPECT_EQ(plan_artifact["payload"]["value"], json::read_json(R"({"layers":[1,2]})").value());
  EXPECT_EQ(value(put(artifact_input(PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value()))), plan_artifact);
  EXPECT_EQ(error(put(artifact_input(PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value(), T2))), CONFLICT_ERROR);
  const json::Document property_artifact = value(put(artifact_input(PROPERTY_KEY, "home")));
  EXPECT_EQ(property_artifact["kind"], "LEGACY_ATTACHMENT");

  // Each item given the disposition the report decided; replayed; another time or another
  // disposition refused.
  for (std::string_view key : {FLOORPLAN_KEY, PLAN_KEY, PROPERTY_KEY, DOSHA_KEY, WORLD_JOBS_KEY}) {
    SCOPED_TRACE(key);
    const json::Document moved = value(transition(transition_input(key)));
    EXPECT_EQ(moved["status"], entry(key)["disposition"]);
    EXPECT_EQ(moved["destination"], entry(key)["destination"]);
    EXPECT_EQ(moved["warnings"], entry(key)["warnings"]);
    EXPECT_EQ(value(transition(transition_input(key))), moved);
    EXPECT_EQ(error(transition(transition_input(key, T2))), CONFLICT_ERROR);
  }
  // A final item moved to another disposition: the evidence is compared first, so VALIDATION.
  json::Document other = transition_input(PLAN_KEY);
  other.set("/nextStatus", "RECOVERY_ONLY");
  other.set("/destination", json::object({{"recoveryReference", m_import.backup_id}}));
  EXPECT_EQ(error(transition(other)), VALIDATION_ERROR);

  for (auto [from, to] : {std::pair{"REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED"},
                          std::pair{"ARTIFACTS_IMPORTED", "VERIFIED"}, std::pair{"VERIFIED", "LEGACY_HIDDEN"}}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(visible_project(), nullptr);
    const json::Document moved = value(advance(from, to, T2));
    EXPECT_EQ(moved["stage"], to);
    // A new artifact is refused once the artifacts' stage is over: a conflict while the run still
    // reaches its hidden project, no such project once it is shown.
    json::Document late = artifact_input(PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value());
    late.set("/artifactId", "late-plan");
    EXPECT_EQ(error(put(late)), std::string_view(to) == "LEGACY_HIDDEN" ? VALIDATION_ERROR : CONFLICT_ERROR);
    EXPECT_EQ(value(advance(from, to, T2)), moved);
    EXPECT_EQ(error(advance(from, to, T1)), CONFLICT_ERROR);
  }
  // Visible at last, its import revision the head; the replay at LEGACY_HIDDEN reads the
  // artifacts through the visible path.
  const json::Document shown = visible_project();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown["activeRevisionId"], m_import.revision_id);
  EXPECT_EQ(value(advance("VERIFIED", "LEGACY_HIDDEN", T2))["stage"], "LEGACY_HIDDEN");
  EXPECT_EQ(value(transition(transition_input(PLAN_KEY)))["status"], "IMPORTED");

  // Rolled back: the project hidden again, nothing deleted; the same rollback replays.
  const json::Document rolled = value(rollback(rollback_input(m_import.backup_id)));
  EXPECT_EQ(rolled["resolution"], "ROLLED_BACK");
  EXPECT_EQ(rolled["stage"], "LEGACY_HIDDEN");
  EXPECT_EQ(rolled["rollbackReference"], m_import.backup_id);
  EXPECT_EQ(rolled["updatedAt"], T2);
  EXPECT_EQ(visible_project(), nullptr);
  EXPECT_EQ(value(rollback(rollback_input(m_import.backup_id))), rolled);
  EXPECT_EQ(error(rollback(rollback_input(m_import.backup_id, T1))), CONFLICT_ERROR);
  EXPECT_EQ(error(advance("VERIFIED", "LEGACY_HIDDEN", T2)), CONFLICT_ERROR);
}

// A drawn plan of many rooms converted faithfully (a space per room; walls and openings too in the
// last case) travels in the import command's payload far past the 64 KiB of other commands: every
// size goes the whole road, its rooms all in the document the ordinary reads give back.
TEST_F(RoadHarness, LargePlansGoTheWholeRoadWithEveryRoom) {
  struct Plan {
    std::size_t rooms;
    bool walls_and_doors;
    std::vector<std::string> warnings;
  };
  std::vector<std::string> with_walls = OFFICE_PLAN_WARNINGS;
  // Walls exist; no opening lies within reach of one (each sits half-way between two).
  with_walls.insert(with_walls.end(),
                    {"DEFAULT_WALL_THICKNESS_ESTIMATED", "OPENING_HOST_UNRESOLVED", "OPENING_PRESERVED_AS_ANNOTATION"});
  std::sort(with_walls.begin(), with_walls.end());
  const Plan plans[] = {{126, false, OFFICE_PLAN_WARNINGS},
                        {127, false, OFFICE_PLAN_WARNINGS},
                        {300, false, OFFICE_PLAN_WARNINGS},
                        {1500, false, OFFICE_PLAN_WARNINGS},
                        {300, true, with_walls}};
  unsigned number = 0;
  for (const Plan& p : plans) {
    const std::string name = std::to_string(p.rooms) + (p.walls_and_doors ? "-walled" : "");
    SCOPED_TRACE(name + " rooms");
    ImportFixture import;
    import.plan(office_plan(p.rooms, "office-" + name, p.walls_and_doors), p.warnings);
    start_run(std::move(import), name, ++number);
    const std::size_t payload_bytes = text_of(m_import.revision().commands[0].payload).size();
    // Every plan past the smallest is past the 64 KiB a command of another type may carry.
    if (p.rooms > 126) {
      EXPECT_GT(payload_bytes, 64u * 1024u);
    }

    walk({});
    EXPECT_EQ(run()["stage"], "LEGACY_HIDDEN");
    EXPECT_EQ(visible_project()["activeRevisionId"], m_import.revision_id);
    const json::Document revision = import_revision();
    EXPECT_EQ(revision["snapshot"]["spaces"].size(), p.rooms);
    EXPECT_EQ(revision["snapshot"], m_import.document());
  }
}

// The older version stored values nested up to 128 levels, and its parser calls them VALID: such a
// value is carried as an artifact, four levels down in the put's arguments, stored, checked again at
// every later step and read back. One level deeper is beyond the parser and stays in the backup.
TEST_F(RoadHarness, AValueAsDeepAsTheLegacyParserAllowsTravelsAsAnArtifact) {
  // Objects and arrays in turn, `depth` levels, around a number.
  const auto nested = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      open += i % 2 == 0 ? R"({"a":)" : "[";
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return open + "1" + close;
  };
  const std::string deepest = nested(128);
  const json::Document deepest_value = json::read_json(deepest, json::ReadOptions{.max_depth = 128}).value();
  ImportFixture import;
  import.stored(PLAN_COMPARE_KEY, deepest).stored(WORLD_JOBS_KEY, nested(129), malformed());
  start_run(std::move(import), "deep", 1);

  walk({{PLAN_COMPARE_KEY, deepest_value}}, "ARTIFACTS_IMPORTED");
  EXPECT_EQ(run()["stage"], "ARTIFACTS_IMPORTED");
  EXPECT_EQ(value(advance("ARTIFACTS_IMPORTED", "VERIFIED"))["stage"], "VERIFIED");
  EXPECT_EQ(value(advance("VERIFIED", "LEGACY_HIDDEN"))["stage"], "LEGACY_HIDDEN");
  // Read back through the ordinary artifact read, and once more by the replayed last step, which
  // checks every artifact against its source through the visible path.
  const json::Document artifact =
      value(invoke("spatial_artifact_get",
                   json::object({{"ownerId", m_import.owner}, {"artifactId", "artifact-vl-vastu-plan-compare"}})));
  EXPECT_EQ(artifact["payload"]["value"], deepest_value);
  EXPECT_EQ(value(advance("VERIFIED", "LEGACY_HIDDEN"))["stage"], "LEGACY_HIDDEN");
  EXPECT_EQ(value(transition(transition_input(PLAN_COMPARE_KEY)))["status"], "IMPORTED");
  EXPECT_EQ(value(transition(transition_input(WORLD_JOBS_KEY)))["status"], "RECOVERY_ONLY");
}

TEST_F(RoadHarness, AnArtifactNoSourceOfTheReportNamesBlocksTheRunForGood) {
  imported();
  value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
  recorded();
  artifacts_put();
  // A valid import of the plan under an id the report does not name.
  json::Document stray = artifact_input(PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value());
  stray.set("/artifactId", "stray-plan");
  value(put(stray));
  transitioned();
  EXPECT_EQ(error(advance("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED")), CONFLICT_ERROR);
  EXPECT_EQ(run()["stage"], "REVISIONS_IMPORTED");
}

// A stored migration artifact whose payload opens to white-spaced JSON (sealed here with the real
// keys, between a lock and the next unlock of the application's repository) is still its payload:
// the replayed put answers it in the compact form the first put answered. One that opens to
// something that is not one JSON value is INTEGRITY.
TEST_F(RoadHarness, AReplayedPutAnswersTheStoredPayloadCompact) {
  imported();
  value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
  recorded();
  const json::Document plan = artifact_input(PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value());
  const json::Document property = artifact_input(PROPERTY_KEY, "home");
  const auto put_text = [&](const json::Document& input) {
    const std::string line = invoke_text("spatial_migration_artifact_put",
                                         text_of(json::object({{"access", m_import.access()}, {"input", input}})));
    return line.substr(line.find(',') + 1);  // past the answer's id
  };
  const std::string first = put_text(plan);
  ASSERT_TRUE(first.starts_with(R"("ok":true,)")) << first;
  value(put(property));

  ASSERT_EQ(value(invoke("spatial_project_lock", json::object())), json::object({{"state", "LOCKED"}}));
  std::string checksum;
  {
    fw::Runtime runtime(1);
    const spatial::SpatialPaths paths = spatial::spatial_paths_for(m_dir.path() / "data" / "app.kestrava.desktop");
    spatial::SpatialRepositoryState state(paths.database, paths.staging_dir,
                                          std::make_shared<spatial::RootKeyFileStore>(paths.root_key));
    ASSERT_TRUE(spatial::spatial_project_unlock(runtime, "main", state));
    checksum = spatial::testing::reseal_artifact_payload(*state.repository->store, state.repository->root_key, OWNER,
                                                         "artifact-" + std::string(PLAN_KEY),
                                                         json::pretty_json(plan["payload"]).value());
    spatial::testing::reseal_artifact_payload(*state.repository->store, state.repository->root_key, OWNER,
                                              "artifact-" + std::string(PROPERTY_KEY), R"({"a":1)");
    ASSERT_TRUE(spatial::spatial_project_lock("main", state));
  }
  ASSERT_EQ(value(invoke("spatial_project_unlock", json::object())), json::object({{"state", "UNLOCKED"}}));

  const std::string checksum_key = R"("checksum":")";
  std::string expected = first;
  expected.replace(expected.find(checksum_key) + checksum_key.size(), 64, checksum);
  EXPECT_EQ(put_text(plan), expected);
  EXPECT_EQ(error(put(property)), INTEGRITY_ERROR);
}

TEST_F(RoadHarness, ArtifactRefusals) {
  imported();
  // Before REVISIONS_IMPORTED the run holds no artifact stage.
  EXPECT_EQ(error(put(artifact_input(PLAN_KEY, json::read_json(R"({"layers":[1,2]})").value()))), VALIDATION_ERROR);
  value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
  const json::Document plan_value = json::read_json(R"({"layers":[1,2]})").value();
  struct Case {
    const char* name;
    const char* pointer;
    json::Document replacement;
  };
  const Case cases[] = {
      {"another owner in the input", "/ownerId", "owner-2"},
      {"the floor plan", "/payload/sourceKey", FLOORPLAN_KEY},
      {"a kind of another role", "/kind", "LEGACY_REFERENCE"},
      {"a label with a trailing space", "/label", "Legacy image-overlay plan "},
      {"a label of 201 characters", "/label", std::string(201, 'a')},
      {"another value than the source's", "/payload/value", json::read_json(R"({"layers":[1]})").value()},
      {"a provenance of another source", "/engineProvenance/sourceKey", CAD_KEY},
      {"another engine version", "/engineVersion", "legacy-vastu-migration-v2"},
      {"a revision id that is no UUID v7", "/revisionId", "not-a-uuid"},
      {"a creation time that is no time", "/createdAt", "yesterday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Document in = artifact_input(PLAN_KEY, plan_value);
    ASSERT_TRUE(in.set(c.pointer, c.replacement));
    EXPECT_EQ(error(put(in)), VALIDATION_ERROR);
  }
  // A malformed source has no payload to carry; a declined attachment is never imported.
  EXPECT_EQ(error(put(artifact_input(WORLD_JOBS_KEY, "not json"))), VALIDATION_ERROR);
  EXPECT_EQ(error(put(artifact_input(DOSHA_KEY, json::read_json(R"([{"item":"Kitchen","dirKey":"SE"}])").value()))),
            VALIDATION_ERROR);
  // Only the main window.
  m_harness->send(json::object({{"op", "window-open"}, {"label", "call-1"}, {"url", "index.html"}}));
  ASSERT_TRUE(m_harness->next());
  EXPECT_EQ(error(invoke("spatial_migration_artifact_put",
                         json::object({{"access", m_import.access()}, {"input", artifact_input(PLAN_KEY, plan_value)}}),
                         "call-1")),
            LOCKED_ERROR);
}

TEST_F(RoadHarness, TransitionAndAdvanceRefusals) {
  imported();
  value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
  recorded();
  artifacts_put();
  struct Case {
    const char* name;
    std::string_view key;
    const char* pointer;
    json::Document replacement;
  };
  const Case cases[] = {
      {"expected status not PENDING", PLAN_KEY, "/expectedStatus", "IMPORTED"},
      {"next status PENDING", PLAN_KEY, "/nextStatus", "PENDING"},
      {"a disposition the report did not give", PLAN_KEY, "/nextStatus", "SKIPPED_AMBIGUOUS"},
      {"both a revision and an artifact", PLAN_KEY, "/destination/revisionId", m_import.revision_id},
      {"a revision id that is no UUID v7", FLOORPLAN_KEY, "/destination/revisionId", "rev-1"},
      {"another recovery reference", PLAN_KEY, "/destination/recoveryReference", "backup-other"},
      {"warnings other than the report's", PLAN_KEY, "/warnings", json::array({"X"})},
      {"a warning that is a number", DOSHA_KEY, "/warnings", json::array({1})},
      {"recovery only without warnings", WORLD_JOBS_KEY, "/warnings", nullptr},
      {"an item of another owner", PLAN_KEY, "/ownerId", "owner-2"},
      {"an item id that is no checksum", PLAN_KEY, "/itemId", "item-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Document in = transition_input(c.key);
    ASSERT_TRUE(in.set(c.pointer, c.replacement));
    EXPECT_EQ(error(transition(in)), VALIDATION_ERROR);
  }
  // A destination over 128 KiB.
  json::Document big = transition_input(PLAN_KEY);
  big.set("/destination/recoveryReference", std::string(131073, 'a'));
  EXPECT_EQ(error(transition(big)), VALIDATION_ERROR);
  // Nothing moved: every item is PENDING still, and the advance waits for them.
  EXPECT_EQ(error(advance("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED")), CONFLICT_ERROR);

  // Advances: an inventory checksum of another run, an invalid time or project id, an unknown
  // stage name (refused by the reader, which lists the seven).
  json::Document other = advance_input("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", T1);
  other.set("/inventoryChecksum", std::string(64, 'a'));
  EXPECT_EQ(error(invoke("spatial_migration_stage_advance", json::object({{"input", other}}))), CONFLICT_ERROR);
  json::Document bad_time = advance_input("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", "later");
  EXPECT_EQ(error(invoke("spatial_migration_stage_advance", json::object({{"input", bad_time}}))), VALIDATION_ERROR);
  json::Document bad_project = advance_input("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", T1);
  bad_project.set("/projectId", "");
  EXPECT_EQ(error(invoke("spatial_migration_stage_advance", json::object({{"input", bad_project}}))), VALIDATION_ERROR);
  json::Document unknown = advance_input("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", T1);
  unknown.set("/next", "DONE");
  const json::Document refused = invoke("spatial_migration_stage_advance", json::object({{"input", unknown}}));
  ASSERT_EQ(refused["ok"], false);
  const std::string message(refused["error"].as_string());
  for (std::string_view stage : {"INVENTORIED", "BACKUP_COMPLETE", "PROJECT_CREATED", "REVISIONS_IMPORTED",
                                 "ARTIFACTS_IMPORTED", "VERIFIED", "LEGACY_HIDDEN"}) {
    EXPECT_NE(message.find(stage), std::string::npos) << message;
  }
  EXPECT_EQ(run()["stage"], "REVISIONS_IMPORTED");
}

TEST_F(RoadHarness, TheRoadWithoutAFloorPlan) {
  ImportFixture bare;
  bare.run_id = "run-bare";
  bare.backup_id = "backup-run-bare";
  bare.missing(FLOORPLAN_KEY).stored(PLAN_KEY, "[]").stored(PROPERTY_KEY, "home");
  const json::Document inventory = bare.inventory();
  backed_up(bare.run_id, inventory);
  const std::string plan_sum(inventory["sources"][position_of(PLAN_KEY)]["sourceChecksum"].as_string());
  const std::string property_sum(inventory["sources"][position_of(PROPERTY_KEY)]["sourceChecksum"].as_string());
  for (auto [key, sum] : {std::pair{PLAN_KEY, plan_sum}, std::pair{PROPERTY_KEY, property_sum}}) {
    value(invoke("spatial_migration_item_record", json::object({{"input", json::object({{"ownerId", OWNER},
                                                                                        {"runId", bare.run_id},
                                                                                        {"sourceKey", key},
                                                                                        {"sourceChecksum", sum},
                                                                                        {"status", "PENDING"},
                                                                                        {"updatedAt", CREATED}})}})));
  }
  const auto move = [&](std::string_view key, const std::string& sum, std::string_view status,
                        const json::Value& warnings) {
    return invoke(
        "spatial_migration_item_transition",
        json::object({{"input", json::object({{"ownerId", OWNER},
                                              {"itemId", item_id(bare.run_id, key, sum)},
                                              {"expectedStatus", "PENDING"},
                                              {"nextStatus", status},
                                              {"destination", json::object({{"recoveryReference", bare.backup_id}})},
                                              {"warnings", warnings},
                                              {"updatedAt", T1}})}}));
  };
  const json::Document no_plan = json::array({"NO_VALID_FLOORPLAN"});
  // An attachment is skipped, anything else kept in the backup only; the other way round, or
  // without the missing floor plan among the warnings, is refused.
  EXPECT_EQ(error(move(PLAN_KEY, plan_sum, "SKIPPED_AMBIGUOUS", no_plan)), VALIDATION_ERROR);
  EXPECT_EQ(error(move(PLAN_KEY, plan_sum, "RECOVERY_ONLY", json::array())), VALIDATION_ERROR);
  EXPECT_EQ(error(move(PROPERTY_KEY, property_sum, "RECOVERY_ONLY", no_plan)), VALIDATION_ERROR);
  const json::Document kept = value(move(PLAN_KEY, plan_sum, "RECOVERY_ONLY", no_plan));
  EXPECT_EQ(kept["status"], "RECOVERY_ONLY");
  EXPECT_EQ(kept["warnings"], no_plan);
  EXPECT_EQ(value(move(PLAN_KEY, plan_sum, "RECOVERY_ONLY", no_plan)), kept);
  EXPECT_EQ(value(move(PROPERTY_KEY, property_sum, "SKIPPED_AMBIGUOUS", no_plan))["status"], "SKIPPED_AMBIGUOUS");

  // Rolled back with no project: allowed; a reference that is not its backup is not.
  const auto roll = [&](const std::string& reference, const std::string& restored) {
    return invoke("spatial_migration_rollback",
                  json::object({{"input", json::object({{"ownerId", OWNER},
                                                        {"runId", bare.run_id},
                                                        {"recoveryReference", reference},
                                                        {"restoredInventoryChecksum", restored},
                                                        {"updatedAt", T2}})}}));
  };
  EXPECT_EQ(error(roll("backup-run-1", bare.inventory_checksum())), CONFLICT_ERROR);
  EXPECT_EQ(error(roll(bare.backup_id, std::string(64, 'b'))), CONFLICT_ERROR);
  EXPECT_EQ(error(roll(bare.backup_id + " ", bare.inventory_checksum())), VALIDATION_ERROR);
  const json::Document rolled = value(roll(bare.backup_id, bare.inventory_checksum()));
  EXPECT_EQ(rolled["resolution"], "ROLLED_BACK");
  EXPECT_EQ(rolled["projectId"], nullptr);
  EXPECT_EQ(value(roll(bare.backup_id, bare.inventory_checksum())), rolled);
  // A changed checksum is refused on the replay too.
  EXPECT_EQ(error(roll(bare.backup_id, std::string(64, 'b'))), CONFLICT_ERROR);
}

TEST_F(RoadHarness, RollbackRefusals) {
  // No backup yet: INVENTORIED.
  value(begin(m_import.begin_input()));
  EXPECT_EQ(error(rollback(rollback_input(m_import.backup_id))), CONFLICT_ERROR);
  value(store_backup(m_import.backup_input()));
  value(create_project(m_import.project_create_input()));
  // A project and a stage before the last.
  EXPECT_EQ(error(rollback(rollback_input(m_import.backup_id))), CONFLICT_ERROR);
  value(append_import(m_import.append_args(m_import.revision())));
  value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
  recorded();
  artifacts_put();
  transitioned();
  for (auto [from, to] :
       {std::pair{"REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED"}, std::pair{"ARTIFACTS_IMPORTED", "VERIFIED"}}) {
    value(advance(from, to));
    EXPECT_EQ(error(rollback(rollback_input(m_import.backup_id))), CONFLICT_ERROR);
  }
  value(advance("VERIFIED", "LEGACY_HIDDEN"));
  // User work in the visible project: an artifact of its own.
  json::Document own = json::object({{"artifactId", "users-own"},
                                     {"ownerId", m_import.owner},
                                     {"projectId", project()},
                                     {"revisionId", m_import.revision_id},
                                     {"kind", "NOTE"},
                                     {"label", "Mine"},
                                     {"payload", json::object({{"n", 1}})},
                                     {"engineVersion", "v1"},
                                     {"engineProvenance", json::object()},
                                     {"createdAt", T1}});
  json::Document wrong_checksum = rollback_input(m_import.backup_id);
  wrong_checksum.set("/restoredInventoryChecksum", std::string(64, 'c'));
  EXPECT_EQ(error(rollback(wrong_checksum)), CONFLICT_ERROR);
  EXPECT_EQ(error(rollback(rollback_input("backup-other"))), CONFLICT_ERROR);
  json::Document other_owner = rollback_input(m_import.backup_id);
  other_owner.set("/ownerId", "owner-2");
  EXPECT_EQ(error(rollback(other_owner)), VALIDATION_ERROR);
  value(invoke("spatial_artifact_put", json::object({{"input", own}})));
  EXPECT_EQ(error(rollback(rollback_input(m_import.backup_id))), CONFLICT_ERROR);
  EXPECT_EQ(run()["resolution"], "ACTIVE");
  EXPECT_NE(visible_project(), nullptr);
}

TEST_F(RoadHarness, RacedMovesOneWinsNothingHalfWritten) {
  imported();
  value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
  recorded();
  artifacts_put();
  // Two transitions of one item with other times: one wins, the other is refused.
  const auto moves =
      invoke_all("spatial_migration_item_transition", {json::object({{"input", transition_input(PLAN_KEY, T1)}}),
                                                       json::object({{"input", transition_input(PLAN_KEY, T2)}})});
  const bool first_won = moves[0]["ok"] == true;
  EXPECT_NE(first_won, moves[1]["ok"] == true);
  EXPECT_EQ(error(moves[first_won ? 1 : 0]), CONFLICT_ERROR);
  const json::Document winner = value(moves[first_won ? 0 : 1]);
  // The same transition twice at once: both answer the one stored item.
  const auto same =
      invoke_all("spatial_migration_item_transition", {json::object({{"input", transition_input(PROPERTY_KEY)}}),
                                                       json::object({{"input", transition_input(PROPERTY_KEY)}})});
  EXPECT_EQ(value(same[0]), value(same[1]));
  for (std::string_view key : {FLOORPLAN_KEY, DOSHA_KEY, WORLD_JOBS_KEY}) value(transition(transition_input(key)));
  json::Document stored_plan = transition_input(PLAN_KEY, std::string(winner["updatedAt"].as_string()));
  EXPECT_EQ(value(transition(stored_plan)), winner);

  // Two advances of one run with other times: one wins, the other is a conflict; the run carries
  // the winner's time.
  const auto advances =
      invoke_all("spatial_migration_stage_advance",
                 {json::object({{"input", advance_input("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", T1)}}),
                  json::object({{"input", advance_input("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", T2)}})});
  const bool first_advanced = advances[0]["ok"] == true;
  EXPECT_NE(first_advanced, advances[1]["ok"] == true);
  EXPECT_EQ(error(advances[first_advanced ? 1 : 0]), CONFLICT_ERROR);
  EXPECT_EQ(run(), value(advances[first_advanced ? 0 : 1]));
  // The same advance twice at once: both answer the one run.
  const auto twice = invoke_all("spatial_migration_stage_advance",
                                {json::object({{"input", advance_input("ARTIFACTS_IMPORTED", "VERIFIED", T1)}}),
                                 json::object({{"input", advance_input("ARTIFACTS_IMPORTED", "VERIFIED", T1)}})});
  EXPECT_EQ(value(twice[0]), value(twice[1]));
  EXPECT_EQ(run()["stage"], "VERIFIED");
}

TEST_F(RoadHarness, EveryMigrationCommandFromAnotherWindowIsLocked) {
  road_to("VERIFIED");
  m_harness->send(json::object({{"op", "window-open"}, {"label", "call-1"}, {"url", "index.html"}}));
  ASSERT_TRUE(m_harness->next());
  const json::Document rows[] = {
      json::array({"spatial_migration_begin", json::object({{"input", m_import.begin_input()}})}),
      json::array({"spatial_migration_get", json::object({{"ownerId", OWNER}, {"runId", m_import.run_id}})}),
      json::array({"spatial_migration_backup_store", json::object({{"input", m_import.backup_input()}})}),
      json::array({"spatial_migration_backup_read", json::object({{"ownerId", OWNER}, {"runId", m_import.run_id}})}),
      json::array({"spatial_migration_project_create", json::object({{"input", m_import.project_create_input()}})}),
      json::array({"spatial_migration_revision_append", m_import.append_args(m_import.revision())}),
      json::array({"spatial_migration_item_record",
                   json::object({{"input", json::object({{"ownerId", OWNER},
                                                         {"runId", m_import.run_id},
                                                         {"sourceKey", PLAN_KEY},
                                                         {"sourceChecksum", checksum(PLAN_KEY)},
                                                         {"status", "PENDING"},
                                                         {"updatedAt", CREATED}})}})}),
      json::array({"spatial_migration_item_get",
                   json::object({{"ownerId", OWNER}, {"runId", m_import.run_id}, {"itemId", item(PLAN_KEY)}})}),
      json::array({"spatial_migration_item_transition", json::object({{"input", transition_input(PLAN_KEY)}})}),
      json::array({"spatial_migration_rollback", json::object({{"input", rollback_input(m_import.backup_id)}})}),
      json::array({"spatial_migration_artifact_put",
                   json::object({{"access", m_import.access()}, {"input", artifact_input(PROPERTY_KEY, "home")}})}),
      json::array(
          {"spatial_migration_recovery_export",
           json::object({{"ownerId", OWNER}, {"runId", m_import.run_id}, {"passphrase", "twelve bytes long"}})}),
      // Last: the step it takes from the main window ends the artifacts' stage.
      json::array({"spatial_migration_stage_advance",
                   json::object({{"input", advance_input("VERIFIED", "LEGACY_HIDDEN", T1)}})}),
  };
  for (const json::Document& row : rows) {
    SCOPED_TRACE(row[0].as_string());
    const std::string cmd(row[0].as_string());
    // Past every entry check from the main window (answered by the command's own work), LOCKED
    // from any other.
    const json::Document from_main = invoke(cmd, row[1]);
    EXPECT_TRUE(from_main["ok"] == true || from_main["error"] == CONFLICT_ERROR) << text_of(from_main);
    EXPECT_EQ(error(invoke(cmd, row[1], "call-1")), LOCKED_ERROR);
  }
  // The recovery import needs a valid envelope: one exported just now.
  const json::Document envelope = value(
      invoke("spatial_migration_recovery_export",
             json::object({{"ownerId", OWNER}, {"runId", m_import.run_id}, {"passphrase", "twelve bytes long"}})));
  const json::Document import_args = json::object({{"passphrase", "twelve bytes long"},
                                                   {"envelope", envelope},
                                                   {"expectedOwnerId", OWNER},
                                                   {"expectedRunId", m_import.run_id},
                                                   {"expectedBackupId", m_import.backup_id},
                                                   {"expectedInventoryChecksum", m_import.inventory_checksum()}});
  EXPECT_EQ(invoke("spatial_migration_recovery_import", import_args)["ok"], true);
  EXPECT_EQ(error(invoke("spatial_migration_recovery_import", import_args, "call-1")), LOCKED_ERROR);
}

TEST_F(RoadHarness, KilledBetweenAndDuringTheMovesNothingAnsweredIsLost) {
  imported();
  value(advance("PROJECT_CREATED", "REVISIONS_IMPORTED"));
  recorded();
  const json::Document plan_value = json::read_json(R"({"layers":[1,2]})").value();
  struct Move {
    std::string cmd;
    json::Document args;
  };
  std::vector<Move> moves = {
      {"spatial_migration_artifact_put",
       json::object({{"access", m_import.access()}, {"input", artifact_input(PLAN_KEY, plan_value)}})},
      {"spatial_migration_artifact_put",
       json::object({{"access", m_import.access()}, {"input", artifact_input(PROPERTY_KEY, "home")}})},
  };
  for (std::string_view key : {FLOORPLAN_KEY, PLAN_KEY, PROPERTY_KEY, DOSHA_KEY, WORLD_JOBS_KEY}) {
    moves.push_back({"spatial_migration_item_transition", json::object({{"input", transition_input(key)}})});
  }
  for (auto [from, to] : {std::pair{"REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED"},
                          std::pair{"ARTIFACTS_IMPORTED", "VERIFIED"}, std::pair{"VERIFIED", "LEGACY_HIDDEN"}}) {
    moves.push_back({"spatial_migration_stage_advance", json::object({{"input", advance_input(from, to, T1)}})});
  }
  moves.push_back({"spatial_migration_rollback", json::object({{"input", rollback_input(m_import.backup_id)}})});

  const auto seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<json::Document> answered;
  std::uint64_t id = 2'000'000;
  while (answered.size() < moves.size()) {
    // Answer a few moves, then send one more and kill the application while it works on it.
    const std::size_t stop = std::uniform_int_distribution<std::size_t>(answered.size(), moves.size() - 1)(random);
    for (std::size_t i = answered.size(); i < stop; ++i) answered.push_back(value(invoke(moves[i].cmd, moves[i].args)));
    m_harness->send_raw(R"({"op":"invoke","id":)" + std::to_string(++id) + R"(,"cmd":")" + moves[stop].cmd +
                        R"(","args":)" + text_of(moves[stop].args) + "}");
    m_harness.reset();  // SIGKILL
    m_harness = std::make_unique<test::HarnessClient>(
        test::HarnessClient::Options{.program = VL_HARNESS_PATH, .root = m_dir.path()});
    ASSERT_TRUE(m_harness->wait_ready()) << m_harness->stderr_text();
    ASSERT_EQ(value(m_harness->invoke("spatial_project_unlock")), json::object({{"state", "UNLOCKED"}}));
    // Everything answered is there: each answered item as it was answered, the run at least where
    // the last answered step left it; the interrupted move, sent again, completes or replays.
    for (std::size_t i = 0; i < answered.size(); ++i) {
      if (moves[i].cmd == "spatial_migration_item_transition") {
        EXPECT_EQ(value(invoke(
                      "spatial_migration_item_get",
                      json::object({{"ownerId", OWNER}, {"runId", m_import.run_id}, {"itemId", answered[i]["id"]}}))),
                  answered[i]);
      }
    }
    const auto rank = [](const json::Value& stage) {
      const std::vector<std::string_view> order = {"REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", "VERIFIED",
                                                   "LEGACY_HIDDEN"};
      return std::find(order.begin(), order.end(), stage.as_string()) - order.begin();
    };
    const json::Document now = run();
    for (std::size_t i = 0; i < answered.size(); ++i) {
      if (moves[i].cmd == "spatial_migration_stage_advance") {
        EXPECT_GE(rank(now["stage"]), rank(answered[i]["stage"]));
      }
    }
    answered.push_back(value(invoke(moves[stop].cmd, moves[stop].args)));
  }
  EXPECT_EQ(run()["resolution"], "ROLLED_BACK");
  EXPECT_EQ(visible_project(), nullptr);
}

}  // namespace
}  // namespace vl::migration::testing
