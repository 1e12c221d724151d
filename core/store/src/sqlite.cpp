#include "sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <unordered_map>

#include "sqlite_memory.hpp"
#include "vl/base/try.hpp"
#include "vl/json/utf8.hpp"
#include "vl/memory/pool.hpp"
#include "vl/store/limits.hpp"

namespace vl::store {

namespace {

using Cause = SqliteError::Cause;

SqliteError engine_error(sqlite3* db, int rc) {
  // Every connection reports extended codes; fall back to the returned code when the handle has
  // none to offer (an allocation failure before the handle exists).
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  return SqliteError::engine(code);
}

bool only_trivia(std::string_view rest) {
  // What SQLite leaves as the tail after the last statement: blanks, semicolons and comments.
  std::size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      while (i < rest.size() && rest[i] != '\n') ++i;
    } else if (rest.substr(i, 2) == "/*") {
      auto end = rest.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Binds each value at its position. `copy`: SQLite keeps its own copy of texts and byte strings;
// otherwise it reads the caller's bytes, which must then stay put until the statement is reset,
// cleared or finalised.
SqlResult<void> bind_values(sqlite3* db, sqlite3_stmt* raw, std::span<const Param> params, bool copy) {
  if (sqlite3_bind_parameter_count(raw) != static_cast<int>(params.size())) {
    return std::unexpected(SqliteError::access(Cause::ParameterCount));
  }
  const auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (std::size_t i = 0; i < params.size(); ++i) {
    int position = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& value) -> int {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, Null>) {
            return sqlite3_bind_null(raw, position);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            return sqlite3_bind_text64(raw, position, value.data(), value.size(), lifetime, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(raw, position, static_cast<sqlite3_int64>(value));
          } else {
            // A zero-length blob must still bind as a BLOB, never as NULL.
            static const std::uint8_t empty = 0;
            const void* data = value.bytes.empty() ? &empty : value.bytes.data();
            return sqlite3_bind_blob64(raw, position, data, value.bytes.size(), lifetime);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) return std::unexpected(engine_error(db, rc));
  }
  return {};
}

// Prepares exactly one statement of `sql`: a second statement, or none, is refused.
SqlResult<Statement> prepare_one(sqlite3* db, std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return std::unexpected(SqliteError::access(Cause::InteriorNul));
  }
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(SqliteError::access(Cause::IntegerRange));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    SqliteError error = engine_error(db, rc);
    sqlite3_finalize(raw);
    return std::unexpected(error);
  }
  Statement statement(raw);
  if (raw == nullptr) return std::unexpected(SqliteError::access(Cause::EmptyStatement));
  std::size_t used = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  if (!only_trivia(sql.substr(used))) {
    return std::unexpected(SqliteError::access(Cause::MultipleStatements));
  }
  return statement;
}

constexpr SqlText BEGIN_SQL{"BEGIN DEFERRED"};
constexpr SqlText COMMIT_SQL{"COMMIT"};

}  // namespace

// One prepared statement per fixed text, found by the text's address. A statement is lent to one
// call at a time; a call that finds it lent (a use nested in another of the same text) prepares
// its own for the moment.
struct StatementCache {
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
  };
  // Node-based: an entry stays where it is while others are added, so a lent statement's mark
  // can be held by address.
  std::unordered_map<const char*, Entry> entries;

  void finalize_all() noexcept {
    for (auto& [text, entry] : entries) sqlite3_finalize(entry.statement);
    entries.clear();
  }
};

void configure_sqlite() noexcept {
  // Once, before anything initialises the library: sqlite3_config is refused (and changes
  // nothing) afterwards. Function-local statics are initialised once even under races, and every
  // connection of the store passes here before it opens.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    install_sqlite_memory();
    if (sqlite3_initialize() != SQLITE_OK) return false;
    // SQLite's random generator, seeded now on this one thread: its first seeding records the
    // process id, which every file open then reads without a lock. SQLite calls that race harmless,
    // yet with the pool's thread opening readers while the writer's first checkpoint draws its
    // salt it is a real unguarded write beside reads; seeded here, nothing writes it again.
    unsigned char seeded = 0;
    sqlite3_randomness(1, &seeded);
    return true;
  }();
  (void)configured;
}

std::mutex& cipher_heap_mutex() noexcept {
  static std::mutex mutex;
  return mutex;
}

// ---- Row -------------------------------------------------------------------------------------

int Row::column_count() const noexcept { return sqlite3_column_count(m_statement); }

SqlResult<std::string> Row::text(int index) const {
  auto value = VL_TRY(text_view(index));
  return std::string(value);
}

SqlResult<std::string_view> Row::text_view(int index) const {
  if (sqlite3_column_type(m_statement, index) != SQLITE_TEXT) {
    return std::unexpected(SqliteError::access(Cause::ColumnType));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, index));
  int size = sqlite3_column_bytes(m_statement, index);
  const std::string_view value =
      data != nullptr ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
  if (!json::is_valid_utf8(value)) return std::unexpected(SqliteError::access(Cause::InvalidUtf8));
  return value;
}

SqlResult<std::optional<std::string>> Row::optional_text(int index) const {
  if (sqlite3_column_type(m_statement, index) == SQLITE_NULL) return std::optional<std::string>();
  auto value = VL_TRY(text(index));
  return std::optional<std::string>(std::move(value));
}

SqlResult<std::int64_t> Row::int64(int index) const {
  if (sqlite3_column_type(m_statement, index) != SQLITE_INTEGER) {
    return std::unexpected(SqliteError::access(Cause::ColumnType));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, index));
}

SqlResult<std::vector<std::uint8_t>> Row::bytes(int index) const {
  if (sqlite3_column_type(m_statement, index) != SQLITE_BLOB) {
    return std::unexpected(SqliteError::access(Cause::ColumnType));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, index));
  int size = sqlite3_column_bytes(m_statement, index);
  if (data == nullptr) return std::vector<std::uint8_t>();
  const auto length = static_cast<std::size_t>(size);
  if (length < memory::KEPT_MIN_BYTES) return std::vector<std::uint8_t>(data, data + size);
  // A large blob (a sealed payload) is copied into a buffer from the process's buffer pool, a kept
  // one where one waits rather than memory faulted in anew; its reader may give the buffer back
  // to the pool with memory::keep_bytes.
  std::vector<std::uint8_t> out = memory::take_bytes(length);
  std::memcpy(out.data(), data, length);
  return out;
}

// ---- Statement -------------------------------------------------------------------------------

void Statement::release() noexcept {
  sqlite3_stmt* statement = std::exchange(m_statement, nullptr);
  if (statement == nullptr) return;
  if (m_lent != nullptr) {
    // Ends any read or write it had begun, whatever its last step answered (that answer has
    // already been reported), and lets go of the caller's bytes.
    (void)sqlite3_reset(statement);
    (void)sqlite3_clear_bindings(statement);
    *std::exchange(m_lent, nullptr) = false;
  } else {
    sqlite3_finalize(statement);
  }
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    m_statement = std::exchange(other.m_statement, nullptr);
    m_lent = std::exchange(other.m_lent, nullptr);
  }
  return *this;
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(m_statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error(sqlite3_db_handle(m_statement), rc));
}

// ---- Connection ------------------------------------------------------------------------------

SqlResult<Connection> Connection::open(const std::string& filename, int flags, const std::string& vfs) {
  if (filename.find('\0') != std::string::npos || vfs.find('\0') != std::string::npos) {
    return std::unexpected(SqliteError::access(Cause::InteriorNul));
  }
  configure_sqlite();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    SqliteError error = engine_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return Connection(db);
}

Connection::Connection() noexcept = default;

Connection::Connection(sqlite3* db) noexcept : m_db(db) {}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_cache(std::move(other.m_cache)) {}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    m_db = std::exchange(other.m_db, nullptr);
    m_cache = std::move(other.m_cache);
  }
  return *this;
}

void Connection::close() noexcept {
  // The kept statements go first: a statement still alive would turn the close into a deferred
  // one, and the last connection's checkpoint of the log would not happen now. Owned statements
  // are finalised by their owners before this; close_v2 defers the close rather than fail should
  // one ever be left behind.
  if (m_cache) {
    m_cache->finalize_all();
    m_cache.reset();
  }
  if (m_db != nullptr) {
    std::lock_guard guard(cipher_heap_mutex());
    sqlite3_close_v2(std::exchange(m_db, nullptr));
  }
}

bool Connection::in_transaction() const noexcept { return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0; }

SqlResult<Statement> Connection::prepare(std::string_view sql, std::span<const Param> params) {
  auto statement = VL_TRY(prepare_one(m_db, sql));
  VL_TRY(bind_values(m_db, statement.m_statement, params, /*copy=*/true));
  return statement;
}

SqlResult<Statement> Connection::use(std::string_view sql, std::span<const Param> params) {
  auto statement = VL_TRY(prepare_one(m_db, sql));
  VL_TRY(bind_values(m_db, statement.m_statement, params, /*copy=*/false));
  return statement;
}

SqlResult<Statement> Connection::use(SqlText sql, std::span<const Param> params) {
  if (!m_cache) m_cache = std::make_unique<StatementCache>();
  auto& entry = m_cache->entries[sql.data()];
  if (entry.lent) return use(sql.view(), params);
  if (entry.statement == nullptr) {
    auto prepared = prepare_one(m_db, sql.view());
    if (!prepared) {
      m_cache->entries.erase(sql.data());
      return prepared;
    }
    entry.statement = std::exchange(prepared->m_statement, nullptr);
  }
  entry.lent = true;
  // From here the statement goes back to the cache, reset and cleared, on every way out.
  Statement lent(entry.statement, &entry.lent);
  VL_TRY(bind_values(m_db, entry.statement, params, /*copy=*/false));
  return lent;
}

SqlResult<std::int64_t> Connection::run_to_end(SqlResult<Statement> statement) {
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto has_row = VL_TRY(statement->step());
    if (!has_row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(m_db));
}

SqlResult<std::int64_t> Connection::execute(std::string_view sql, std::span<const Param> params) {
  return run_to_end(use(sql, params));
}

SqlResult<std::int64_t> Connection::execute(SqlText sql, std::span<const Param> params) {
  return run_to_end(use(sql, params));
}

SqlResult<void> Connection::execute_batch(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return std::unexpected(SqliteError::access(Cause::InteriorNul));
  }
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int length = sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
                     ? std::numeric_limits<int>::max()
                     : static_cast<int>(sql.size());
    int rc = sqlite3_prepare_v2(m_db, sql.data(), length, &raw, &tail);
    if (rc != SQLITE_OK) {
      SqliteError error = engine_error(m_db, rc);
      sqlite3_finalize(raw);
      return std::unexpected(error);
    }
    Statement statement(raw);
    std::size_t used = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    if (used == 0) break;
    sql.remove_prefix(used);
    if (raw == nullptr) continue;  // only trivia in this stretch
    for (;;) {
      auto has_row = VL_TRY(statement.step());
      if (!has_row) break;
    }
  }
  return {};
}

// ---- Transaction -----------------------------------------------------------------------------

SqlResult<Transaction> Transaction::begin(Connection& connection) {
  VL_TRY(connection.execute(BEGIN_SQL));
  return Transaction(&connection);
}

SqlResult<void> Transaction::commit() {
  if (m_connection == nullptr) return {};
  auto committed = m_connection->execute(COMMIT_SQL);
  if (!committed) {
    // A COMMIT refused by a deferred constraint leaves the transaction open: end it here.
    rollback();
    return std::unexpected(committed.error());
  }
  m_connection = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  // Prepared afresh: this runs on failure paths, where the cache is not to grow.
  Connection* connection = std::exchange(m_connection, nullptr);
  if (connection != nullptr && connection->in_transaction()) {
    (void)connection->execute_batch("ROLLBACK");
  }
}

}  // namespace vl::store
