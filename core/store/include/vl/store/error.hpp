#pragma once
// The one error value of every store operation. Callers decide on the kind alone; the message is a
// fixed sentence and the detail a small object of codes, so neither can carry stored data or SQL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vl/json/value.hpp"

namespace vl::store {

class SqliteError;

enum class StoreErrorKind : std::uint8_t { Validation, Conflict, Integrity, NotFound, Storage };

// Detail objects keep their keys in ascending byte order, as every generic JSON object does.
using ErrorDetail = json::Document;

struct StoreError {
  std::string message;
  std::optional<ErrorDetail> detail;
  StoreErrorKind kind = StoreErrorKind::Storage;

  // `new` in the naming of the other modules; C++ reserves that word.
  static StoreError make(StoreErrorKind kind, std::string_view message);
  // Replaces any earlier detail entirely; nothing is merged.
  static StoreError with_detail(StoreError error, ErrorDetail detail);

  // The text value of a detail key, or empty when absent or not a string (tests and callers that
  // branch on a conflict reason).
  std::string detail_text(std::string_view key) const;
};

std::string_view kind_name(StoreErrorKind kind) noexcept;

inline constexpr std::string_view MSG_STORE = "local store error";
inline constexpr std::string_view MSG_INTEGRITY = "local store integrity error";
inline constexpr std::string_view MSG_POOL = "local store pool error";
inline constexpr std::string_view MSG_PARENT_DIR = "local store parent dir create failed";
inline constexpr std::string_view MSG_REPOSITORY_CONFLICT = "spatial repository conflict";
inline constexpr std::string_view MSG_MIGRATION_CONFLICT = "spatial migration conflict";
inline constexpr std::string_view MSG_NOT_FOUND = "not found";

StoreError store_error_from_sqlite(const SqliteError& error);

// What the connection pool reports when it cannot deliver its connections.
struct PoolError {
  std::string description;
};
StoreError store_error_from_pool(const PoolError& error);

StoreError repository_conflict(std::string_view reason);
StoreError migration_conflict(std::string_view reason);
StoreError not_found_error();

}  // namespace vl::store
