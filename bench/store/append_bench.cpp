// Revision appends (one command, a 10 KiB snapshot) against their floor: the same rows written
// bare on the same encrypted writer connection, in one transaction, by statements prepared once
// and bound, stepped and reset by hand. What the append adds over the floor is its reads (the
// visible project, the idempotency lookup, the parent check, the written revision read back), the
// command id list and the access layer.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "repos/zizav_ivevi/statements.hpp"  // the store's private statements, for the floors
#include "vl/store/zizav_ivevi.hpp"
#include "vl/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::store;

constexpr std::size_t SNAPSHOT_BYTES = 10 * 1024;

// The repository's own statement texts for the rows an append writes.
constexpr const char* INSERT_REVISION_SQL =
    "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, parent_content_hash, "
    "schema_version, content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state, "
    "provenance_digest, engine_provenance_json, author_json, reason, migration_report_json, created_at) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
constexpr const char* INSERT_COMMAND_SQL =
    "INSERT INTO spatial_commands (id, project_id, result_revision_id, ordinal, actor_json, user_id, device_id, "
    "idempotency_key, base_revision_hash, type, schema_version, normalized_payload_json, payload_hash, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
constexpr const char* MOVE_HEAD_SQL =
    "UPDATE zizav_ivevi_projects SET active_revision_id = ?1, active_revision_hash = ?2, active_revision_number = ?3, "
    "updated_at = ?4 WHERE id = ?5 AND owner_id = ?6 AND deleted_at IS NULL AND ((active_revision_id IS NULL AND ?7 "
    "IS NULL) OR active_revision_id = ?7) AND ((active_revision_hash IS NULL AND ?8 IS NULL) OR active_revision_hash "
    "= ?8) AND active_revision_number = ?9";

constexpr const char* ACTOR = R"({"kind":"user","id":"u1"})";
constexpr const char* PROVENANCE = R"({"engine":"bench"})";
constexpr const char* CREATED = "2026-01-01T00:00:00Z";

// A stand-in content hash made from a revision number (never negative).
std::string hex64(std::int64_t n) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(n));
  return std::string(48, '0') + buffer;
}

struct Fixture {
  vl::test::TempDir dir{"vl-append-bench"};  // outlives the store
  std::shared_ptr<LocalStore> store;
  std::string snapshot;
  std::string payload = R"({"room":{"id":"kitchen","w":3.5,"h":4}})";

  Fixture() {
    vl::crypto::SecretBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i * 3 + 1);
    store = *LocalStore::open((dir.path() / "store.db").string(), std::move(key), 1);
    // A floor-plan-like document of about 10 KiB.
    snapshot = R"({"rooms":[)";
    for (int i = 0; snapshot.size() < SNAPSHOT_BYTES - 64; ++i) {
      if (i > 0) snapshot += ',';
      snapshot += R"({"id":"room-)" + std::to_string(i) + R"(","x":)" + std::to_string(i * 3) + R"(,"y":1.25,"w":4})";
    }
    snapshot += R"(],"unit":"m"})";
    auto writer = store->lock_writer();
    if (!insert_project(writer.connection(),
                        NewProject{"p1", "o1", std::nullopt, "Bench", "residential", "en", "m", "t"})) {
      std::abort();
    }
  }
};

void BM_AppendRevision(benchmark::State& state) {
  Fixture f;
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
        .engine_provenance_json = PROVENANCE,
        .author_json = ACTOR,
        .reason = "bench",
        .migration_report_json = std::nullopt,
        .created_at = CREATED,
        .commands = {CommandAppendRecord{"c" + std::to_string(number), ACTOR, "u1", "d1", "k" + std::to_string(number),
                                         std::nullopt, "room.add", 1, f.payload, hex64(1)}},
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

// A statement prepared once and reused by hand.
class Prepared {
public:
  Prepared(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK) std::abort();
  }
  ~Prepared() { sqlite3_finalize(m_statement); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  void text(int position, std::string_view value) {
    sqlite3_bind_text64(m_statement, position, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void integer(int position, std::int64_t value) { sqlite3_bind_int64(m_statement, position, value); }
  bool run() {
    int rc = sqlite3_step(m_statement);
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    return rc == SQLITE_DONE;
  }

private:
  sqlite3_stmt* m_statement = nullptr;
};

// The floor: the revision row and its command row (and, with `move_head`, the project's head)
// written in one transaction, with no read, no check and no layer in between.
void bare_rows(benchmark::State& state, bool move_head) {
  Fixture f;
  auto writer = f.store->lock_writer();
  sqlite3* db = writer->handle();
  Prepared begin(db, "BEGIN DEFERRED");
  Prepared commit(db, "COMMIT");
  Prepared revision(db, INSERT_REVISION_SQL);
  Prepared command(db, INSERT_COMMAND_SQL);
  Prepared head(db, MOVE_HEAD_SQL);
  std::int64_t number = 0;
  std::string id, parent, hash, parent_hash, command_id, key, ids;
  const std::string digest = hex64(0);
  const std::string payload_hash = hex64(1);
  for (auto _ : state) {
    ++number;
    id = "r" + std::to_string(number);
    parent = "r" + std::to_string(number - 1);
    hash = hex64(number);
    parent_hash = hex64(number - 1);
    command_id = "c" + std::to_string(number);
    key = "k" + std::to_string(number);
    ids = "[\"" + command_id + "\"]";

    bool ok = begin.run();
    revision.text(1, id);
    revision.text(2, "p1");
    revision.integer(3, number);
    if (number > 1) {
      revision.text(4, parent);
      revision.text(5, parent_hash);
    }
    revision.integer(6, 2);
    revision.text(7, hash);
    revision.text(8, f.snapshot);
    revision.text(9, ids);
    revision.text(10, "DRAFT");
    revision.text(11, digest);
    revision.text(12, PROVENANCE);
    revision.text(13, ACTOR);
    revision.text(14, "bench");
    revision.text(16, CREATED);
    ok = ok && revision.run();

    command.text(1, command_id);
    command.text(2, "p1");
    command.text(3, id);
    command.integer(4, 0);
    command.text(5, ACTOR);
    command.text(6, "u1");
    command.text(7, "d1");
    command.text(8, key);
    command.text(10, "room.add");
    command.integer(11, 1);
    command.text(12, f.payload);
    command.text(13, payload_hash);
    command.text(14, CREATED);
    ok = ok && command.run();

    if (move_head) {
      head.text(1, id);
      head.text(2, hash);
      head.integer(3, number);
      head.text(4, CREATED);
      head.text(5, "p1");
      head.text(6, "o1");
      if (number > 1) {
        head.text(7, parent);
        head.text(8, parent_hash);
      }
      head.integer(9, number - 1);
      ok = ok && head.run() && sqlite3_changes(db) == 1;
    }
    ok = ok && commit.run();
    if (!ok) {
      state.SkipWithError("bare rows");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BareRevisionRows(benchmark::State& state) { bare_rows(state, false); }
void BM_BareRevisionRowsAndHead(benchmark::State& state) { bare_rows(state, true); }
BENCHMARK(BM_BareRevisionRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRevisionRowsAndHead)->Unit(benchmark::kMicrosecond);

}  // namespace
