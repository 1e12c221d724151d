// Checking a pre-migration inventory of nearly 16 MiB of canonical JSON (a large drawn plan, plan
// and CAD geometry, a house graph and two large captures, all as UTF-16 in base64 but the IndexedDB
// record), against the canonical digest alone of the same document as the floor: the check writes
// and hashes that same canonical form once, and decodes and parses every stored value besides.
// Beside it, sealing that inventory as a run's backup and loading the backup again (what every
// later step of a run does first), against the same floor. Each alternates with the floor in its
// benchmark (ratio_canonical_digest); BM_CanonicalDigestFloor is the floor alone.
#include "vl/test/migration/import.hpp"

#include "vl/bench/alternate.hpp"
#include "vl/test/migration/inventory.hpp"

#include "backup.hpp"
#include "vl/migration/catalogue.hpp"
#include "vl/migration/inventory.hpp"

#include "vl/json/writer.hpp"
#include "vl/spatial/canonical.hpp"
#include "vl/spatial/sealing.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace fx = vl::migration::testing;
namespace mig = vl::migration;
using vl::json::Document;

constexpr std::size_t LIMIT = 16 * 1024 * 1024;

// A drawn plan of `rooms` rooms, each with its walls and a door.
std::string floor_plan(std::size_t rooms) {
  return vl::json::encode_json_value(fx::office_plan(rooms, "plan-bench", true)).value();
}

// Geometry of `n` points as the older tools kept it: an array of coordinate pairs.
std::string geometry(std::size_t n) {
  std::string out = "[";
  char buf[64];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s[%.3f,%.3f]", i == 0 ? "" : ",", static_cast<double>(i) * 0.125 + 0.001,
                  static_cast<double>(i % 977) * 0.5 + 0.002);
    out += buf;
  }
  out += "]";
  return out;
}

std::string data_url(std::size_t n, char fill) { return "data:image/png;base64," + std::string(n, fill); }

struct Inventory {
  Document document;
  std::string checksum;
  std::size_t canonical_bytes = 0;
};

Inventory make(std::size_t capture_bytes) {
  fx::InventoryFixture f;
  f.stored(mig::FLOORPLAN_KEY, floor_plan(3000))
      .stored(mig::PLAN_KEY, geometry(40000))
      .stored(mig::CAD_KEY, geometry(40000))
      .stored(mig::GRAPH_KEY, R"({"graph":{"nodes":)" + geometry(20000) + R"(},"analysis":{"score":0.5}})")
      .stored(mig::PROPERTY_KEY, "office")
      .stored(mig::DOSHA_PLACEMENTS_KEY, R"({"Kitchen":"se","Reception / visitors":"NE"})")
      .stored(mig::AYADI_DIMS_KEY, R"({"lengthFt":40.5,"widthFt":30,"ownerRashiIndex":4})")
      .stored(mig::REMEDY_CHECKLIST_KEY, R"({"Salt lamp in SW":true})")
      .stored(mig::LOCAL_CAPTURE_KEY, data_url(capture_bytes / 4, 'Q'), fx::conflicting("CONFLICTING_CAPTURE_SOURCE"))
      .capture(data_url(capture_bytes, 'R'), 1714555800000, fx::conflicting("CONFLICTING_CAPTURE_SOURCE"));
  Inventory inv;
  inv.document = f.document();
  inv.checksum = fx::snapshot_checksum(inv.document);
  inv.canonical_bytes = fx::canonical(inv.document).size();
  return inv;
}

// The largest inventory of this shape that stays under the limit.
const Inventory& inventory() {
  static const Inventory inv = [] {
    std::size_t capture = 1;
    const std::size_t small = make(capture).canonical_bytes;
    // The local capture's base64 of UTF-16 grows by two thirds of its length again.
    const double per_byte = static_cast<double>(make(1 << 20).canonical_bytes - small) / (1 << 20);
    capture = static_cast<std::size_t>(static_cast<double>(LIMIT - small) / per_byte) - 4096;
    Inventory result = make(capture);
    if (result.canonical_bytes > LIMIT || result.canonical_bytes < LIMIT - 64 * 1024) std::abort();
    if (!mig::build_legacy_inventory(result.document, result.checksum)) std::abort();
    return result;
  }();
  return inv;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(inventory().canonical_bytes));
  state.counters["canonical_MiB"] = static_cast<double>(inventory().canonical_bytes) / (1024.0 * 1024.0);
}

void BM_CanonicalDigestFloor(benchmark::State& state) {
  const Inventory& inv = inventory();
  for (auto _ : state) benchmark::DoNotOptimize(vl::spatial::canonical_json_digest(inv.document));
  set_bytes(state);
}
BENCHMARK(BM_CanonicalDigestFloor)->Unit(benchmark::kMillisecond);

// `work` (a call that answers nothing), alternated with the floor.
template <class Work>
void against_the_digest(benchmark::State& state, Work work) {
  const Inventory& inv = inventory();
  vl::bench::Alternation alternation(
      state, "canonical_digest", [&] { benchmark::DoNotOptimize(vl::spatial::canonical_json_digest(inv.document)); },
      {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    if (!alternation.subject(work)) break;
  }
  alternation.finish();
  set_bytes(state);
}

void BM_BuildLegacyInventory(benchmark::State& state) {
  const Inventory& inv = inventory();
  against_the_digest(state, [&] { benchmark::DoNotOptimize(mig::build_legacy_inventory(inv.document, inv.checksum)); });
}
BENCHMARK(BM_BuildLegacyInventory)->Unit(benchmark::kMillisecond);

// Every migration step after the backup starts by loading it: opening the seal, reading the
// plaintext, its digest and the whole inventory check again.
struct SealedInventory {
  vl::spatial::UnlockedRepository repository{nullptr, vl::crypto::SecretBytes(std::vector<std::uint8_t>(32, 7))};
  vl::store::MigrationRun run;
  vl::store::MigrationBackupRow row;
};

const SealedInventory& sealed_inventory() {
  static const SealedInventory sealed = [] {
    const Inventory& inv = inventory();
    SealedInventory s;
    const std::string canonical = fx::canonical(inv.document);
    const std::string inventory_checksum(inv.document["inventoryChecksum"].as_string());
    auto seal =
        vl::spatial::seal_backup_snapshot(s.repository.root_key.span(), "owner-1", "run-1", inventory_checksum,
                                          {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()});
    if (!seal) std::abort();
    std::int64_t present = 0;
    for (const vl::json::Value& source : inv.document["sources"].items()) present += source["readStatus"] == "PRESENT";
    s.run = vl::store::MigrationRun{"run-1",      "owner-1",
                                    std::nullopt, inventory_checksum,
                                    present,      vl::store::MigrationStage::BackupComplete,
                                    "ACTIVE",     std::nullopt,
                                    "t",          "t"};
    s.row = vl::store::MigrationBackupRow{"backup-1",
                                          "run-1",
                                          1,
                                          "AES-256-GCM",
                                          std::vector<std::uint8_t>(seal->nonce.begin(), seal->nonce.end()),
                                          std::move(seal->ciphertext),
                                          std::move(seal->checksum),
                                          "t",
                                          "t"};
    if (!mig::load_migration_backup(s.repository, "owner-1", s.run, s.row)) std::abort();
    return s;
  }();
  return sealed;
}

void BM_SealBackupSnapshot(benchmark::State& state) {
  const SealedInventory& s = sealed_inventory();
  const std::string canonical = fx::canonical(inventory().document);
  against_the_digest(state, [&] {
    benchmark::DoNotOptimize(
        vl::spatial::seal_backup_snapshot(s.repository.root_key.span(), "owner-1", "run-1", s.run.inventory_checksum,
                                          {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()}));
  });
}
BENCHMARK(BM_SealBackupSnapshot)->Unit(benchmark::kMillisecond);

void BM_LoadMigrationBackup(benchmark::State& state) {
  const SealedInventory& s = sealed_inventory();
  against_the_digest(
      state, [&] { benchmark::DoNotOptimize(mig::load_migration_backup(s.repository, "owner-1", s.run, s.row)); });
}
BENCHMARK(BM_LoadMigrationBackup)->Unit(benchmark::kMillisecond);

}  // namespace
