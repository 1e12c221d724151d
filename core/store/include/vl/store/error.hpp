#pragma once
// The one error value of every store operation. Callers decide on the kind alone; the message is a
// fixed sentence and the detail a few codes, so neither can carry stored data or SQL.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vl::store {

enum class StoreErrorKind : std::uint8_t { Validation, Conflict, Integrity, NotFound, Storage };

// The codes a failure carries beside its kind. Each field is one fact, empty (or absent) when the
// failure does not have it; every text is a fixed code or a migration's label, never stored data.
struct ErrorDetail {
  std::string kind;              // conflict reason, or which integrity check refused
  std::string sqlite_code;       // the engine's code by name ("SQLITE_BUSY"), "OTHER" for the rest
  std::string pool_kind;         // "pool_timeout" or "pool_error"
  std::string io_kind;           // the file system's error by category, for the parent folder
  std::string reason;            // why the compiled-in migration set is refused
  std::string recovery_dialog;   // the dialog a failed migration asks for
  std::string failed_migration;  // its label, "0002_zizav_ivevi_spatial"
  std::optional<std::uint32_t> from_version;
  std::optional<std::uint32_t> to_version;
  std::optional<std::uint64_t> row_count;  // pages the cipher check reported

  bool operator==(const ErrorDetail&) const = default;
};

// A detail with only its kind (a conflict reason, an integrity check).
ErrorDetail kind_detail(std::string_view kind);

struct StoreError {
  std::string message;
  std::optional<ErrorDetail> detail;
  StoreErrorKind kind = StoreErrorKind::Storage;

  // `new` in the naming of the other modules; C++ reserves that word.
  static StoreError make(StoreErrorKind kind, std::string_view message);
  // Replaces any earlier detail entirely; nothing is merged.
  static StoreError with_detail(StoreError error, ErrorDetail detail);

  // The conflict reason or integrity kind; empty without a detail.
  std::string_view detail_kind() const noexcept { return detail ? std::string_view(detail->kind) : std::string_view(); }
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

std::string_view kind_name(StoreErrorKind kind) noexcept;

inline constexpr std::string_view MSG_STORE = "local store error";
inline constexpr std::string_view MSG_INTEGRITY = "local store integrity error";
inline constexpr std::string_view MSG_POOL = "local store pool error";
inline constexpr std::string_view MSG_PARENT_DIR = "local store parent dir create failed";
inline constexpr std::string_view MSG_REPOSITORY_CONFLICT = "spatial repository conflict";
inline constexpr std::string_view MSG_MIGRATION_CONFLICT = "spatial migration conflict";
inline constexpr std::string_view MSG_NOT_FOUND = "not found";

// What the connection pool reports when it cannot deliver its connections.
struct PoolError {
  std::string description;
};
StoreError store_error_from_pool(const PoolError& error);

StoreError repository_conflict(std::string_view reason);
StoreError migration_conflict(std::string_view reason);
StoreError not_found_error();

}  // namespace vl::store
