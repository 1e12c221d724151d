// The migrated project through the real application: created hidden with the run's step to
// PROJECT_CREATED, replayed while nothing changes, refused when it does not agree with the backed-up
// floor plan or the run, and invisible to the ordinary project commands.
#include "harness_fixture.hpp"

#include "vl/test/spatial/revision.hpp"

#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vl::migration::testing {
namespace {

const std::string UPDATED = "2026-03-02T09:00:00Z";

class ProjectHarness : public MigrationHarness {
protected:
  void backed_up_import() {
    value(begin(m_import.begin_input()));
    value(store_backup(m_import.backup_input()));
  }
  json::Document run() { return value(get_run(m_import.run_id)); }

  ImportFixture m_import;
};

TEST_F(ProjectHarness, CreatesTheHiddenProjectAndAnswersItsReplays) {
  backed_up_import();
  const std::string line = invoke_text("spatial_migration_project_create",
                                       text_of(json::object({{"input", m_import.project_create_input(UPDATED)}})));
  const auto answer = json::read_json(line).value();
  const json::Document created = value(answer);
  // {"run", "project"}, in this order, each as its own command answers it.
  EXPECT_LT(line.find("\"run\""), line.find("\"project\""));
  EXPECT_EQ(created["run"], run());
  EXPECT_EQ(created["run"]["stage"], "PROJECT_CREATED");
  EXPECT_EQ(created["run"]["projectId"], m_import.project_id);
  EXPECT_EQ(created["run"]["updatedAt"], UPDATED);
  const json::Value& project = created["project"];
  EXPECT_EQ(project, json::object({{"id", m_import.project_id},
                                   {"ownerId", OWNER},
                                   {"organizationId", nullptr},
                                   {"title", m_import.title},
                                   {"propertyProgram", "residential"},
                                   {"locale", m_import.locale},
                                   {"displayUnit", "metre"},
                                   {"activeRevisionId", nullptr},
                                   {"activeRevisionHash", nullptr},
                                   {"activeRevisionNumber", 0},
                                   {"createdAt", m_import.captured_at()},
                                   {"updatedAt", m_import.captured_at()},
                                   {"deletedAt", nullptr}}));

  // The same request again: the same project, the run as it stands, nothing written.
  EXPECT_EQ(value(create_project(m_import.project_create_input(UPDATED))), created);
  // The same request as the array of its five values, the project as the array of its eight.
  const json::Document p = m_import.project();
  const json::Document as_arrays =
      json::array({OWNER, m_import.run_id, m_import.inventory_checksum(),
                   json::array({p["projectId"], p["ownerId"], nullptr, p["title"], p["propertyProgram"], p["locale"],
                                p["displayUnit"], p["createdAt"]}),
                   UPDATED});
  EXPECT_EQ(value(create_project(as_arrays)), created);
  // Another updatedAt while the run is still at PROJECT_CREATED is not that request.
  EXPECT_EQ(error(create_project(m_import.project_create_input("2026-03-02T09:00:01Z"))), CONFLICT_ERROR);
  // Another project for the run, once it has one.
  ImportFixture other = m_import;
  other.project_id = "legacy-proj-2";
  EXPECT_EQ(error(create_project(other.project_create_input(UPDATED))), CONFLICT_ERROR);
  EXPECT_EQ(run(), created["run"]);
}

TEST_F(ProjectHarness, TheOrdinaryProjectCommandsDoNotSeeIt) {
  with_project(m_import);
  const std::string pid = m_import.project_id;
  EXPECT_EQ(value(invoke("spatial_project_get", json::object({{"ownerId", OWNER}, {"projectId", pid}}))), nullptr);
  EXPECT_EQ(value(invoke("spatial_project_list", json::object({{"ownerId", OWNER}}))), json::array());
  // Its id is taken all the same: an ordinary creation of it is a conflict.
  json::Document ordinary = m_import.project();
  EXPECT_EQ(error(invoke("spatial_project_create", json::object({{"input", ordinary}}))), CONFLICT_ERROR);
  // And the ordinary append cannot reach it.
  auto revision = m_import.revision();
  revision.migration_report.reset();
  const auto append =
      invoke("spatial_revision_append",
             json::object(
                 {{"ownerId", OWNER}, {"projectId", pid}, {"input", spatial::testing::revision_input_json(revision)}}));
  EXPECT_EQ(append["ok"], false) << text_of(append);
}

TEST_F(ProjectHarness, RefusesWhatDoesNotAgreeWithTheFloorPlanOrTheRun) {
  backed_up_import();
  struct Case {
    const char* name;
    std::function<void(json::Document&)> edit;
    json::Document error;
  };
  const Case cases[] = {
      {"another property program", [](json::Document& i) { i.set("/project/propertyProgram", "retail"); },
       VALIDATION_ERROR},
      {"display unit foot", [](json::Document& i) { i.set("/project/displayUnit", "foot"); }, VALIDATION_ERROR},
      {"created a second after the capture",
       [](json::Document& i) { i.set("/project/createdAt", "2024-03-01T10:00:01Z"); }, VALIDATION_ERROR},
      {"the capture time written with an offset",
       [](json::Document& i) { i.set("/project/createdAt", "2024-03-01T10:00:00+00:00"); }, VALIDATION_ERROR},
      {"a project of another owner", [](json::Document& i) { i.set("/project/ownerId", "owner-2"); }, VALIDATION_ERROR},
      {"an owner the project rule refuses",
       [](json::Document& i) {
         i.set("/ownerId", " owner-1");
         i.set("/project/ownerId", " owner-1");
       },
       VALIDATION_ERROR},
      {"a project id the rule refuses", [](json::Document& i) { i.set("/project/projectId", "_p"); }, VALIDATION_ERROR},
      {"updatedAt not a time", [](json::Document& i) { i.set("/updatedAt", "2026-03-02 09:00:00"); }, VALIDATION_ERROR},
      {"an upper-case inventory checksum",
       [](json::Document& i) {
         std::string sum(i["inventoryChecksum"].as_string());
         for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         i.set("/inventoryChecksum", sum);
       },
       VALIDATION_ERROR},
      {"another inventory", [](json::Document& i) { i.set("/inventoryChecksum", std::string(64, 'e')); },
       CONFLICT_ERROR},
      {"another owner's run",
       [](json::Document& i) {
         i.set("/ownerId", "owner-2");
         i.set("/project/ownerId", "owner-2");
       },
       VALIDATION_ERROR},
      {"no such run", [](json::Document& i) { i.set("/runId", "run-9"); }, VALIDATION_ERROR},
  };
  const json::Document before = run();
  for (const Case& c : cases) {
    json::Document input = m_import.project_create_input(UPDATED);
    c.edit(input);
    EXPECT_EQ(error(create_project(input)), c.error) << c.name;
  }
  EXPECT_EQ(run(), before) << "nothing written";
  // The honest request still creates: nothing of the refusals was left behind.
  EXPECT_EQ(value(create_project(m_import.project_create_input(UPDATED)))["run"]["stage"], "PROJECT_CREATED");
}

TEST_F(ProjectHarness, TheBackupAndTheRunDecideBeforeTheProject) {
  // A run without its backup: VALIDATION, however wrong the project is besides.
  value(begin(m_import.begin_input()));
  json::Document input = m_import.project_create_input(UPDATED);
  EXPECT_EQ(error(create_project(input)), VALIDATION_ERROR);
  input.set("/project/displayUnit", "foot");
  EXPECT_EQ(error(create_project(input)), VALIDATION_ERROR);
  value(store_backup(m_import.backup_input()));

  // A project id another owner holds: CONFLICT, and the run stays where it was.
  value(invoke("spatial_project_create", json::object({{"input", json::object({{"projectId", m_import.project_id},
                                                                               {"ownerId", "owner-2"},
                                                                               {"title", "Theirs"},
                                                                               {"propertyProgram", "office"},
                                                                               {"locale", "en"},
                                                                               {"displayUnit", "metre"},
                                                                               {"createdAt", CREATED}})}})));
  EXPECT_EQ(error(create_project(m_import.project_create_input(UPDATED))), CONFLICT_ERROR);
  EXPECT_EQ(run()["stage"], "BACKUP_COMPLETE");
  EXPECT_EQ(run()["projectId"], nullptr);
}

TEST_F(ProjectHarness, TheProjectMustBeTheOneTheBackedUpFloorPlanFixes) {
  struct Case {
    const char* name;
    ImportFixture import;
    std::function<void(json::Document&)> edit = [](json::Document&) {};
  };
  std::vector<Case> cases;
  {
    // The shop's plan makes a retail project; a residential one does not agree with it.
    json::Document plan = floor_plan();
    plan.set("/propertyType", "shop");
    ImportFixture shop;
    shop.plan(plan, floor_plan_warnings());
    cases.push_back({"a shop's plan with a residential project", shop,
                     [](json::Document& i) { i.set("/project/propertyProgram", "residential"); }});
  }
  {
    ImportFixture malformed_plan;
    malformed_plan.stored(FLOORPLAN_KEY, "{\"id\":", malformed()).stored(PLAN_KEY, "[]");
    cases.push_back({"a malformed floor plan", malformed_plan});
  }
  {
    ImportFixture no_plan;
    no_plan.missing(FLOORPLAN_KEY).stored(PLAN_KEY, "[]");
    cases.push_back({"no floor plan at all", no_plan});
  }
  int n = 0;
  for (auto& c : cases) {
    c.import.run_id = "run-" + std::to_string(++n);
    c.import.backup_id = "backup-" + c.import.run_id;
    value(begin(c.import.begin_input()));
    value(store_backup(c.import.backup_input()));
    json::Document input = c.import.project_create_input(UPDATED);
    c.edit(input);
    EXPECT_EQ(error(create_project(input)), VALIDATION_ERROR) << c.name;
    EXPECT_EQ(value(get_run(c.import.run_id))["stage"], "BACKUP_COMPLETE") << c.name;
  }
}

TEST_F(ProjectHarness, CallWindowsAndALockedRepository) {
  backed_up_import();
  const json::Document input = m_import.project_create_input(UPDATED);
  ASSERT_TRUE(
      m_harness->invoke("plugin:window|create", json::object({{"label", "call-1"}, {"url", "index.html"}}))["ok"]
          .as_bool());
  EXPECT_EQ(error(invoke("spatial_migration_project_create", json::object({{"input", input}}), "call-1")),
            LOCKED_ERROR);
  value(invoke("spatial_project_lock", json::object()));
  EXPECT_EQ(error(create_project(input)), LOCKED_ERROR);
  // An invalid request is judged before the repository is looked at.
  json::Document invalid = input;
  invalid.set("/project/displayUnit", "league");
  EXPECT_EQ(error(create_project(invalid)), VALIDATION_ERROR);
  value(invoke("spatial_project_unlock", json::object()));
  EXPECT_EQ(value(create_project(input))["run"]["stage"], "PROJECT_CREATED");
}

}  // namespace
}  // namespace vl::migration::testing
