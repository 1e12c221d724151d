// Unlock and lock of an existing repository against the floor of the same store work done
// directly: the read-only verification, the keyed open with its pool, and the integrity checks.
// The difference is what the repository adds (home checks, staging cleanup, the key file, the
// blocking-pool hand-offs, mode changes).
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/open.hpp"

#include "vl/store/store.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vl;

struct Home {
  Home() : runtime(2) {
    std::string pattern = "/tmp/vl-unlock-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto paths = spatial::prepare_spatial_home(dir / "app").value();
    state = std::make_unique<spatial::SpatialRepositoryState>(
        paths.database, paths.staging_dir, std::make_shared<spatial::RootKeyFileStore>(paths.root_key));
    if (!spatial::spatial_project_unlock(runtime, "main", *state)) std::abort();
    root_key = state->repository->root_key.clone();
    if (!spatial::spatial_project_lock("main", *state)) std::abort();
  }
  ~Home() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  fw::Runtime runtime;
  std::unique_ptr<spatial::SpatialRepositoryState> state;
  crypto::SecretBytes root_key;
};

void BM_StoreOpenFloor(benchmark::State& bench) {
  Home home;
  const std::string path = home.state->database_path.string();
  for (auto _ : bench) {
    if (!store::verify_store_readonly(path, spatial::derive_sqlcipher_dek(home.root_key).value())) std::abort();
    auto opened = store::LocalStore::open(path, spatial::derive_sqlcipher_dek(home.root_key).value(), 8);
    if (!opened || !(*opened)->check_integrity()) std::abort();
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_StoreOpenFloor)->Unit(benchmark::kMillisecond);

void BM_UnlockLock(benchmark::State& bench) {
  Home home;
  for (auto _ : bench) {
    if (!spatial::spatial_project_unlock(home.runtime, "main", *home.state)) std::abort();
    if (!spatial::spatial_project_lock("main", *home.state)) std::abort();
  }
}
BENCHMARK(BM_UnlockLock)->Unit(benchmark::kMillisecond);

}  // namespace
