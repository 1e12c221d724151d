/*
 * Builds StoreError values: a kind and a fixed message, with an ErrorDetail attached by
 * with_detail. SQLite errors are looked up by their extended code in a table of code names. The
 * corrupt and not-a-database codes become Integrity, and every other code becomes Storage. Pool
 * errors become Storage with a timeout or generic pool kind, and conflicts and not-found use fixed
 * messages.
 */
#include "vl/store/error.hpp"

#include <sqlite3.h>

#include "sqlite.hpp"
#include "vl/base/ascii.hpp"

namespace vl::store {

StoreError StoreError::make(StoreErrorKind kind, std::string_view message) {
  return StoreError{std::string(message), std::nullopt, kind};
}

StoreError StoreError::with_detail(StoreError error, ErrorDetail detail) {
  error.detail = std::move(detail);
  return error;
}

ErrorDetail kind_detail(std::string_view kind) {
  ErrorDetail detail;
  detail.kind = kind;
  return detail;
}

std::string_view kind_name(StoreErrorKind kind) noexcept {
  switch (kind) {
    case StoreErrorKind::Validation: return "Validation";
    case StoreErrorKind::Conflict: return "Conflict";
    case StoreErrorKind::Integrity: return "Integrity";
    case StoreErrorKind::NotFound: return "NotFound";
    case StoreErrorKind::Storage: return "Storage";
  }
  // Reached only for a value outside the listed enumerators, which reads as Storage.
  return "Storage";
}

namespace {

struct CodeName {
  int code;
  std::string_view name;
  // Whether the code maps to StoreErrorKind::Integrity rather than Storage.
  bool integrity;
};

// Looked up by the full extended code: an extended variant (a UNIQUE violation, a short read) is
// none of these and reads "OTHER".
constexpr CodeName CODE_NAMES[] = {
    {SQLITE_PERM, "SQLITE_PERM", false},
    {SQLITE_BUSY, "SQLITE_BUSY", false},
    {SQLITE_LOCKED, "SQLITE_LOCKED", false},
    {SQLITE_READONLY, "SQLITE_READONLY", false},
    {SQLITE_IOERR, "SQLITE_IOERR", false},
    {SQLITE_CORRUPT, "SQLITE_CORRUPT", true},
    {SQLITE_FULL, "SQLITE_FULL", false},
    {SQLITE_CANTOPEN, "SQLITE_CANTOPEN", false},
    {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT", false},
    {SQLITE_AUTH, "SQLITE_AUTH", false},
    {SQLITE_NOTADB, "SQLITE_NOTADB", true},
};

}  // namespace

StoreError store_error_from_sqlite(const SqliteError& error) {
  std::string_view name = "OTHER";
  bool integrity = false;
  // An error that carries no code keeps the name OTHER and is reported as Storage.
  if (auto code = error.code()) {
    for (const auto& entry : CODE_NAMES) {
      if (entry.code == *code) {
        name = entry.name;
        integrity = entry.integrity;
        break;
      }
    }
  }
  // The message is one of two fixed texts; the error's own description is not copied, and only the
  // code name goes into the detail.
  auto made = integrity ? StoreError::make(StoreErrorKind::Integrity, MSG_INTEGRITY)
                        : StoreError::make(StoreErrorKind::Storage, MSG_STORE);
  ErrorDetail detail;
  detail.sqlite_code = name;
  return StoreError::with_detail(std::move(made), std::move(detail));
}

StoreError store_error_from_pool(const PoolError& error) {
  // Matched without regard to case: "timed out waiting for connection: ..." from the pool gives
  // pool_timeout, and anything else gives pool_error.
  const std::string text = ascii::lowered(error.description);
  const char* kind = text.find("timed out") != std::string::npos ? "pool_timeout" : "pool_error";
  ErrorDetail detail;
  detail.pool_kind = kind;
  return StoreError::with_detail(StoreError::make(StoreErrorKind::Storage, MSG_POOL), std::move(detail));
}

namespace {
// The reason goes into detail.kind, under the fixed conflict message the caller picks.
StoreError conflict(std::string_view message, std::string_view reason) {
  return StoreError::with_detail(StoreError::make(StoreErrorKind::Conflict, message), kind_detail(reason));
}
}  // namespace

StoreError repository_conflict(std::string_view reason) { return conflict(MSG_REPOSITORY_CONFLICT, reason); }
StoreError migration_conflict(std::string_view reason) { return conflict(MSG_MIGRATION_CONFLICT, reason); }
StoreError not_found_error() { return StoreError::make(StoreErrorKind::NotFound, MSG_NOT_FOUND); }

}  // namespace vl::store
