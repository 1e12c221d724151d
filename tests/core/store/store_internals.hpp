#pragma once
// The store below its operations, for tests that write fixture rows the store never writes, check
// the access layer itself or look at what a statement left behind.
#include "store_fixture.hpp"

#include "bringup.hpp"
#include "migrate.hpp"
#include "pool.hpp"
#include "repos/zizav_ivevi/statements.hpp"
#include "sqlite.hpp"

namespace vl::store::test {

// An unencrypted scratch database on the same SQLite build, for the access layer's own tests.
inline Connection plain_connection(const fs::path& file) {
  auto connection = Connection::open(file.string(), WRITER_OPEN_FLAGS);
  if (!connection) std::abort();
  return std::move(*connection);
}

}  // namespace vl::store::test
