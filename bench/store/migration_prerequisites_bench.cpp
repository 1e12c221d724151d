// The stage-advance prerequisites for LEGACY_HIDDEN on a run of twelve settled items and eleven
// migrated artifacts, against their floor: the same eighteen statements (the verification head, the
// revision, its commands, the report binding, the ordered items, one binding per artifact, the
// artifact count and the target's own statement) run bare on the same writer connection, prepared,
// stepped to the end and finalized, with no row mapped and no JSON read. What the check adds over
// the floor is the row mapping, the report and provenance parsing and the comparisons; what it
// saves is the preparation, since the connection keeps its statements. The second floor prepares
// once and only binds, steps and resets, so the two floors bracket the check. The check
// alternates with both floors in its benchmark (ratio_bare, ratio_bare_prepared); the floors' own
// benchmarks are the floors alone.
#include "vl/bench/alternate.hpp"
#include "vl/test/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "repos/zizav_ivevi/sql.hpp"
#include "repos/zizav_ivevi_migration/sql.hpp"
#include "vl/test/store/migration_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::store;
namespace run = vl::store::test::migration_run;

// One statement of the check with the values it binds, in order.
struct Step {
  SqlText sql;
  std::vector<std::string> values;
};

std::vector<Step> steps_of_the_check() {
  std::vector<Step> steps{
      {sql::SELECT_VERIFICATION_HEAD, {"o1", "run1"}}, {sql::SELECT_REVISION, {"mp", "m-r1"}},
      {sql::SELECT_CONTRACT_COMMANDS, {"mp", "m-r1"}}, {migration_sql::SELECT_REPORT_BINDING, {"o1", "run1"}},
      {migration_sql::SELECT_ORDERED_ITEMS, {"run1"}},
  };
  for (std::size_t i = 1; i <= 11; ++i) {
    steps.push_back({migration_sql::SELECT_ARTIFACT_BINDING, {"o1", "mp", run::artifact_id(i)}});
  }
  steps.push_back({migration_sql::COUNT_PROJECT_ARTIFACTS, {"o1", "mp"}});
  steps.push_back({migration_sql::SETTLED_AND_BOUND_TARGET, {"o1", "run1"}});
  return steps;
}

// One store for every benchmark of the run, so the check and its floors share the connection.
struct Fixture {
  vl::test::TempDir dir{"vl-prerequisites-bench"};  // outlives the store
  std::shared_ptr<LocalStore> store;
  std::vector<test::SourcePlan> plan = run::plan_of(11);
  std::vector<ExpectedSource> expected = run::expected(plan);
  std::vector<Step> steps = steps_of_the_check();

  Fixture() {
    vl::crypto::SecretBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i * 5 + 2);
    auto opened = LocalStore::open((dir.path() / "store.db").string(), std::move(key), 1);
    if (!opened) std::abort();
    store = *opened;
    if (auto failed = run::build(*store, plan, "LEGACY_HIDDEN"); !failed.empty()) {
      std::fprintf(stderr, "building the run: %s\n", failed.c_str());
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool bind_all(sqlite3_stmt* statement, const Step& step) {
  for (std::size_t i = 0; i < step.values.size(); ++i) {
    const std::string& value = step.values[i];
    if (sqlite3_bind_text64(statement, static_cast<int>(i + 1), value.data(), value.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

// Steps to the end and counts the rows, so a run that lost its rows cannot pass for a fast floor.
bool step_all(sqlite3_stmt* statement, std::int64_t& rows) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) ++rows;
  return rc == SQLITE_DONE;
}

// Every statement reads at least one row: head, revision, one command, binding, twelve items,
// eleven artifact bindings, the count and the target's value.
constexpr std::int64_t ROWS_PER_PASS = 1 + 1 + 1 + 1 + 12 + 11 + 1 + 1;

// The first floor's pass: every statement prepared, bound, stepped to the end and finalized.
bool bare_statements(sqlite3* db, const std::vector<Step>& steps) {
  std::int64_t rows = 0;
  for (const Step& step : steps) {
    sqlite3_stmt* statement = nullptr;
    bool ok =
        sqlite3_prepare_v2(db, step.sql.data(), static_cast<int>(step.sql.size()), &statement, nullptr) == SQLITE_OK &&
        bind_all(statement, step) && step_all(statement, rows);
    sqlite3_finalize(statement);
    if (!ok) return false;
  }
  return rows == ROWS_PER_PASS;
}

// The second floor: the statements prepared once; each pass binds, steps and resets them.
class BarePrepared {
public:
  BarePrepared(sqlite3* db, const std::vector<Step>& steps) : m_steps(steps) {
    for (const Step& step : steps) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, step.sql.data(), static_cast<int>(step.sql.size()), &statement, nullptr) !=
          SQLITE_OK) {
        std::abort();
      }
      m_prepared.push_back(statement);
    }
  }
  ~BarePrepared() {
    for (sqlite3_stmt* statement : m_prepared) sqlite3_finalize(statement);
  }
  BarePrepared(const BarePrepared&) = delete;
  BarePrepared& operator=(const BarePrepared&) = delete;

  bool pass() {
    std::int64_t rows = 0;
    for (std::size_t i = 0; i < m_steps.size(); ++i) {
      const bool ok = bind_all(m_prepared[i], m_steps[i]) && step_all(m_prepared[i], rows);
      sqlite3_reset(m_prepared[i]);
      if (!ok) return false;
    }
    return rows == ROWS_PER_PASS;
  }

private:
  const std::vector<Step>& m_steps;
  std::vector<sqlite3_stmt*> m_prepared;
};

// Alternated with both floors on the same connection, sixteen checks to a turn (pausing the timer
// for the floors' turn costs about what a few microseconds of work do).
void BM_CheckStagePrerequisites(benchmark::State& state) {
  Fixture& f = fixture();
  auto writer = f.store->lock_writer();
  sqlite3* db = writer->handle();
  BarePrepared prepared(db, f.steps);
  vl::bench::Alternation alternation(state,
                                     {vl::bench::Floor::of("bare", [&] { return bare_statements(db, f.steps); }),
                                      vl::bench::Floor::of("bare_prepared", [&] { return prepared.pass(); })},
                                     {.batch = 16});
  for (auto _ : state) {
    std::string failure;
    const bool checked = alternation.subject([&] {
      auto result =
          check_stage_prerequisites(writer.connection(), "o1", "run1", f.expected, MigrationStage::LegacyHidden);
      if (!result) failure = result.error().message;
      return result.has_value();
    });
    if (!checked) {
      if (!failure.empty()) std::fprintf(stderr, "the run's prerequisites: %s\n", failure.c_str());
      break;
    }
  }
  alternation.finish();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckStagePrerequisites)->Unit(benchmark::kMicrosecond);

void BM_BareStatements(benchmark::State& state) {
  Fixture& f = fixture();
  auto writer = f.store->lock_writer();
  sqlite3* db = writer->handle();
  for (auto _ : state) {
    if (!bare_statements(db, f.steps)) {
      state.SkipWithError("the floor failed or read other rows than the run holds");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStatements)->Unit(benchmark::kMicrosecond);

void BM_BarePreparedStatements(benchmark::State& state) {
  Fixture& f = fixture();
  auto writer = f.store->lock_writer();
  BarePrepared prepared(writer->handle(), f.steps);
  for (auto _ : state) {
    if (!prepared.pass()) {
      state.SkipWithError("the floor failed or read other rows than the run holds");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePreparedStatements)->Unit(benchmark::kMicrosecond);

}  // namespace
