// The import revision through vl-harness, with a converted document of 1 MiB (an office plan of
// rooms alone, the most rooms whose document stays within 1 MiB), which its one snapshot.initialize
// command carries whole:
//
// - spatial_migration_revision_append of the migrated document against spatial_revision_append of
//   the same document (same size, same one command) to an ordinary project, in the same run. The
//   migration's append also reopens and checks the sealed backup (the inventory holding the floor
//   plan) and runs the import contract; the ordinary append is the floor.
// - The stage advance's re-verification of that stored revision: the advance to REVISIONS_IMPORTED
//   sent again with its stored time reopens the backup, has the store check the revision, rebuilds
//   it from its stored texts and runs the whole contract again, and answers the run unchanged.
//   The floor is spatial_revision_get of the same document as an ordinary project's revision, which
//   reads the stored texts back and writes them to the page without checking anything.
//
// Beside them, in-process, the contract's checks of the 1 MiB import revision (metadata, revision,
// adapter document rules and report) against the document validation every append of that document
// runs anyway.
//
// Each subject alternates with its floor in its benchmark, in the same application
// (ratio_ordinary_append, ratio_revision_get, ratio_document_validation); the floors' own
// benchmarks are the floors alone.
#include "vl/test/harness_client.hpp"

#include "vl/bench/alternate.hpp"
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

constexpr std::size_t DOCUMENT_BYTES = 1024 * 1024;
const std::string ADVANCED_AT = "2026-03-03T10:00:00Z";

// Run `n`'s import: its own plan id makes its inventory, and so its run, its own.
fx::ImportFixture import_of(std::size_t rooms, std::size_t n) {
  fx::ImportFixture import;
  const std::string suffix = std::to_string(n);
  import.plan(fx::office_plan(rooms, "bench-plan-" + suffix, false), fx::OFFICE_PLAN_WARNINGS)
      .stored("vl-vastu-plan", "[1,2,3]");
  import.run_id = "run-" + suffix;
  import.backup_id = "backup-" + suffix;
  import.project_id = "legacy-" + suffix;
  import.revision_id = spatial::testing::uuid7(10000 + static_cast<unsigned>(n));
  import.command_id = spatial::testing::uuid7(20000 + static_cast<unsigned>(n));
  return import;
}

std::size_t document_bytes(const spatial::SpatialRevisionAppendInput& in) {
  return spatial::encode_json_value(in.revision.snapshot).value().size();
}

// The most rooms whose converted document stays within DOCUMENT_BYTES.
std::size_t rooms() {
  static const std::size_t count = [] {
    const auto fits = [](std::size_t n) { return document_bytes(import_of(n, 0).revision()) <= DOCUMENT_BYTES; };
    std::size_t n = 1;
    while (fits(n * 2)) n *= 2;
    std::size_t low = n, high = n * 2;
    while (high - low > 1) {
      const std::size_t mid = (low + high) / 2;
      (fits(mid) ? low : high) = mid;
    }
    return low;
  }();
  return count;
}

std::string text_of(const vl::json::Value& value) { return vl::json::encode_json_value(value).value(); }

class Harness {
public:
  Harness() : m_client(vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH}) {
    if (!m_client.wait_ready()) throw std::runtime_error("harness not ready");
    call("spatial_project_unlock", "{}");
  }
  Document call(const std::string& cmd, const std::string& args) { return m_client.value_of(cmd, args); }
  // The wall time of one call, answered; its value in `answered`.
  double timed(const std::string& cmd, const std::string& args, Document& answered) {
    const auto start = std::chrono::steady_clock::now();
    answered = call(cmd, args);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The same for an append, which must have stored something new.
  double timed_append(const std::string& cmd, const std::string& args) {
    Document answered;
    const double seconds = timed(cmd, args, answered);
    if (!(answered["replayed"] == false)) std::abort();
    return seconds;
  }

  // The import's run begun, backed up and given its project.
  void prepared(const fx::ImportFixture& import) {
    call("spatial_migration_begin", text_of(vl::json::object({{"input", import.begin_input()}})));
    call("spatial_migration_backup_store", text_of(vl::json::object({{"input", import.backup_input()}})));
    call("spatial_migration_project_create", text_of(vl::json::object({{"input", import.project_create_input()}})));
  }

private:
  vl::test::HarnessClient m_client;
};

// The migrated document as an ordinary project's first revision, the user's, without a report; and
// the creation of that project.
struct Ordinary {
  spatial::SpatialRevisionAppendInput input;
  std::string create_args;
  std::string append_args;
};
Ordinary ordinary_of(const fx::ImportFixture& import, std::size_t n) {
  Ordinary o;
  const std::string project_id = "ordinary-" + std::to_string(n);
  spatial::SpatialRevisionAppendInput& in = o.input;
  in = import.revision();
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
  o.create_args = text_of(vl::json::object({{"input", project}}));
  o.append_args = text_of(vl::json::object(
      {{"ownerId", import.owner}, {"projectId", project_id}, {"input", spatial::testing::revision_input_json(in)}}));
  return o;
}

std::string advance_args(const fx::ImportFixture& import) {
  return text_of(vl::json::object({{"input", vl::json::object({{"ownerId", import.owner},
                                                               {"runId", import.run_id},
                                                               {"inventoryChecksum", import.inventory_checksum()},
                                                               {"expected", "PROJECT_CREATED"},
                                                               {"next", "REVISIONS_IMPORTED"},
                                                               {"updatedAt", ADVANCED_AT}})}}));
}

void counters(benchmark::State& state, const spatial::SpatialRevisionAppendInput& in) {
  state.counters["snapshot_KiB"] = static_cast<double>(document_bytes(in)) / 1024.0;
  state.counters["payload_KiB"] =
      static_cast<double>(spatial::encode_json_value(in.commands[0].payload).value().size()) / 1024.0;
  state.counters["rooms"] = static_cast<double>(rooms());
}

// The floor: the same document appended as revision 1 of an ordinary project of the owner; the
// time of the append alone. Its runs are numbered `first`, `first + step`, ...: beside the
// subject's runs in the same application they take the odd numbers and the subject the even
// ones, so their identifiers (made from the number) never meet and keep the subject's lengths,
// and so their documents its size.
class OrdinaryAppends {
public:
  OrdinaryAppends(Harness& harness, std::size_t first, std::size_t step)
      : m_harness(harness), m_n(first), m_step(step) {}
  double once() {
    Ordinary o = ordinary_of(import_of(rooms(), m_n), m_n);
    m_n += m_step;
    m_harness.call("spatial_project_create", o.create_args);
    const double seconds = m_harness.timed_append("spatial_revision_append", o.append_args);
    m_last = std::move(o.input);
    return seconds;
  }
  const spatial::SpatialRevisionAppendInput& last() const { return m_last; }

private:
  Harness& m_harness;
  std::size_t m_n;
  std::size_t m_step;
  spatial::SpatialRevisionAppendInput m_last;
};

void BM_OrdinaryAppendThroughHarness(benchmark::State& state) {
  Harness harness;
  OrdinaryAppends floor(harness, 0, 1);
  for (auto _ : state) state.SetIterationTime(floor.once());
  counters(state, floor.last());
}
BENCHMARK(BM_OrdinaryAppendThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

void BM_ImportAppendThroughHarness(benchmark::State& state) {
  Harness harness;
  OrdinaryAppends floor(harness, 1, 2);
  vl::bench::Alternation alternation(state, "ordinary_append", [&] { return floor.once(); },
                                     {.unit = benchmark::kMillisecond, .manual_time = true});
  std::size_t n = 0;
  spatial::SpatialRevisionAppendInput last;
  for (auto _ : state) {
    const fx::ImportFixture import = import_of(rooms(), n);
    n += 2;
    harness.prepared(import);
    spatial::SpatialRevisionAppendInput in = import.revision();
    if (!alternation.subject_took(
            harness.timed_append("spatial_migration_revision_append", text_of(import.append_args(in))))) {
      break;
    }
    last = std::move(in);
  }
  alternation.finish();
  counters(state, last);
}
BENCHMARK(BM_ImportAppendThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// The floor of the re-verification: the ordinary revision of the same document read back. Its run
// is number `n`: 1 beside the subject's run 0 in the same application.
class RevisionGets {
public:
  RevisionGets(Harness& harness, std::size_t n)
      : m_harness(harness), m_import(import_of(rooms(), n)), m_ordinary(ordinary_of(m_import, n)) {
    m_harness.call("spatial_project_create", m_ordinary.create_args);
    m_harness.call("spatial_revision_append", m_ordinary.append_args);
    m_args = text_of(vl::json::object({{"ownerId", m_import.owner},
                                       {"projectId", m_ordinary.input.revision.project_id},
                                       {"revisionId", m_ordinary.input.revision.revision_id}}));
  }
  double once() {
    Document answered;
    const double seconds = m_harness.timed("spatial_revision_get", m_args, answered);
    if (!(answered["contentHash"] == m_ordinary.input.revision.content_hash)) std::abort();
    return seconds;
  }
  const spatial::SpatialRevisionAppendInput& input() const { return m_ordinary.input; }

private:
  Harness& m_harness;
  fx::ImportFixture m_import;
  Ordinary m_ordinary;
  std::string m_args;
};

void BM_RevisionGetThroughHarness(benchmark::State& state) {
  Harness harness;
  RevisionGets floor(harness, 0);
  for (auto _ : state) state.SetIterationTime(floor.once());
  counters(state, floor.input());
}
BENCHMARK(BM_RevisionGetThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// The advance to REVISIONS_IMPORTED replayed: the stored import revision checked again in full.
void BM_ImportReverificationThroughHarness(benchmark::State& state) {
  Harness harness;
  const fx::ImportFixture import = import_of(rooms(), 0);
  harness.prepared(import);
  const spatial::SpatialRevisionAppendInput in = import.revision();
  harness.call("spatial_migration_revision_append", text_of(import.append_args(in)));
  const std::string args = advance_args(import);
  harness.call("spatial_migration_stage_advance", args);
  RevisionGets floor(harness, 1);
  vl::bench::Alternation alternation(state, "revision_get", [&] { return floor.once(); },
                                     {.unit = benchmark::kMillisecond, .manual_time = true});
  for (auto _ : state) {
    Document answered;
    const double seconds = harness.timed("spatial_migration_stage_advance", args, answered);
    if (!(answered["stage"] == "REVISIONS_IMPORTED")) std::abort();
    if (!alternation.subject_took(seconds)) break;
  }
  alternation.finish();
  counters(state, in);
}
BENCHMARK(BM_ImportReverificationThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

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
    l->import = import_of(rooms(), 0);
    l->input = l->import.revision();
    l->snapshot_bytes = document_bytes(l->input);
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

bool validate_large_document() {
  const LargeImport& l = large_import();
  return spatial::validate_project_document(l.input.revision.snapshot, l.import.owner, l.import.project_id).has_value();
}

void BM_LargeDocumentValidationFloor(benchmark::State& state) {
  for (auto _ : state) {
    if (!validate_large_document()) std::abort();
  }
  set_bytes(state);
}
BENCHMARK(BM_LargeDocumentValidationFloor)->Unit(benchmark::kMillisecond);

void BM_LargeImportContractChecks(benchmark::State& state) {
  const LargeImport& l = large_import();
  const spatial::MigrationAccessInput access{l.import.owner, l.import.run_id, l.import.inventory_checksum(),
                                             l.import.project_id};
  vl::bench::Alternation alternation(state, "document_validation", validate_large_document,
                                     {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    const bool checked = alternation.subject([&] {
      return mig::check_migration_snapshot_metadata(access, l.input, l.project) &&
             mig::check_legacy_import_revision(l.input, l.import.backup_id, l.inventory) &&
             mig::check_migration_report_sources(l.input.migration_report, access, l.import.backup_id,
                                                 l.input.revision.revision_id, l.inventory);
    });
    if (!checked) break;
  }
  alternation.finish();
  set_bytes(state);
}
BENCHMARK(BM_LargeImportContractChecks)->Unit(benchmark::kMillisecond);

}  // namespace
