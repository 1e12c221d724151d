// Revision appends (one command, a 10 KiB snapshot) against their floor: the same rows written
// bare in one transaction, by statements prepared once and bound, stepped and reset by hand, on an
// encrypted file of the store's own schema and connection settings. What the append adds over the
// floor is its reads (the visible project, the idempotency lookup, the parent check, the written
// revision read back), the command id list, the access layer and the store's way of copying its
// log into the database.
//
// The floor's connection is a bare one, not the store's writer: it keeps SQLite's own automatic
// checkpoint, which copies the log inside the commit that takes it past its threshold. That is
// what these rows cost with SQLite's defaults, so the floor pays for a copy of the log as the
// store does (the store hands it to a thread of its own). Held on the store's writer, the floor
// would pay no copy at all: the store replaces SQLite's hook on that connection, and its copying
// thread waits for the writer lock that the floor would never let go of.
//
// BM_AppendRevision alternates with the floor with the head (ratio_bare_rows_and_head; the goal
// is on wall time, whose checkpoints come every few hundred appends, so mean_ratio_... is the one
// to read). BM_BareRevisionRows and BM_BareRevisionRowsAndHead are the floors alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bringup.hpp"                       // the store's connection set-up, for the floors
#include "repos/zizav_ivevi/statements.hpp"  // the store's private statements, for the floors
#include "vl/bench/alternate.hpp"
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

vl::crypto::SecretBytes bench_key() {
  vl::crypto::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return key;
}

// A floor-plan-like document of about 10 KiB.
const std::string& snapshot_text() {
  static const std::string snapshot = [] {
    std::string text = R"({"rooms":[)";
    for (int i = 0; text.size() < SNAPSHOT_BYTES - 64; ++i) {
      if (i > 0) text += ',';
      text += R"({"id":"room-)" + std::to_string(i) + R"(","x":)" + std::to_string(i * 3) + R"(,"y":1.25,"w":4})";
    }
    text += R"(],"unit":"m"})";
    return text;
  }();
  return snapshot;
}

constexpr const char* PAYLOAD = R"({"room":{"id":"kitchen","w":3.5,"h":4}})";

// The store at `path`, made with its schema and the project the appends name.
std::shared_ptr<LocalStore> store_with_project(const fs::path& path) {
  auto store = *LocalStore::open(path.string(), bench_key(), 1);
  auto writer = store->lock_writer();
  if (!insert_project(writer.connection(),
                      NewProject{"p1", "o1", std::nullopt, "Bench", "residential", "en", "m", "t"})) {
    std::abort();
  }
  return store;
}

struct Fixture {
  vl::test::TempDir dir{"vl-append-bench"};  // outlives the store
  std::shared_ptr<LocalStore> store = store_with_project(dir.path() / "store.db");
  std::string snapshot = snapshot_text();
  std::string payload = PAYLOAD;
  std::int64_t number = 0;

  // The next revision's append.
  bool append() {
    ++number;
    RevisionAppendRecord record{
        .id = "r" + std::to_string(number),
        .revision_number = number,
        .parent_revision_id = number > 1 ? std::optional<std::string>("r" + std::to_string(number - 1)) : std::nullopt,
        .parent_content_hash = number > 1 ? std::optional<std::string>(hex64(number - 1)) : std::nullopt,
        .schema_version = 2,
        .content_hash = hex64(number),
        .normalized_snapshot_json = snapshot,
        .verification_state = "DRAFT",
        .provenance_digest = hex64(0),
        .engine_provenance_json = PROVENANCE,
        .author_json = ACTOR,
        .reason = "bench",
        .migration_report_json = std::nullopt,
        .created_at = CREATED,
        .commands = {CommandAppendRecord{"c" + std::to_string(number), ACTOR, "u1", "d1", "k" + std::to_string(number),
                                         std::nullopt, "room.add", 1, payload, hex64(1)}},
    };
    return append_revision(*store, "o1", "p1", std::move(record)).has_value();
  }
};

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
// written in one transaction, with no read, no check and no layer in between, on a bare
// connection to a file the store made (its schema, its project), brought up with the store's key
// and connection settings and left with SQLite's own automatic checkpoint (see the top).
class BareRows {
public:
  explicit BareRows(bool move_head)
      : m_move_head(move_head),
        m_connection(open_bare(m_dir.path() / "bare.db")),
        m_db(m_connection.handle()),
        m_begin(m_db, "BEGIN DEFERRED"),
        m_commit(m_db, "COMMIT"),
        m_revision(m_db, INSERT_REVISION_SQL),
        m_command(m_db, INSERT_COMMAND_SQL),
        m_head(m_db, MOVE_HEAD_SQL) {}

  bool write() {
    ++m_number;
    const std::int64_t number = m_number;
    m_id = "r" + std::to_string(number);
    m_parent = "r" + std::to_string(number - 1);
    m_hash = hex64(number);
    m_parent_hash = hex64(number - 1);
    m_command_id = "c" + std::to_string(number);
    m_key = "k" + std::to_string(number);
    m_ids = "[\"" + m_command_id + "\"]";

    bool ok = m_begin.run();
    m_revision.text(1, m_id);
    m_revision.text(2, "p1");
    m_revision.integer(3, number);
    if (number > 1) {
      m_revision.text(4, m_parent);
      m_revision.text(5, m_parent_hash);
    }
    m_revision.integer(6, 2);
    m_revision.text(7, m_hash);
    m_revision.text(8, snapshot_text());
    m_revision.text(9, m_ids);
    m_revision.text(10, "DRAFT");
    m_revision.text(11, m_digest);
    m_revision.text(12, PROVENANCE);
    m_revision.text(13, ACTOR);
    m_revision.text(14, "bench");
    m_revision.text(16, CREATED);
    ok = ok && m_revision.run();

    m_command.text(1, m_command_id);
    m_command.text(2, "p1");
    m_command.text(3, m_id);
    m_command.integer(4, 0);
    m_command.text(5, ACTOR);
    m_command.text(6, "u1");
    m_command.text(7, "d1");
    m_command.text(8, m_key);
    m_command.text(10, "room.add");
    m_command.integer(11, 1);
    m_command.text(12, PAYLOAD);
    m_command.text(13, m_payload_hash);
    m_command.text(14, CREATED);
    ok = ok && m_command.run();

    if (m_move_head) {
      m_head.text(1, m_id);
      m_head.text(2, m_hash);
      m_head.integer(3, number);
      m_head.text(4, CREATED);
      m_head.text(5, "p1");
      m_head.text(6, "o1");
      if (number > 1) {
        m_head.text(7, m_parent);
        m_head.text(8, m_parent_hash);
      }
      m_head.integer(9, number - 1);
      ok = ok && m_head.run() && sqlite3_changes(m_db) == 1;
    }
    return ok && m_commit.run();
  }

private:
  static Connection open_bare(const fs::path& path) {
    (void)store_with_project(path);  // closed again: only its file is used
    const vl::crypto::SecretBytes key = bench_key();
    const vl::crypto::SecretBytes hex = encode_key_hex(key.span());
    auto connection = Connection::open(path.string(), WRITER_OPEN_FLAGS);
    if (!connection || !bringup_with_secret_hex(*connection, hex.view(), ConnectionRole::Writer)) std::abort();
    return std::move(*connection);
  }

  bool m_move_head;
  vl::test::TempDir m_dir{"vl-append-floor"};  // outlives the connection
  Connection m_connection;
  sqlite3* m_db;
  Prepared m_begin;
  Prepared m_commit;
  Prepared m_revision;
  Prepared m_command;
  Prepared m_head;
  std::int64_t m_number = 0;
  std::string m_id, m_parent, m_hash, m_parent_hash, m_command_id, m_key, m_ids;
  const std::string m_digest = hex64(0);
  const std::string m_payload_hash = hex64(1);
};

void bare_rows(benchmark::State& state, bool move_head) {
  BareRows floor(move_head);
  for (auto _ : state) {
    if (!floor.write()) {
      state.SkipWithError("bare rows");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BareRevisionRows(benchmark::State& state) { bare_rows(state, false); }
void BM_BareRevisionRowsAndHead(benchmark::State& state) { bare_rows(state, true); }

// Alternated with the floor with the head, four appends to a turn (pausing the timer for the
// floor's turn costs about what a few microseconds of work do).
void BM_AppendRevision(benchmark::State& state) {
  Fixture f;
  BareRows floor(true);
  vl::bench::Alternation alternation(state, "bare_rows_and_head", [&] { return floor.write(); }, {.batch = 4});
  for (auto _ : state) {
    if (!alternation.subject([&] { return f.append(); })) break;
  }
  alternation.finish();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AppendRevision)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRevisionRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRevisionRowsAndHead)->Unit(benchmark::kMicrosecond);

}  // namespace
