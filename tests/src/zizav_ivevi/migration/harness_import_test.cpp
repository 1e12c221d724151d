// The import revision through the real application: appended to the hidden project when it is
// exactly the conversion the migration derives from the sealed backup, replayed, and refused with
// VALIDATION (nothing written) for each way it can differ; the access must name the run's project.
#include "harness_fixture.hpp"

#include "vl/test/spatial/revision.hpp"

#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vl::migration::testing {
namespace {

using spatial::SpatialRevisionAppendInput;

class ImportHarness : public MigrationHarness {
protected:
  ImportHarness() {
    m_import.stored(PLAN_KEY, R"({"layers":[1,2]})")
        .stored("vl-vastu-dosha-placements", R"([{"item":"Kitchen","dirKey":"SE"}])")
        .stored(WORLD_JOBS_KEY, "not json", malformed());
  }
  json::Document append(const SpatialRevisionAppendInput& in) { return append_import(m_import.append_args(in)); }
  json::Document run() { return value(get_run(m_import.run_id)); }

  ImportFixture m_import;
};

// The revision as the page sent it, written as the append answers it.
json::Document envelope_of(const SpatialRevisionAppendInput& in) {
  std::string text;
  EXPECT_TRUE(spatial::write_revision_envelope(in.revision, text));
  return json::read_json(text).value();
}

TEST_F(ImportHarness, AppendsTheImportRevisionAndReplaysIt) {
  with_project(m_import);
  const json::Document before = run();
  const auto in = m_import.revision();
  const std::string line = invoke_text("spatial_migration_revision_append", text_of(m_import.append_args(in)));
  const json::Document appended = value(json::read_json(line).value());
  EXPECT_LT(line.find("\"revision\""), line.find("\"replayed\""));
  EXPECT_LT(line.find("\"replayed\""), line.find("\"activeRevisionMoved\""));
  EXPECT_EQ(appended["revision"], envelope_of(in));
  EXPECT_EQ(appended["replayed"], false);
  EXPECT_EQ(appended["activeRevisionMoved"], true);
  // The run's stage is the stage advance's business: the append leaves it.
  EXPECT_EQ(run(), before);

  const json::Document again = value(append(in));
  EXPECT_EQ(again["revision"], appended["revision"]);
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["activeRevisionMoved"], false);

  // The same append with its input as the array of its four values, and its access as the array of
  // its four texts.
  const json::Document input = spatial::testing::revision_input_json(in);
  const json::Document arrays = json::object(
      {{"access", json::array({OWNER, m_import.run_id, m_import.inventory_checksum(), m_import.project_id})},
       {"input",
        json::array({input["revision"], input["commands"], input["engineProvenance"], input["migrationReport"]})}});
  EXPECT_EQ(value(append_import(arrays))["replayed"], true);

  // Still hidden: the ordinary read of the revision finds no project.
  EXPECT_EQ(value(invoke("spatial_revision_get", json::object({{"ownerId", OWNER},
                                                               {"projectId", m_import.project_id},
                                                               {"revisionId", m_import.revision_id}}))),
            nullptr);
}

TEST_F(ImportHarness, ContractMutationsAreValidationAndWriteNothing) {
  with_project(m_import);
  const json::Document before = run();
  using In = SpatialRevisionAppendInput;
  const auto report = [](std::function<void(json::Document&)> edit) {
    return [edit](In& in) {
      edit(*in.migration_report);
      seal_import(in);
    };
  };
  const auto snapshot = [](std::function<void(json::Document&)> edit) {
    return [edit](In& in) {
      edit(in.revision.snapshot);
      copy_snapshot_into_command(in);
      seal_import(in);
    };
  };
  struct Case {
    const char* name;
    std::function<void(In&)> edit;
  };
  const Case cases[] = {
      // An IMPORTED destination whose artifactId no transition could ever settle.
      {"a report artifactId that is not a string",
       report([](json::Document& r) { r.set("/sources/1/destination/artifactId", 42); })},
      {"a report revisionId that is not a string",
       report([](json::Document& r) { r.set("/sources/0/destination/revisionId", json::array()); })},
      {"report warnings in another order", report([](json::Document& r) {
         const json::Document first = json::Document::copy_of(r["sources"][0]["warnings"][0]);
         const json::Document second = json::Document::copy_of(r["sources"][0]["warnings"][1]);
         r.set("/sources/0/warnings/0", second);
         r.set("/sources/0/warnings/1", first);
       })},
      {"the declined placements imported", report([](json::Document& r) {
         r.set("/sources/2/disposition", "IMPORTED");
         r.set("/sources/2/destination/artifactId", "artifact-placements");
       })},
      {"the malformed source without its backup warning",
       report([](json::Document& r) { r.set("/sources/3/warnings", json::array({"PARSE_FAILED"})); })},
      {"the sources in another order", report([](json::Document& r) {
         const json::Document plan = json::Document::copy_of(r["sources"][1]);
         const json::Document placements = json::Document::copy_of(r["sources"][2]);
         r.set("/sources/1", placements);
         r.set("/sources/2", plan);
       })},
      {"a second source naming the import revision", report([](json::Document& r) {
         r.erase("/sources/1/destination/artifactId");
         r.set("/sources/1/destination/revisionId", "0190a5d0-0000-7000-8000-00000000a001");
       })},
      {"no report",
       [](In& in) {
         in.migration_report.reset();
         seal_import(in);
       }},
      {"metadata organizationId null", snapshot([](json::Document& d) { d.set("/metadata/organizationId", nullptr); })},
      {"metadata of another title", snapshot([](json::Document& d) { d.set("/metadata/title", "Another"); })},
      {"the plan's scale 2 written 2.0",
       snapshot([](json::Document& d) { d.set("/metadata/extensions/0/value/scale", 2.0); })},
      {"an entity without its extensions", snapshot([](json::Document& d) { d.erase("/levels/0/extensions"); })},
      {"the floor-plan extension at the top level instead", snapshot([](json::Document& d) {
         const json::Document list = json::Document::copy_of(d["metadata"]["extensions"]);
         d.set("/extensions", list);
         d.set("/metadata/extensions", json::array());
       })},
      {"engine provenance with a fourth key",
       [](In& in) {
         in.engine_provenance.set("/engine", "x");
         seal_import(in);
       }},
      {"engine provenance migrationVersion 1.0",
       [](In& in) {
         in.engine_provenance.set("/migrationVersion", 1.0);
         seal_import(in);
       }},
      {"an upper-case letter in the command key",
       [](In& in) {
         in.commands[0].idempotency_key.back() = 'F';
         seal_import(in);
       }},
      {"revision number 2",
       [](In& in) {
         in.revision.revision_number = 2;
         seal_import(in);
       }},
      {"another reason",
       [](In& in) {
         in.revision.reason = "Import";
         seal_import(in);
       }},
      {"a user author",
       [](In& in) {
         in.revision.author = spatial::SpatialActor{"user", OWNER};
         in.commands[0].actor = in.revision.author;
         seal_import(in);
       }},
      // Not resealed: the page's hashes must hold.
      {"a stale content hash", [](In& in) { in.revision.content_hash = std::string(64, '0'); }},
      {"a snapshot changed after sealing",
       [](In& in) {
         in.revision.snapshot.set("/metadata/title", "Changed");
         copy_snapshot_into_command(in);
       }},
  };
  for (const Case& c : cases) {
    In in = m_import.revision();
    c.edit(in);
    EXPECT_EQ(error(append(in)), VALIDATION_ERROR) << c.name;
  }
  EXPECT_EQ(run(), before);
  // Nothing of the refusals was stored: the honest revision is a new append, not a replay.
  EXPECT_EQ(value(append(m_import.revision()))["replayed"], false);
}

TEST_F(ImportHarness, TheAccessMustNameTheRunsProject) {
  with_project(m_import);
  const auto in = m_import.revision();
  const auto with_access = [&](const std::function<void(json::Document&)>& edit) {
    json::Document args = m_import.append_args(in);
    json::Document access = json::Document::copy_of(args["access"]);
    edit(access);
    args.set("/access", access);
    return append_import(args);
  };
  // A revision for another project, with an access that names it: CONFLICT, before the backup is
  // opened. An access naming another project than its revision is refused by the general checks.
  ImportFixture elsewhere = m_import;
  elsewhere.project_id = "proj-other";
  EXPECT_EQ(error(append_import(elsewhere.append_args(elsewhere.revision()))), CONFLICT_ERROR);
  EXPECT_EQ(error(with_access([](json::Document& a) { a.set("/projectId", "proj-other"); })), VALIDATION_ERROR);
  EXPECT_EQ(error(with_access([](json::Document& a) { a.set("/inventoryChecksum", std::string(64, 'e')); })),
            CONFLICT_ERROR);
  EXPECT_EQ(error(with_access([](json::Document& a) { a.set("/runId", "run-9"); })), VALIDATION_ERROR);
  EXPECT_EQ(error(with_access([](json::Document& a) { a.set("/projectId", "proj other"); })), VALIDATION_ERROR);
  EXPECT_EQ(error(with_access([](json::Document& a) { a.set("/inventoryChecksum", "abc"); })), VALIDATION_ERROR);

  // A run backed up but without a project yet.
  ImportFixture second;
  second.run_id = "run-2";
  second.backup_id = "backup-run-2";
  second.stored(PLAN_KEY, "[2]");
  value(begin(second.begin_input()));
  value(store_backup(second.backup_input()));
  EXPECT_EQ(error(append_import(second.append_args(second.revision()))), CONFLICT_ERROR);

  // A call window is refused first, even with an access that fails its checks; a locked
  // repository answers an invalid request VALIDATION and a valid one LOCKED.
  ASSERT_TRUE(
      m_harness->invoke("plugin:window|create", json::object({{"label", "call-1"}, {"url", "index.html"}}))["ok"]
          .as_bool());
  json::Document bad = m_import.append_args(in);
  bad.set("/access/projectId", "proj other");
  EXPECT_EQ(error(invoke("spatial_migration_revision_append", bad, "call-1")), LOCKED_ERROR);
  value(invoke("spatial_project_lock", json::object()));
  EXPECT_EQ(error(append_import(bad)), VALIDATION_ERROR);
  EXPECT_EQ(error(append(in)), LOCKED_ERROR);
  value(invoke("spatial_project_unlock", json::object()));
  EXPECT_EQ(value(append(in))["replayed"], false);
}

TEST_F(ImportHarness, TheProjectTakesOneImportRevisionOnly) {
  with_project(m_import);
  ASSERT_EQ(value(append(m_import.revision()))["replayed"], false);
  // Another import revision (new ids, a new command): the head is taken.
  ImportFixture other = m_import;
  other.revision_id = "0190a5d0-0000-7000-8000-00000000a002";
  other.command_id = "0190a5d0-0000-7000-8000-00000000c002";
  auto in = other.revision();
  in.commands[0].idempotency_key = "legacy-vastu-initialize-" + std::string(64, '0');
  seal_import(in);
  EXPECT_EQ(error(append(in)), CONFLICT_ERROR);
  // The same command under another revision: an idempotency conflict.
  EXPECT_EQ(error(append(other.revision())), CONFLICT_ERROR);
}

}  // namespace
}  // namespace vl::migration::testing
