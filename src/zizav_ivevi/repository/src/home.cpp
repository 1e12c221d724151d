/*
 * Derives the spatial home's paths from the app-data folder and prepares them on disk.
 * spatial_paths_for only composes paths; prepare_spatial_home first refuses composed paths with a
 * ".." element or mismatched parents, then prepares the app-data, spatial and staging folders in
 * that order. Each folder is made private, and its canonical path must sit directly under its
 * parent's canonical path. It ends by clearing stale staging entries, and every failure is
 * INTEGRITY.
 */
#include "vl/spatial/repository/home.hpp"

#include "fs.hpp"
#include "marker.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/repository/root_key.hpp"

#include <system_error>

namespace vl::spatial {
namespace fs = std::filesystem;

namespace {

std::unexpected<SpatialRepositoryError> integrity() { return std::unexpected(INTEGRITY); }

// Looks at each element separately, so "a/../b" is caught. Nothing is normalised first, so "a/./b"
// passes.
bool has_parent_component(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Resolves links and dot elements through the file system, so the path must exist. The error_code
// overload leaves `out` empty when it fails.
bool canonical_of(const fs::path& path, fs::path& out) {
  std::error_code ec;
  out = fs::canonical(path, ec);
  return !ec;
}

}  // namespace

SpatialPaths spatial_paths_for(const fs::path& app_data_dir) {
  SpatialPaths paths;
  paths.spatial_dir = app_data_dir / SPATIAL_DIR_NAME;
  paths.database = paths.spatial_dir / DATABASE_FILE_NAME;
  paths.staging_dir = paths.spatial_dir / STAGING_DIR_NAME;
  paths.root_key = root_key_path_for(paths.database);
  paths.initialised_marker = initialised_marker_path_for(paths.database);
  return paths;
}

std::expected<SpatialPaths, SpatialRepositoryError> prepare_spatial_home(const fs::path& app_data_dir) {
  SpatialPaths paths = spatial_paths_for(app_data_dir);
  const fs::path& database = paths.database;
  const fs::path& staging = paths.staging_dir;

  // These checks use only the composed paths, before anything touches the disk. Database and
  // staging must share the spatial folder as parent, and that folder needs its own parent, the
  // app-data folder.
  if (has_parent_component(database) || has_parent_component(staging)) return integrity();
  if (!database.has_parent_path() || !staging.has_parent_path()) return integrity();
  if (database.parent_path() != staging.parent_path()) return integrity();
  if (!database.has_filename()) return integrity();
  const fs::path spatial = database.parent_path();
  if (!spatial.has_parent_path()) return integrity();
  const fs::path app_data = spatial.parent_path();

  fs::path app_data_canonical;
  // The app-data folder's canonical path is taken only after the folder exists, and it anchors the
  // comparison below.
  if (!ensure_directory_or_absent(app_data) || !ensure_private_dir(app_data) ||
      !canonical_of(app_data, app_data_canonical)) {
    return integrity();
  }

  fs::path spatial_canonical;
  if (!ensure_directory_or_absent(spatial) || !ensure_private_dir(spatial) ||
      !canonical_of(spatial, spatial_canonical)) {
    return integrity();
  }
  // The spatial folder must resolve directly inside the resolved app-data folder. One that
  // resolves anywhere else is refused.
  if (!spatial_canonical.has_parent_path() || spatial_canonical.parent_path() != app_data_canonical) {
    return integrity();
  }

  // The database and the marker may be absent, but a folder or a link at either place is refused.
  if (!ensure_directory_or_absent(staging) || !ensure_regular_file_or_absent(database) ||
      !ensure_regular_file_or_absent(paths.initialised_marker) || !ensure_directory_or_absent(staging)) {
    return integrity();
  }
  fs::path staging_parent_canonical;
  // The parent is resolved before create_directories, so the new staging folder can be compared
  // against it.
  if (!canonical_of(staging.parent_path(), staging_parent_canonical)) return integrity();
  std::error_code ec;
  fs::create_directories(staging, ec);  // mode 0777 before the umask; tightened below
  if (ec || !require_directory(staging)) return integrity();
  fs::path staging_canonical;
  if (!canonical_of(staging, staging_canonical) || !staging_canonical.has_parent_path() ||
      staging_canonical.parent_path() != staging_parent_canonical) {
    return integrity();
  }
  // The mode is tightened only after the location is proven. Stale staging entries are cleared on
  // each preparation, and a failure there refuses the whole home.
  if (!set_private_dir_mode(staging) || !remove_stale_staging_entries(staging)) return integrity();
  return paths;
}

}  // namespace vl::spatial
