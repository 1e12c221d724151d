// Opening the store against a single keyed connection and against the same connections opened by
// hand, and encrypted page writes against the same writes on an unencrypted file of the same
// SQLite build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bringup.hpp"  // the store's private connection set-up, for the floors
#include "pool.hpp"
#include "sqlite.hpp"
#include "vl/store/store.hpp"
#include "vl/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::store;

vl::crypto::SecretBytes bench_key() {
  vl::crypto::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}

void require(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

// LocalStore::open of an existing, migrated file with the repository's pool of 8. It returns once
// the writer and the pool's first connection are open; the store is ended outside the timing (it
// waits for a connection the pool's thread may be opening just then).
void BM_LocalStoreOpenPool8(benchmark::State& state) {
  vl::test::TempDir dir("vl-store-bench");
  std::string file = (dir.path() / "store.db").string();
  require(LocalStore::open(file, bench_key(), 1).has_value(), state, "create");
  for (auto _ : state) {
    auto store = LocalStore::open(file, bench_key(), REPOSITORY_POOL_SIZE);
    require(store.has_value(), state, "open");
    state.PauseTiming();
    store = std::unexpected(StoreError{});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LocalStoreOpenPool8)->Unit(benchmark::kMillisecond)->UseRealTime();

// An open followed at once by one small write transaction, with the pool's thread still opening
// readers behind it (pool of 8) or with nothing behind it (pool of 1): what filling behind the
// open costs the first write.
void BM_LocalStoreOpenThenWrite(benchmark::State& state) {
  vl::test::TempDir dir("vl-store-bench");
  std::string file = (dir.path() / "store.db").string();
  {
    auto created = LocalStore::open(file, bench_key(), 1);
    require(created && (*created)->lock_writer()->execute_batch("CREATE TABLE probe (n INTEGER)").has_value(), state,
            "create");
  }
  const auto pool_size = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto store = LocalStore::open(file, bench_key(), pool_size);
    require(store.has_value(), state, "open");
    if (store) {
      auto writer = (*store)->lock_writer();
      require(writer->execute_batch("BEGIN IMMEDIATE; INSERT INTO probe VALUES (1); COMMIT").has_value(), state,
              "write");
    }
    state.PauseTiming();
    store = std::unexpected(StoreError{});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LocalStoreOpenThenWrite)
    ->ArgName("pool")
    ->Arg(1)
    ->Arg(REPOSITORY_POOL_SIZE)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same open until the pool's thread has opened all eight: the whole work of an open, most of
// it now behind the open's return.
void BM_LocalStoreOpenPool8UntilFull(benchmark::State& state) {
  vl::test::TempDir dir("vl-store-bench");
  std::string file = (dir.path() / "store.db").string();
  require(LocalStore::open(file, bench_key(), 1).has_value(), state, "create");
  for (auto _ : state) {
    auto store = LocalStore::open(file, bench_key(), REPOSITORY_POOL_SIZE);
    require(store && (*store)->pool().wait_until_full(std::chrono::seconds(30)), state, "open");
    state.PauseTiming();
    store = std::unexpected(StoreError{});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LocalStoreOpenPool8UntilFull)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one connection opened, keyed, probed and set up, on the same file.
void BM_SingleKeyedOpen(benchmark::State& state) {
  vl::test::TempDir dir("vl-store-bench");
  std::string file = (dir.path() / "store.db").string();
  require(LocalStore::open(file, bench_key(), 1).has_value(), state, "create");
  auto key = bench_key();
  auto hex = encode_key_hex(key.span());
  for (auto _ : state) {
    auto connection = Connection::open(file, WRITER_OPEN_FLAGS);
    require(connection && bringup_with_secret_hex(*connection, hex.view(), ConnectionRole::Writer), state, "open");
    state.PauseTiming();
    connection = std::unexpected(SqliteError::access(SqliteError::Cause::NoRow));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SingleKeyedOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same keyed connections opened by hand one after another on the same file: the writer (with
// its log) and the number of read-only ones given (1: what the open waits for; 8: the whole pool),
// with nothing else of LocalStore::open (no vetting of the file, no migration check, no lock
// probe, no pool bookkeeping or thread). Each read-only connection still applies the key and
// parses the whole schema for its probe; that, not the key, is what every one of them costs.
void BM_WriterAndReadersOpenedByHand(benchmark::State& state) {
  vl::test::TempDir dir("vl-store-bench");
  std::string file = (dir.path() / "store.db").string();
  require(LocalStore::open(file, bench_key(), 1).has_value(), state, "create");
  auto key = bench_key();
  auto hex = encode_key_hex(key.span());
  const auto count = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto writer = Connection::open(file, WRITER_OPEN_FLAGS);
    require(writer && bringup_with_secret_hex(*writer, hex.view(), ConnectionRole::Writer), state, "writer");
    std::vector<Connection> readers;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto reader = Connection::open(file, POOL_OPEN_FLAGS);
      require(reader && bringup_with_secret_hex(*reader, hex.view(), ConnectionRole::Reader), state, "reader");
      if (reader) readers.push_back(std::move(*reader));
    }
    state.PauseTiming();
    readers.clear();
    writer = std::unexpected(SqliteError::access(SqliteError::Cause::NoRow));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriterAndReadersOpenedByHand)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(REPOSITORY_POOL_SIZE)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One transaction writing 64 rows of 3500 bytes (about one page each), in write-ahead mode with
// the store's connection settings; keyed (encrypted pages) or not (plain pages).
void page_writes(benchmark::State& state, bool encrypted) {
  vl::test::TempDir dir("vl-store-bench");
  std::string file = (dir.path() / (encrypted ? "enc.db" : "plain.db")).string();
  auto connection = Connection::open(file, WRITER_OPEN_FLAGS);
  require(connection.has_value(), state, "open");
  if (encrypted) {
    auto key = bench_key();
    auto hex = encode_key_hex(key.span());
    require(bringup_with_secret_hex(*connection, hex.view(), ConnectionRole::Writer).has_value(), state, "key");
  } else {
    require(connection->execute_batch(JOURNAL_SQL) && connection->execute_batch(CONNECTION_SETTINGS_SQL), state,
            "settings");
  }
  require(connection->execute_batch("CREATE TABLE pages(id INTEGER PRIMARY KEY, body BLOB)").has_value(), state,
          "table");
  std::vector<std::uint8_t> body(3500);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 7);
  constexpr int ROWS = 64;
  for (auto _ : state) {
    auto written = with_write_transaction(*connection, [&]() -> std::expected<void, StoreError> {
      for (int i = 0; i < ROWS; ++i) {
        auto inserted = connection->execute("INSERT INTO pages(body) VALUES (?1)", {blob(body)});
        if (!inserted) return std::unexpected(store_error_from_sqlite(inserted.error()));
      }
      return {};
    });
    require(written.has_value(), state, "write");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * ROWS *
                          static_cast<std::int64_t>(body.size()));
}
void BM_EncryptedPageWrites(benchmark::State& state) { page_writes(state, true); }
void BM_PlainPageWrites(benchmark::State& state) { page_writes(state, false); }
BENCHMARK(BM_EncryptedPageWrites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainPageWrites)->Unit(benchmark::kMicrosecond);

}  // namespace
