#pragma once
// The migration runner: brings the database to the newest schema the program carries, one
// migration per transaction, forward only.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl/store/error.hpp"

namespace vl::store {

class Connection;

struct EmbeddedMigration {
  std::string_view name;
  std::string_view sql;
  std::uint32_t version;
};

// The compiled-in set, in order: 1 "initial", 2 "zizav_ivevi_spatial".
std::span<const EmbeddedMigration> embedded_migrations() noexcept;

struct MigrationOutcome {
  std::vector<std::uint32_t> applied;
  std::uint32_t from_version = 0;
  std::uint32_t to_version = 0;
};

// "0001_initial": the version in four digits, an underscore, the name.
std::string migration_label(const EmbeddedMigration& migration);

StoreError invalid_migration_set_error(std::string_view reason);
StoreError migration_failed_error(std::uint32_t from_version, std::uint32_t to_version, std::string_view label);

// Runs on the writer connection with no transaction open.
std::expected<MigrationOutcome, StoreError> run_migrations(Connection& connection);
// The same over another set (the runner's own checks are tested with it).
std::expected<MigrationOutcome, StoreError> run_migrations(Connection& connection,
                                                           std::span<const EmbeddedMigration> set);

}  // namespace vl::store
