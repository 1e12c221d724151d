// The import revision through vl-harness: spatial_migration_revision_append of a migrated document
// against spatial_revision_append of the same document (same size, same one snapshot.initialize
// command) to an ordinary project, in the same run. The migration's append also reopens and checks
// the sealed backup (the inventory holding the floor plan) and runs the import contract; the
// ordinary append is the floor.
//
// The import revision carries its document in its one command, whose payload a revision append
// caps at 64 KiB: the largest document either append can take this way is just under that, and it
// is the size measured here. Beside it, in-process, the contract's checks of a 1 MiB import revision
// (metadata, revision, adapter document rules and report) against the document validation every
// append of that document runs anyway.
#include "vl/test/harness_client.hpp"
#include "vl/test/migration/import.hpp"
#include "vl/test/spatial/revision.hpp"

#include "vl/migration/contract.hpp"
#include "vl/migration/inventory.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/document.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

namespace fx = vl::migration::testing;
namespace mig = vl::migration;
namespace spatial = vl::spatial;
using vl::json::Document;

constexpr std::size_t COMMAND_PAYLOAD_LIMIT = 64 * 1024;
constexpr std::size_t LARGE_DOCUMENT_BYTES = 1024 * 1024;

// Run `n`'s import: its own plan id makes its inventory, and so its run, its own.
fx::ImportFixture import_of(std::size_t rooms, std::size_t n) {
  fx::ImportFixture import;
  const std::string suffix = std::to_string(n);
  import.plan(fx::office_plan(rooms, "bench-plan-" + suffix, false), fx::OFFICE_PLAN_WARNINGS).stored("vl-vastu-plan", "[1,2,3]");
  import.run_id = "run-" + suffix;
  import.backup_id = "backup-" + suffix;
  import.project_id = "legacy-" + suffix;
  import.revision_id = spatial::testing::uuid7(10000 + static_cast<unsigned>(n));
  import.command_id = spatial::testing::uuid7(20000 + static_cast<unsigned>(n));
  return import;
}

std::size_t payload_bytes(const spatial::SpatialRevisionAppendInput& in) {
  return spatial::encode_json_value(in.commands[0].payload).value().size();
}

// The most rooms whose import revision's command stays within the payload limit.
std::size_t largest_rooms() {
  static const std::size_t rooms = [] {
    std::size_t n = 1;
    while (payload_bytes(import_of(n * 2, 0).revision()) <= COMMAND_PAYLOAD_LIMIT) n *= 2;
    std::size_t low = n, high = n * 2;
    while (high - low > 1) {
      const std::size_t mid = (low + high) / 2;
      (payload_bytes(import_of(mid, 0).revision()) <= COMMAND_PAYLOAD_LIMIT ? low : high) = mid;
    }
    return low;
  }();
  return rooms;
}

std::string text_of(const vl::json::Value& value) { return vl::json::encode_json_value(value).value(); }

class Harness {
public:
  Harness() : m_client(vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH}) {
    if (!m_client.wait_ready()) throw std::runtime_error("harness not ready");
    call("spatial_project_unlock", "{}");
  }
  Document call(const std::string& cmd, const std::string& args) { return m_client.value_of(cmd, args); }
  // The wall time of one call, answered.
  double timed(const std::string& cmd, const std::string& args) {
    const auto start = std::chrono::steady_clock::now();
    Document value = call(cmd, args);
    const auto end = std::chrono::steady_clock::now();
    if (!(value["replayed"] == false)) std::abort();
    return std::chrono::duration<double>(end - start).count();
  }

private:
  vl::test::HarnessClient m_client;
};

void counters(benchmark::State& state, const spatial::SpatialRevisionAppendInput& in) {
  state.counters["snapshot_KiB"] = static_cast<double>(spatial::encode_json_value(in.revision.snapshot).value().size()) / 1024.0;
  state.counters["rooms"] = static_cast<double>(largest_rooms());
}

// The floor: the same document appended as revision 1 of an ordinary project of the owner.
void BM_OrdinaryAppendThroughHarness(benchmark::State& state) {
  Harness harness;
  std::size_t n = 0;
  spatial::SpatialRevisionAppendInput last;
  for (auto _ : state) {
    const fx::ImportFixture import = import_of(largest_rooms(), n++);
    // The migrated document as an ordinary project's first revision: the user's, without a report.
    const std::string project_id = "ordinary-" + std::to_string(n);
    spatial::SpatialRevisionAppendInput in = import.revision();
    in.revision.project_id = project_id;
    in.revision.author = spatial::SpatialActor{"user", import.owner};
    in.revision.snapshot.set("/metadata/projectId", project_id);
    in.commands[0].project_id = project_id;
    in.commands[0].actor = in.revision.author;
    in.commands[0].device_id = "device-1";
    in.migration_report.reset();
    in.engine_provenance = vl::json::object({{"engine", "local"}});
    fx::copy_snapshot_into_command(in);
    fx::seal_import(in);
    Document project = import.project();
    project.set("/projectId", project_id);
    harness.call("spatial_project_create", text_of(vl::json::object({{"input", project}})));
    const std::string args =
        text_of(vl::json::object({{"ownerId", import.owner}, {"projectId", project_id},
                                  {"input", spatial::testing::revision_input_json(in)}}));
    state.SetIterationTime(harness.timed("spatial_revision_append", args));
    last = std::move(in);
  }
  counters(state, last);
}
BENCHMARK(BM_OrdinaryAppendThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

void BM_ImportAppendThroughHarness(benchmark::State& state) {
  Harness harness;
  std::size_t n = 0;
  spatial::SpatialRevisionAppendInput last;
  for (auto _ : state) {
    const fx::ImportFixture import = import_of(largest_rooms(), n++);
    harness.call("spatial_migration_begin", text_of(vl::json::object({{"input", import.begin_input()}})));
    harness.call("spatial_migration_backup_store", text_of(vl::json::object({{"input", import.backup_input()}})));
    harness.call("spatial_migration_project_create",
                 text_of(vl::json::object({{"input", import.project_create_input()}})));
    spatial::SpatialRevisionAppendInput in = import.revision();
    const std::string args = text_of(import.append_args(in));
    state.SetIterationTime(harness.timed("spatial_migration_revision_append", args));
    last = std::move(in);
  }
  counters(state, last);
}
BENCHMARK(BM_ImportAppendThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// ---- The contract's checks of a 1 MiB import revision, in-process -------------------------------

struct LargeImport {
  fx::ImportFixture import;
  spatial::SpatialRevisionAppendInput input;
  mig::VerifiedInventory inventory;
  vl::store::ProjectRow project;
  std::size_t snapshot_bytes = 0;
};

const LargeImport& large_import() {
  static const LargeImport* large = [] {
    auto* l = new LargeImport;
    std::size_t rooms = 1000;
    for (;;) {
      l->import = import_of(rooms, 0);
      l->input = l->import.revision();
      l->snapshot_bytes = spatial::encode_json_value(l->input.revision.snapshot).value().size();
      if (l->snapshot_bytes >= LARGE_DOCUMENT_BYTES) break;
      rooms += rooms / 4;
    }
    const Document doc = l->import.inventory();
    l->inventory = mig::build_legacy_inventory(doc, fx::snapshot_checksum(doc)).value();
    const Document p = l->import.project();
    l->project = vl::store::ProjectRow{std::string(p["projectId"].as_string()),
                                       std::string(p["ownerId"].as_string()),
                                       std::nullopt,
                                       std::string(p["title"].as_string()),
                                       std::string(p["propertyProgram"].as_string()),
                                       std::string(p["locale"].as_string()),
                                       "metre",
                                       std::nullopt,
                                       std::nullopt,
                                       0,
                                       std::string(p["createdAt"].as_string()),
                                       std::string(p["createdAt"].as_string()),
                                       std::nullopt};
    return l;
  }();
  return *large;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(large_import().snapshot_bytes));
  state.counters["snapshot_MiB"] = static_cast<double>(large_import().snapshot_bytes) / (1024.0 * 1024.0);
}

void BM_LargeDocumentValidationFloor(benchmark::State& state) {
  const LargeImport& l = large_import();
  for (auto _ : state) {
    if (!spatial::validate_project_document(l.input.revision.snapshot, l.import.owner, l.import.project_id)) {
      std::abort();
    }
  }
  set_bytes(state);
}
BENCHMARK(BM_LargeDocumentValidationFloor)->Unit(benchmark::kMillisecond);

void BM_LargeImportContractChecks(benchmark::State& state) {
  const LargeImport& l = large_import();
  const spatial::MigrationAccessInput access{l.import.owner, l.import.run_id, l.import.inventory_checksum(),
                                             l.import.project_id};
  for (auto _ : state) {
    if (!mig::check_migration_snapshot_metadata(access, l.input, l.project) ||
        !mig::check_legacy_import_revision(l.input, l.import.backup_id, l.inventory) ||
        !mig::check_migration_report_sources(l.input.migration_report, access, l.import.backup_id,
                                             l.input.revision.revision_id, l.inventory)) {
      std::abort();
    }
  }
  set_bytes(state);
}
BENCHMARK(BM_LargeImportContractChecks)->Unit(benchmark::kMillisecond);

}  // namespace
