#pragma once
// A small owned layer over the SQLite C interface: connections and statements that close
// themselves, positional binding checked against the statement's parameter count, strict column
// readers and a write transaction that is rolled back on every path that does not commit. The
// fixed statements of the store are prepared once per connection and kept for its life.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vl/base/try.hpp"
#include "vl/store/error.hpp"

// The store alone includes SQLite's own header; these stay opaque everywhere else.
struct sqlite3;
struct sqlite3_stmt;

namespace vl::store {

// Sets SQLite's process-wide configuration, once, before the library initialises: memory
// statistics off, since they take one global lock on every allocation of every connection and so
// serialise connections that could open and run side by side. Every connection of the store is
// opened after this (Connection::open calls it); code that calls SQLite before its first
// connection, such as a VFS registration, calls it first.
void configure_sqlite() noexcept;

// Held around what makes SQLCipher take or give back memory of its private heap, where it keeps
// keys and cipher contexts: applying a key up to the first read of the file (which derives it),
// its integrity check, and closing a connection. SQLCipher guards the heap itself but counts
// what it holds in plain counters outside that guard, so two threads doing either at once race
// on them; the pool's thread opens keyed connections while other connections of the process are
// in use. One process-wide lock, never held while waiting for anything else.
std::mutex& cipher_heap_mutex() noexcept;

// A statement text fixed when the program is built. Only such texts are kept prepared on a
// connection: the cache finds a statement by the address of its text, which a constant keeps for
// the whole run and never shares with a different text. Text made at run time cannot become one.
class SqlText {
public:
  consteval explicit SqlText(const char* text) : m_text(text), m_size(length_of(text)) {}
  const char* data() const noexcept { return m_text; }
  std::size_t size() const noexcept { return m_size; }
  std::string_view view() const noexcept { return {m_text, m_size}; }

private:
  static consteval std::size_t length_of(const char* text) {
    std::size_t size = 0;
    while (text[size] != '\0') ++size;
    return size;
  }
  const char* m_text;
  std::size_t m_size;
};

// A failure of the SQLite engine (with its extended result code) or of this access layer itself
// (no engine code). Engine message texts are never kept: they may quote stored values.
class SqliteError {
public:
  enum class Cause : std::uint8_t {
    Engine,
    InteriorNul,         // an SQL text or file name with a NUL byte
    ParameterCount,      // values given differ from the statement's parameters
    MultipleStatements,  // a single-statement call was handed more than one statement
    EmptyStatement,      // a single-statement call was handed only whitespace or comments
    NoRow,               // a query that had to answer a row answered none
    ColumnType,          // a column of another storage class than the field needs
    InvalidUtf8,         // a TEXT column whose bytes are not UTF-8
    IntegerRange,        // an integer outside the range its field can hold
    Mapping,             // a row that does not map to its record (e.g. an unknown enumeration)
  };

  static SqliteError engine(int extended_code) noexcept { return SqliteError(Cause::Engine, extended_code); }
  static SqliteError access(Cause cause) noexcept { return SqliteError(cause, 0); }

  Cause cause() const noexcept { return m_cause; }
  // The extended result code of an engine failure; none for a failure of the access layer.
  std::optional<int> code() const noexcept {
    return m_cause == Cause::Engine ? std::optional<int>(m_code) : std::nullopt;
  }

private:
  SqliteError(Cause cause, int code) noexcept : m_cause(cause), m_code(code) {}
  Cause m_cause;
  int m_code;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

// Storage "local store error" (Integrity "local store integrity error" for a damaged or foreign
// file) with the engine's code by name.
StoreError store_error_from_sqlite(const SqliteError& error);

// Positional parameter values: NULL, TEXT, INTEGER, BLOB.
struct Null {};
struct Blob {
  std::span<const std::uint8_t> bytes;
};
using Param = std::variant<Null, std::string_view, std::int64_t, Blob>;

inline Param text_or_null(const std::optional<std::string>& value) {
  return value ? Param(std::string_view(*value)) : Param(Null{});
}
inline Param blob(std::span<const std::uint8_t> bytes) { return Blob{bytes}; }

// The current row of a stepped statement. Readers test storage classes only.
class Row {
public:
  explicit Row(sqlite3_stmt* statement) noexcept : m_statement(statement) {}
  int column_count() const noexcept;
  SqlResult<std::string> text(int index) const;
  // The same text where it stands in the row, checked alike and not copied: valid only until the
  // statement steps again or is reset (inside a row mapper), for a large text that is only
  // compared.
  SqlResult<std::string_view> text_view(int index) const;
  SqlResult<std::optional<std::string>> optional_text(int index) const;
  SqlResult<std::int64_t> int64(int index) const;
  // A blob of memory::KEPT_MIN_BYTES or more comes in a buffer from the process's buffer pool
  // (memory::take_bytes), which its reader may give back with memory::keep_bytes.
  SqlResult<std::vector<std::uint8_t>> bytes(int index) const;

private:
  sqlite3_stmt* m_statement;
};

// Reads the columns of a row left to right and keeps the first failure, so a mapper reads as a
// plain list of fields and reports once.
class RowReader {
public:
  explicit RowReader(const Row& row) noexcept : m_row(row) {}
  std::string text() { return take(m_row.text(m_next++)); }
  std::string_view text_view() { return take(m_row.text_view(m_next++)); }
  std::optional<std::string> optional_text() { return take(m_row.optional_text(m_next++)); }
  std::int64_t int64() { return take(m_row.int64(m_next++)); }
  std::vector<std::uint8_t> bytes() { return take(m_row.bytes(m_next++)); }
  void fail(SqliteError error) {
    if (!m_error) m_error = error;
  }
  template <class T>
  SqlResult<T> finish(T value) {
    if (m_error) return std::unexpected(*m_error);
    return value;
  }

private:
  template <class T>
  T take(SqlResult<T> result) {
    if (result) return std::move(*result);
    fail(result.error());
    return T{};
  }
  const Row& m_row;
  int m_next = 0;
  std::optional<SqliteError> m_error;
};

// A prepared statement: either owned (finalised when it goes) or lent by its connection's cache
// for one call (given back reset, with its values cleared, however the call ends: a statement left
// in the middle of its rows would hold a read transaction open and stop every checkpoint).
class Statement {
public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* statement) noexcept : m_statement(statement) {}
  ~Statement() { release(); }
  Statement(Statement&& other) noexcept
      : m_statement(std::exchange(other.m_statement, nullptr)), m_lent(std::exchange(other.m_lent, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True when a row is ready, false when the statement has finished.
  SqlResult<bool> step();
  Row row() const noexcept { return Row(m_statement); }

private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, bool* lent) noexcept : m_statement(statement), m_lent(lent) {}
  void release() noexcept;
  sqlite3_stmt* m_statement = nullptr;
  bool* m_lent = nullptr;  // the cache's in-use mark of a lent statement
};

struct StatementCache;

template <class F>
concept RowMapper = requires(F f, const Row& row) {
  {f(row)};
};

class Connection {
public:
  // Opens with extended result codes and a busy timeout of 5000 ms. `flags` are SQLite open flags;
  // `vfs` names a registered SQLite VFS (empty: the default one).
  static SqlResult<Connection> open(const std::string& filename, int flags, const std::string& vfs = {});

  Connection() noexcept;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const noexcept { return m_db != nullptr; }
  sqlite3* handle() const noexcept { return m_db; }
  // Finalises the kept statements, then closes the connection.
  void close() noexcept;
  // True while a transaction is open on the connection.
  bool in_transaction() const noexcept;

  // Prepares exactly one statement afresh and binds its values by position (copied: the statement
  // may outlive them).
  SqlResult<Statement> prepare(std::string_view sql, std::span<const Param> params);
  SqlResult<Statement> prepare(std::string_view sql, std::initializer_list<Param> params = {}) {
    return prepare(sql, std::span<const Param>(params.begin(), params.size()));
  }

  // The calls below run a statement and are done with it before they return. Given a fixed text
  // (SqlText) they use the connection's prepared statement of that text, preparing it on first use;
  // given any other text they prepare it for the call and finalise it after.

  // Runs one statement to its end and answers the number of rows it changed.
  SqlResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {}) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()));
  }
  SqlResult<std::int64_t> execute(std::string_view sql, std::span<const Param> params);
  SqlResult<std::int64_t> execute(SqlText sql, std::initializer_list<Param> params = {}) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()));
  }
  SqlResult<std::int64_t> execute(SqlText sql, std::span<const Param> params);

  // Runs every statement of a text in order, each to its end; the first failure stops it.
  SqlResult<void> execute_batch(std::string_view sql);

  // First row mapped, or none when the query answers no row. Further rows are not read.
  template <RowMapper F>
  auto query_first(std::string_view sql, std::initializer_list<Param> params, F&& map) {
    return first_row(use(sql, as_span(params)), map);
  }
  template <RowMapper F>
  auto query_first(SqlText sql, std::initializer_list<Param> params, F&& map) {
    return first_row(use(sql, as_span(params)), map);
  }

  // First row mapped; no row is the access failure NoRow.
  template <RowMapper F>
  auto query_one(std::string_view sql, std::initializer_list<Param> params, F&& map) {
    return one_row(use(sql, as_span(params)), map);
  }
  template <RowMapper F>
  auto query_one(SqlText sql, std::initializer_list<Param> params, F&& map) {
    return one_row(use(sql, as_span(params)), map);
  }

  // Every row mapped, in the statement's order; one bad row fails the whole read.
  template <RowMapper F>
  auto query_all(std::string_view sql, std::initializer_list<Param> params, F&& map) {
    return all_rows(use(sql, as_span(params)), map);
  }
  template <RowMapper F>
  auto query_all(SqlText sql, std::initializer_list<Param> params, F&& map) {
    return all_rows(use(sql, as_span(params)), map);
  }

private:
  explicit Connection(sqlite3* db) noexcept;

  template <class F>
  using MappedValue = typename std::invoke_result_t<F, const Row&>::value_type;

  static std::span<const Param> as_span(std::initializer_list<Param> params) noexcept {
    return {params.begin(), params.size()};
  }

  // A statement for one call, with the values bound without a copy: they outlive the call, and
  // the statement is finalised, or reset and cleared, before it returns.
  SqlResult<Statement> use(std::string_view sql, std::span<const Param> params);
  SqlResult<Statement> use(SqlText sql, std::span<const Param> params);
  SqlResult<std::int64_t> run_to_end(SqlResult<Statement> statement);

  template <class F>
  static auto first_row(SqlResult<Statement> statement, F& map) -> SqlResult<std::optional<MappedValue<F>>> {
    using T = MappedValue<F>;
    if (!statement) return std::unexpected(statement.error());
    auto has_row = VL_TRY(statement->step());
    if (!has_row) return std::optional<T>();
    auto value = VL_TRY(map(statement->row()));
    return std::optional<T>(std::move(value));
  }

  template <class F>
  static auto one_row(SqlResult<Statement> statement, F& map) -> SqlResult<MappedValue<F>> {
    auto first = VL_TRY(first_row(std::move(statement), map));
    if (!first) return std::unexpected(SqliteError::access(SqliteError::Cause::NoRow));
    return std::move(*first);
  }

  template <class F>
  static auto all_rows(SqlResult<Statement> statement, F& map) -> SqlResult<std::vector<MappedValue<F>>> {
    if (!statement) return std::unexpected(statement.error());
    std::vector<MappedValue<F>> rows;
    for (;;) {
      auto has_row = VL_TRY(statement->step());
      if (!has_row) return rows;
      auto value = VL_TRY(map(statement->row()));
      rows.push_back(std::move(value));
    }
  }

  sqlite3* m_db = nullptr;
  // The statements of fixed texts prepared on this connection; made on first use.
  std::unique_ptr<StatementCache> m_cache;
};

// Common single-column mappers.
inline SqlResult<std::int64_t> map_int64(const Row& row) { return row.int64(0); }
inline SqlResult<std::string> map_text(const Row& row) { return row.text(0); }

// A write transaction begun with "BEGIN DEFERRED". Leaving it without a successful commit rolls
// it back (the rollback's own result is ignored); a failed COMMIT is rolled back as well.
class Transaction {
public:
  static SqlResult<Transaction> begin(Connection& connection);
  ~Transaction() { rollback(); }
  Transaction(Transaction&& other) noexcept : m_connection(std::exchange(other.m_connection, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  SqlResult<void> commit();
  void rollback() noexcept;

private:
  explicit Transaction(Connection* connection) noexcept : m_connection(connection) {}
  Connection* m_connection;
};

// Lifts an SQLite result into the store's error type.
template <class T>
std::expected<T, StoreError> lift(SqlResult<T> result) {
  if (!result) return std::unexpected(store_error_from_sqlite(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs `body` (returning std::expected<T, StoreError>) inside a write transaction: commits when it
// succeeds, rolls back when it fails or when COMMIT itself fails.
template <class F>
auto with_write_transaction(Connection& connection, F&& body) -> std::invoke_result_t<F> {
  auto transaction = VL_TRY(lift(Transaction::begin(connection)));
  auto result = body();
  if (!result) {
    transaction.rollback();
    return result;
  }
  VL_TRY(lift(transaction.commit()));
  return result;
}

}  // namespace vl::store
