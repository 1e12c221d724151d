// A run's last step repeated through vl-harness: spatial_migration_stage_advance from VERIFIED to
// LEGACY_HIDDEN sent again with its stored time re-verifies the whole import (the sealed backup
// opened and its inventory rebuilt, the import revision checked by the store and by the contract,
// every item with its artifact decrypted and bound to its source, the store's prerequisites) and
// answers the run unchanged. The floor is spatial_migration_backup_read of the same run in the same
// harness, which opens and re-verifies the backup alone, alternated with the replay in its
// benchmark (ratio_backup_read); BM_BackupReadThroughHarness is the floor alone.
#include "vl/test/harness_client.hpp"

#include "vl/bench/alternate.hpp"
#include "vl/test/migration/import.hpp"

#include "vl/json/writer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fx = vl::migration::testing;
using vl::json::Document;

// Every timestamp the walk sends is this one value, so each replay of the last advance carries the
// very time the walk already stored for it.
const std::string AT = "2026-03-03T10:00:00Z";
// These two keys are the only sources the walk puts artifacts for; they must match the keys given
// to `m_import.stored` in the constructor.
constexpr std::string_view PLAN_KEY = "vl-vastu-plan";
constexpr std::string_view PROPERTY_KEY = "vl-vastu-property";

// Encodes a JSON value as text; `.value()` takes encoding to succeed.
std::string text_of(const vl::json::Value& value) { return vl::json::encode_json_value(value).value(); }

class Road {
public:
  // Throws when the harness is not ready; because `road()` builds this lazily, that happens inside
  // the first benchmark that runs.
  Road() : m_client(vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH}) {
    if (!m_client.wait_ready()) throw std::runtime_error("harness not ready");
    // The repository is unlocked before any migration command, which needs it open.
    call("spatial_project_unlock", "{}");
    // The fixture holds just two small sources, a plan `[1,2,3]` and the property `home`, and
    // `put_artifact` rebuilds exactly these values as the artifacts' payloads.
    m_import.stored(PLAN_KEY, "[1,2,3]").stored(PROPERTY_KEY, "home");
    walk();
  }

  Document call(const std::string& cmd, const std::string& args) { return m_client.value_of(cmd, args); }
  // Wall time of one whole command in seconds, round trip through the harness included, in the
  // form that `SetIterationTime` and `subject_took` take.
  double timed(const std::string& cmd, const std::string& args) {
    const auto start = std::chrono::steady_clock::now();
    call(cmd, args);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Input of one stage advance from `expected` to `next`, bound to the fixture's owner, run and
  // inventory checksum.
  std::string advance_args(std::string_view expected, std::string_view next) const {
    return text_of(vl::json::object({{"input", vl::json::object({{"ownerId", m_import.owner},
                                                                 {"runId", m_import.run_id},
                                                                 {"inventoryChecksum", m_import.inventory_checksum()},
                                                                 {"expected", expected},
                                                                 {"next", next},
                                                                 {"updatedAt", AT}})}}));
  }
  // Unlike the other commands, the backup read takes its fields at the top level, with no `input`
  // wrapper.
  std::string backup_read_args() const {
    return text_of(vl::json::object({{"ownerId", m_import.owner}, {"runId", m_import.run_id}}));
  }

private:
  // The run from its begin to LEGACY_HIDDEN, every item settled as the report decides.
  void walk() {
    // Sends `value` wrapped as the command's `input`.
    const auto input = [this](const char* cmd, const Document& value) {
      call(cmd, text_of(vl::json::object({{"input", value}})));
    };
    // The run is built in the order the stages require: begin, backup, project, one revision, then
    // the first advance.
    input("spatial_migration_begin", m_import.begin_input());
    input("spatial_migration_backup_store", m_import.backup_input());
    input("spatial_migration_project_create", m_import.project_create_input());
    call("spatial_migration_revision_append", text_of(m_import.append_args(m_import.revision())));
    call("spatial_migration_stage_advance", advance_args("PROJECT_CREATED", "REVISIONS_IMPORTED"));

    // The report gives each source its checksum, disposition, destination and warnings, which the
    // item calls below copy unchanged.
    const Document report = m_import.report();
    for (const vl::json::Value& entry : report["sources"].items()) {
      const std::string key(entry["sourceKey"].as_string());
      // Each item is first recorded as PENDING, so the transition that follows can expect that
      // status.
      input("spatial_migration_item_record", vl::json::object({{"ownerId", m_import.owner},
                                                               {"runId", m_import.run_id},
                                                               {"sourceKey", key},
                                                               {"sourceChecksum", entry["sourceChecksum"]},
                                                               {"status", "PENDING"},
                                                               {"updatedAt", AT}}));
      // The artifact named by the report's destination is put before the item moves to its
      // disposition.
      if (key == PLAN_KEY || key == PROPERTY_KEY) put_artifact(entry);
      // The item id is derived from the run, key and source checksum, the same three the record
      // call sent.
      input("spatial_migration_item_transition",
            vl::json::object({{"ownerId", m_import.owner},
                              {"itemId", fx::item_id(m_import.run_id, key, entry["sourceChecksum"].as_string())},
                              {"expectedStatus", "PENDING"},
                              {"nextStatus", entry["disposition"]},
                              {"destination", entry["destination"]},
                              {"warnings", entry["warnings"]},
                              {"updatedAt", AT}}));
    }
    call("spatial_migration_stage_advance", advance_args("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED"));
    call("spatial_migration_stage_advance", advance_args("ARTIFACTS_IMPORTED", "VERIFIED"));
    // After this advance the run stands at LEGACY_HIDDEN, the state the replay benchmark sends
    // this same advance against.
    call("spatial_migration_stage_advance", advance_args("VERIFIED", "LEGACY_HIDDEN"));
  }

  void put_artifact(const vl::json::Value& entry) {
    const bool plan = entry["sourceKey"] == PLAN_KEY;
    // The payload value must equal what the fixture stored under that key: the array for the plan,
    // the string otherwise.
    const Document value = plan ? vl::json::array({1, 2, 3}) : Document("home");
    // The plan becomes a RECOVERY artifact and the property a LEGACY_ATTACHMENT; payload and
    // provenance both repeat the inventory checksum and the source's key and checksum.
    const Document input =
        vl::json::object({{"artifactId", entry["destination"]["artifactId"]},
                          {"ownerId", m_import.owner},
                          {"projectId", m_import.project_id},
                          {"revisionId", m_import.revision_id},
                          {"kind", plan ? "RECOVERY" : "LEGACY_ATTACHMENT"},
                          {"label", plan ? "Legacy image-overlay plan" : "Legacy property classification"},
                          {"payload", vl::json::object({{"migrationVersion", 1},
                                                        {"inventoryChecksum", m_import.inventory_checksum()},
                                                        {"sourceKey", entry["sourceKey"]},
                                                        {"sourceChecksum", entry["sourceChecksum"]},
                                                        {"parsedStatus", entry["parsedStatus"]},
                                                        {"role", entry["role"]},
                                                        {"value", value}})},
                          {"engineVersion", "legacy-vastu-migration-v1"},
                          {"engineProvenance", vl::json::object({{"migrationVersion", 1},
                                                                 {"inventoryChecksum", m_import.inventory_checksum()},
                                                                 {"sourceKey", entry["sourceKey"]},
                                                                 {"sourceChecksum", entry["sourceChecksum"]}})},
                          {"createdAt", AT}});
    // The put carries the fixture's access alongside its input.
    call("spatial_migration_artifact_put",
         text_of(vl::json::object({{"access", m_import.access()}, {"input", input}})));
  }

  vl::test::HarnessClient m_client;
  fx::ImportFixture m_import;
};

// One application for both measurements, so that they share its state and its warmth.
Road& road() {
  // Built on first use and kept until exit, so both benchmarks reuse one walked run rather than
  // walking it again.
  static std::unique_ptr<Road> instance = std::make_unique<Road>();
  return *instance;
}

void BM_BackupReadThroughHarness(benchmark::State& state) {
  Road& r = road();
  const std::string args = r.backup_read_args();
  // Only the call's own measured time is reported, through manual time.
  for (auto _ : state) state.SetIterationTime(r.timed("spatial_migration_backup_read", args));
}
BENCHMARK(BM_BackupReadThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

void BM_LegacyHiddenReplayThroughHarness(benchmark::State& state) {
  Road& r = road();
  // Built once, so every iteration replays an identical advance.
  const std::string args = r.advance_args("VERIFIED", "LEGACY_HIDDEN");
  const std::string backup_args = r.backup_read_args();
  // The floor returns its own measured time, matching the manual time the replay reports.
  vl::bench::Alternation alternation(state, "backup_read",
                                     [&] { return r.timed("spatial_migration_backup_read", backup_args); },
                                     {.unit = benchmark::kMillisecond, .manual_time = true});
  for (auto _ : state) {
    // The alternation signals a stop by returning false, which ends the loop early.
    if (!alternation.subject_took(r.timed("spatial_migration_stage_advance", args))) break;
  }
  alternation.finish();
}
// A fixed 100 iterations, the same count as the floor alone, keeps the two runs comparable.
BENCHMARK(BM_LegacyHiddenReplayThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

}  // namespace
