// Unlock and lock of an existing repository against the floor of the same store work done
// directly: the read-only verification, the keyed open with its pool, and the integrity checks.
// The difference is what the repository adds (home checks, staging cleanup, the key file, the
// blocking-pool hand-offs, mode changes). Each unlock benchmark alternates with its floor
// (ratio_store_open, ratio_keyed_open_and_integrity); the floors' own benchmarks are the floors
// alone.
#include "open.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/projects.hpp"
#include "vl/store/zizav_ivevi.hpp"
#include "vl/test/store/first_revision.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/store/store.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vl;

constexpr const char* REVISION = "01890a5d-ac96-774b-bcce-b302099a8057";

struct Home {
  // `filled_mib`: artifacts of about 1 MiB each put into the repository before it is locked.
  explicit Home(int filled_mib = 0) : runtime(2) {
    auto paths = spatial::prepare_spatial_home(dir.path() / "app").value();
    state = std::make_unique<spatial::SpatialRepositoryState>(
        paths.database, paths.staging_dir, std::make_shared<spatial::RootKeyFileStore>(paths.root_key));
    if (!spatial::spatial_project_unlock(runtime, "main", *state)) std::abort();
    root_key = state->repository->root_key.clone();
    if (filled_mib > 0) fill(filled_mib);
    if (!spatial::spatial_project_lock("main", *state)) std::abort();
  }
  ~Home() { state.reset(); }
  void fill(int mib) {
    spatial::SpatialProjectCreateInput project{"p-1",         "o-1", std::nullopt, "Bench",
                                               "residential", "en",  "metre",      "2026-01-01T00:00:00Z"};
    if (!spatial::spatial_project_create("main", *state, project)) std::abort();
    const store::RevisionAppendRecord record = store::test::first_revision(REVISION, "o-1");
    if (!store::append_revision(*state->repository->store, "o-1", "p-1", record)) std::abort();
    for (int i = 0; i < mib; ++i) {
      spatial::ArtifactPutInput input;
      input.artifact_id = "a-" + std::to_string(i);
      input.owner_id = "o-1";
      input.project_id = "p-1";
      input.revision_id = REVISION;
      input.kind = "analysis";
      input.label = "bench";
      input.payload = json::object({{"text", std::string(1024 * 1024 - 64, static_cast<char>('a' + i % 26))}});
      input.engine_version = "e";
      input.engine_provenance = json::object({{"b", 1}});
      input.created_at = "2026-01-02T00:00:00Z";
      if (!spatial::spatial_artifact_put("main", *state, input)) std::abort();
    }
  }

  vl::test::TempDir dir{"vl-unlock-bench"};  // outlives the repository
  fw::Runtime runtime;
  std::unique_ptr<spatial::SpatialRepositoryState> state;
  crypto::SecretBytes root_key;
};

// The floor's one round: the read-only verification, the keyed open with its pool, the checks.
void store_open_floor(Home& home) {
  const std::string path = home.state->database_path.string();
  if (!store::verify_store_readonly(path, spatial::derive_sqlcipher_dek(home.root_key).value())) std::abort();
  auto opened = store::LocalStore::open(path, spatial::derive_sqlcipher_dek(home.root_key).value(), 8);
  if (!opened || !(*opened)->check_integrity()) std::abort();
  benchmark::DoNotOptimize(opened);
}

// The keyed open of the file followed by the integrity checks (which read every page).
void keyed_open_and_integrity(Home& home) {
  const std::string path = home.state->database_path.string();
  auto opened = store::LocalStore::open(path, spatial::derive_sqlcipher_dek(home.root_key).value(), 8);
  if (!opened || !(*opened)->check_integrity()) std::abort();
  benchmark::DoNotOptimize(opened);
}

void unlock_lock(Home& home) {
  if (!spatial::spatial_project_unlock(home.runtime, "main", *home.state)) std::abort();
  if (!spatial::spatial_project_lock("main", *home.state)) std::abort();
}

void BM_StoreOpenFloor(benchmark::State& bench) {
  Home home;
  for (auto _ : bench) store_open_floor(home);
}
BENCHMARK(BM_StoreOpenFloor)->Unit(benchmark::kMillisecond);

void BM_UnlockLock(benchmark::State& bench) {
  Home home;
  vl::bench::Alternation alternation(bench, "store_open", [&] { store_open_floor(home); },
                                     {.unit = benchmark::kMillisecond});
  for (auto _ : bench) {
    if (!alternation.subject([&] { unlock_lock(home); })) break;
  }
  alternation.finish();
}
BENCHMARK(BM_UnlockLock)->Unit(benchmark::kMillisecond);

// A repository of about 100 MiB: what the repository's unlock costs against its floor, the bare
// keyed open of the same file followed by the integrity checks (which read every page).
constexpr int LARGE_MIB = 100;

Home& large_home() {
  static Home home(LARGE_MIB);
  return home;
}

void BM_LargeKeyedOpenAndIntegrityFloor(benchmark::State& bench) {
  Home& home = large_home();
  const std::string path = home.state->database_path.string();
  bench.counters["database_mib"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  for (auto _ : bench) keyed_open_and_integrity(home);
}
BENCHMARK(BM_LargeKeyedOpenAndIntegrityFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LargeUnlockLock(benchmark::State& bench) {
  Home& home = large_home();
  vl::bench::Alternation alternation(bench, "keyed_open_and_integrity", [&] { keyed_open_and_integrity(home); },
                                     {.unit = benchmark::kMillisecond});
  for (auto _ : bench) {
    if (!alternation.subject([&] { unlock_lock(home); })) break;
  }
  alternation.finish();
}
BENCHMARK(BM_LargeUnlockLock)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
