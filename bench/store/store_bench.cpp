// Opening the store against a single keyed connection and against the same connections opened by
// hand, and encrypted page writes against the same writes on an unencrypted file of the same
// SQLite build. Each subject alternates with its floor in its benchmark (ratio_<floor>); the
// floors' own benchmarks are the floors alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bringup.hpp"  // the store's private connection set-up, for the floors
#include "pool.hpp"
#include "sqlite.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/store/store.hpp"
#include "vl/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::store;
using Clock = std::chrono::steady_clock;

vl::crypto::SecretBytes bench_key() {
  vl::crypto::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}

void require(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// A migrated store file in a folder of its own, and its key as the connections take it.
struct StoreFile {
  vl::test::TempDir dir{"vl-store-bench"};
  std::string file = (dir.path() / "store.db").string();
  vl::crypto::SecretBytes key = bench_key();
  vl::crypto::SecretBytes hex = encode_key_hex(key.span());
  bool made = LocalStore::open(file, bench_key(), 1).has_value();
};

// The keyed connections opened by hand one after another on the file: the writer (with its log)
// and `readers` read-only ones, with nothing else of LocalStore::open.
struct OpenedByHand {
  Connection writer;
  std::vector<Connection> readers;
};
std::optional<OpenedByHand> open_by_hand(const StoreFile& f, std::uint32_t readers) {
  auto writer = Connection::open(f.file, WRITER_OPEN_FLAGS);
  if (!writer || !bringup_with_secret_hex(*writer, f.hex.view(), ConnectionRole::Writer)) return std::nullopt;
  OpenedByHand opened{std::move(*writer), {}};
  for (std::uint32_t i = 0; i < readers; ++i) {
    auto reader = Connection::open(f.file, POOL_OPEN_FLAGS);
    if (!reader || !bringup_with_secret_hex(*reader, f.hex.view(), ConnectionRole::Reader)) return std::nullopt;
    opened.readers.push_back(std::move(*reader));
  }
  return opened;
}

// The same as a floor's call: its time, the connections closed after it.
vl::bench::Seconds timed_open_by_hand(const StoreFile& f, std::uint32_t readers) {
  const auto started = Clock::now();
  auto opened = open_by_hand(f, readers);
  const double took = seconds_since(started);
  if (!opened) return std::nullopt;
  return took;
}

// LocalStore::open of the file, its time; the store is ended outside the timing (it waits for a
// connection the pool's thread may be opening just then), and after `more` (whose time counts).
template <class More>
std::optional<double> timed_store_open(benchmark::State& state, const StoreFile& f, std::uint32_t pool_size,
                                       More more) {
  const auto started = Clock::now();
  auto store = LocalStore::open(f.file, bench_key(), pool_size);
  const bool ok = store && more(**store);
  const double took = seconds_since(started);
  state.PauseTiming();
  store = std::unexpected(StoreError{});
  state.ResumeTiming();
  if (!ok) return std::nullopt;
  return took;
}

// LocalStore::open of an existing, migrated file with the repository's pool of 8. It returns once
// the writer and the pool's first connection are open. Alternated with the single keyed open.
void BM_LocalStoreOpenPool8(benchmark::State& state) {
  StoreFile f;
  require(f.made, state, "create");
  vl::bench::Alternation alternation(state, "single_keyed_open", [&] { return timed_open_by_hand(f, 0); },
                                     {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    auto took = timed_store_open(state, f, REPOSITORY_POOL_SIZE, [](LocalStore&) { return true; });
    require(took.has_value(), state, "open");
    if (!took || !alternation.subject_took(*took)) break;
  }
  alternation.finish();
}
BENCHMARK(BM_LocalStoreOpenPool8)->Unit(benchmark::kMillisecond)->UseRealTime();

// An open followed at once by one small write transaction, with the pool's thread still opening
// readers behind it (pool of 8) or with nothing behind it (pool of 1): what filling behind the
// open costs the first write. The two are each other's comparison; no floor runs here.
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
// it now behind the open's return. Alternated with the writer and eight readers opened by hand.
void BM_LocalStoreOpenPool8UntilFull(benchmark::State& state) {
  StoreFile f;
  require(f.made, state, "create");
  vl::bench::Alternation alternation(state, "opened_by_hand",
                                     [&] { return timed_open_by_hand(f, REPOSITORY_POOL_SIZE); },
                                     {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    auto took = timed_store_open(state, f, REPOSITORY_POOL_SIZE, [](LocalStore& store) {
      return store.pool().wait_until_full(std::chrono::seconds(30));
    });
    require(took.has_value(), state, "open");
    if (!took || !alternation.subject_took(*took)) break;
  }
  alternation.finish();
}
BENCHMARK(BM_LocalStoreOpenPool8UntilFull)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one connection opened, keyed, probed and set up, on the same file.
void BM_SingleKeyedOpen(benchmark::State& state) {
  StoreFile f;
  require(f.made, state, "create");
  for (auto _ : state) {
    auto opened = open_by_hand(f, 0);
    require(opened.has_value(), state, "open");
    state.PauseTiming();
    opened.reset();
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
  StoreFile f;
  require(f.made, state, "create");
  const auto count = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto opened = open_by_hand(f, count);
    require(opened.has_value(), state, "open");
    state.PauseTiming();
    opened.reset();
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
class PageWrites {
public:
  static constexpr int ROWS = 64;

  explicit PageWrites(bool encrypted)
      : m_file((m_dir.path() / (encrypted ? "enc.db" : "plain.db")).string()), m_body(3500) {
    auto connection = Connection::open(m_file, WRITER_OPEN_FLAGS);
    if (!connection) return;
    if (encrypted) {
      auto key = bench_key();
      auto hex = encode_key_hex(key.span());
      if (!bringup_with_secret_hex(*connection, hex.view(), ConnectionRole::Writer)) return;
    } else if (!connection->execute_batch(JOURNAL_SQL) || !connection->execute_batch(CONNECTION_SETTINGS_SQL)) {
      return;
    }
    if (!connection->execute_batch("CREATE TABLE pages(id INTEGER PRIMARY KEY, body BLOB)")) return;
    m_connection.emplace(std::move(*connection));
    for (std::size_t i = 0; i < m_body.size(); ++i) m_body[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }

  bool ready() const { return m_connection.has_value(); }
  std::size_t body_bytes() const { return m_body.size(); }

  bool write() {
    Connection& connection = *m_connection;
    return with_write_transaction(connection,
                                  [&]() -> std::expected<void, StoreError> {
                                    for (int i = 0; i < ROWS; ++i) {
                                      auto inserted =
                                          connection.execute("INSERT INTO pages(body) VALUES (?1)", {blob(m_body)});
                                      if (!inserted) return std::unexpected(store_error_from_sqlite(inserted.error()));
                                    }
                                    return {};
                                  })
        .has_value();
  }

private:
  vl::test::TempDir m_dir{"vl-store-bench"};
  std::string m_file;
  std::optional<Connection> m_connection;
  std::vector<std::uint8_t> m_body;
};

void page_writes(benchmark::State& state, bool encrypted) {
  PageWrites writes(encrypted);
  require(writes.ready(), state, "set-up");
  std::optional<PageWrites> plain;
  std::optional<vl::bench::Alternation> alternation;
  // The encrypted writes alternate with the plain ones, their floor.
  if (encrypted) {
    plain.emplace(false);
    require(plain->ready(), state, "set-up");
    alternation.emplace(state, "plain_pages", [&] { return plain->write(); });
  }
  for (auto _ : state) {
    if (alternation) {
      if (!alternation->subject([&] { return writes.write(); })) break;
    } else if (!writes.write()) {
      state.SkipWithError("write");
      break;
    }
  }
  if (alternation) alternation->finish();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * PageWrites::ROWS *
                          static_cast<std::int64_t>(writes.body_bytes()));
}
void BM_EncryptedPageWrites(benchmark::State& state) { page_writes(state, true); }
void BM_PlainPageWrites(benchmark::State& state) { page_writes(state, false); }
BENCHMARK(BM_EncryptedPageWrites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainPageWrites)->Unit(benchmark::kMicrosecond);

}  // namespace
