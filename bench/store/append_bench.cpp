// Revision appends (one command, a 10 KiB snapshot) against a bare insert transaction of the same
// bytes on the same encrypted writer connection.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vl/store/zizav_ivevi.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::store;

constexpr std::size_t SNAPSHOT_BYTES = 10 * 1024;

struct Fixture {
  fs::path dir;
  std::shared_ptr<LocalStore> store;
  std::string snapshot;
  std::string payload = R"({"room":{"id":"kitchen","w":3.5,"h":4}})";

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "vl-append-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    vl::crypto::SecretBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i * 3 + 1);
    store = *LocalStore::open((dir / "store.db").string(), std::move(key), 1);
    // A floor-plan-like document of about 10 KiB.
    snapshot = R"({"rooms":[)";
    for (int i = 0; snapshot.size() < SNAPSHOT_BYTES - 64; ++i) {
      if (i > 0) snapshot += ',';
      snapshot += R"({"id":"room-)" + std::to_string(i) + R"(","x":)" + std::to_string(i * 3) + R"(,"y":1.25,"w":4})";
    }
    snapshot += R"(],"unit":"m"})";
  }
  ~Fixture() {
    store.reset();
    fs::remove_all(dir);
  }
};

std::string hex64(std::uint64_t n) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(n));
  return std::string(48, '0') + buffer;
}

void BM_AppendRevision(benchmark::State& state) {
  Fixture f;
  {
    auto writer = f.store->lock_writer();
    if (!insert_project(writer.connection(), NewProject{"p1", "o1", std::nullopt, "Bench", "residential", "en", "m", "t"})) {
      state.SkipWithError("project");
      return;
    }
  }
  std::int64_t number = 0;
  for (auto _ : state) {
    ++number;
    RevisionAppendRecord record{
        .id = "r" + std::to_string(number),
        .revision_number = number,
        .parent_revision_id = number > 1 ? std::optional<std::string>("r" + std::to_string(number - 1)) : std::nullopt,
        .parent_content_hash = number > 1 ? std::optional<std::string>(hex64(number - 1)) : std::nullopt,
        .schema_version = 2,
        .content_hash = hex64(number),
        .normalized_snapshot_json = f.snapshot,
        .verification_state = "DRAFT",
        .provenance_digest = hex64(0),
        .engine_provenance_json = R"({"engine":"bench"})",
        .author_json = R"({"kind":"user","id":"u1"})",
        .reason = "bench",
        .migration_report_json = std::nullopt,
        .created_at = "2026-01-01T00:00:00Z",
        .commands = {CommandAppendRecord{"c" + std::to_string(number), R"({"kind":"user","id":"u1"})", "u1", "d1",
                                         "k" + std::to_string(number), std::nullopt, "room.add", 1, f.payload,
                                         hex64(1)}},
    };
    auto appended = append_revision(*f.store, "o1", "p1", std::move(record));
    if (!appended) {
      state.SkipWithError("append");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRevision)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes in one row, inserted in a transaction of their own.
void BM_BareInsertTransaction(benchmark::State& state) {
  Fixture f;
  {
    auto writer = f.store->lock_writer();
    if (!writer->execute_batch("CREATE TABLE bare(id INTEGER PRIMARY KEY, snapshot TEXT, payload TEXT)")) {
      state.SkipWithError("table");
      return;
    }
  }
  for (auto _ : state) {
    auto writer = f.store->lock_writer();
    Connection& db = writer.connection();
    auto written = with_write_transaction(db, [&]() -> StoreResult<void> {
      auto inserted = db.execute("INSERT INTO bare(snapshot, payload) VALUES (?1, ?2)",
                                 {std::string_view(f.snapshot), std::string_view(f.payload)});
      if (!inserted) return std::unexpected(store_error_from_sqlite(inserted.error()));
      return {};
    });
    if (!written) {
      state.SkipWithError("insert");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsertTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace
