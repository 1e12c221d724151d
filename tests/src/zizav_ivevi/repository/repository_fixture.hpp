#pragma once
// A prepared home with an unlocked repository over a real encrypted store, as the page finds it
// after setup and a first unlock.
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"

#include "store_internals.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/fw/runtime.hpp"
#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vl::spatial::testing {

using vl::test::TempDir;

class RepositoryFixture : public ::testing::Test {
protected:
  RepositoryFixture() : m_runtime(2) {
    auto prepared = prepare_spatial_home(m_dir.path() / "app");
    if (!prepared) throw std::runtime_error("home not prepared");
    m_paths = *prepared;
    m_state = std::make_unique<SpatialRepositoryState>(m_paths.database, m_paths.staging_dir,
                                                       std::make_shared<RootKeyFileStore>(m_paths.root_key));
  }

  void SetUp() override { ASSERT_TRUE(unlock()); }

  CommandAnswer unlock() { return spatial_project_unlock(m_runtime, "main", *m_state); }
  CommandAnswer lock() { return spatial_project_lock("main", *m_state); }
  store::LocalStore& store() { return *m_state->repository->store; }

  // Attaches a migration run to a project, which hides it unless the run stands at
  // LEGACY_HIDDEN with resolution ACTIVE.
  void set_migration_run(std::string_view owner, std::string_view project, std::string_view stage,
                         std::string_view resolution) {
    auto writer = store().lock_writer();
    auto done = writer->execute(
        "INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, source_count, stage, "
        "resolution, created_at, updated_at) VALUES ('run-1', ?1, ?2, ?3, 1, ?4, ?5, '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z') ON CONFLICT (id) DO UPDATE SET stage = excluded.stage, "
        "resolution = excluded.resolution",
        {owner, project, std::string_view(std::string(64, 'c')), stage, resolution});
    ASSERT_TRUE(done);
  }

  // The answer as a JSON value (the test fails when it is an error).
  static json::Document value_of(const CommandAnswer& answer) {
    if (!answer) {
      ADD_FAILURE() << "command failed with " << answer.error().code_name();
      return nullptr;
    }
    auto parsed = json::read_json(*answer);
    if (!parsed) {
      ADD_FAILURE() << "answer is not JSON: " << *answer;
      return nullptr;
    }
    return std::move(*parsed);
  }

  TempDir m_dir;
  fw::Runtime m_runtime;
  SpatialPaths m_paths;
  std::unique_ptr<SpatialRepositoryState> m_state;
};

}  // namespace vl::spatial::testing
