#pragma once
// A prepared home with an unlocked repository over a real encrypted store, as the page finds it
// after setup and a first unlock.
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"

#include "temp_dir.hpp"

#include "vl/fw/runtime.hpp"
#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vl::spatial::testing {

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

  // The answer as a JSON value (the test fails when it is an error).
  static json::Value value_of(const CommandAnswer& answer) {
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
