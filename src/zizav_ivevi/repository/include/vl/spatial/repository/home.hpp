#pragma once
// The repository's private home inside the application-data folder, prepared at start-up:
// <app data>/spatial (0700) holding the database, its root-key file and the staging folder
// "temporary" (0700), which is emptied of staging leftovers.
#include "vl/spatial/error.hpp"

#include <expected>
#include <filesystem>

namespace vl::spatial {

struct SpatialPaths {
  std::filesystem::path spatial_dir;
  std::filesystem::path database;
  std::filesystem::path staging_dir;
  std::filesystem::path root_key;
  std::filesystem::path initialised_marker;
};

// Derives the paths from the application-data folder; touches nothing.
SpatialPaths spatial_paths_for(const std::filesystem::path& app_data_dir);

// Checks and prepares the three folders in a fixed order, never through a symbolic link, each
// nested directly in the one before (judged on canonical paths). The database is not opened and
// the key file not touched. Any failure is INTEGRITY; folders created before it stay.
std::expected<SpatialPaths, SpatialRepositoryError> prepare_spatial_home(const std::filesystem::path& app_data_dir);

}  // namespace vl::spatial
