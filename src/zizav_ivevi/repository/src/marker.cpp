#include "vl/spatial/repository/marker.hpp"

#include "vl/spatial/repository/limits.hpp"

#include "vl/os/files.hpp"

#include <cerrno>
#include <cstdint>
#include <span>

#include <sys/stat.h>

namespace vl::spatial {
namespace fs = std::filesystem;

namespace {

std::unexpected<SpatialRepositoryError> integrity() { return std::unexpected(INTEGRITY); }

}  // namespace

fs::path initialised_marker_path_for(const fs::path& database_path) {
  fs::path marker = database_path;
  marker.replace_extension(INITIALISED_MARKER_EXTENSION);
  return marker;
}

fs::path initialised_marker_temp_path_for(const fs::path& marker_path) {
  fs::path temp = marker_path;
  temp.replace_extension(INITIALISED_MARKER_TEMP_EXTENSION);
  return temp;
}

std::expected<bool, SpatialRepositoryError> initialised_marker_present(const fs::path& marker_path) {
  struct stat st {};
  if (::lstat(marker_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return integrity();
  }
  if (!S_ISREG(st.st_mode)) return integrity();
  return true;
}

std::expected<void, SpatialRepositoryError> write_initialised_marker(const fs::path& marker_path) {
  // Written whole or not at all; a failed attempt leaves no temporary file behind.
  const auto text = std::span(reinterpret_cast<const std::uint8_t*>(INITIALISED_MARKER_TEXT.data()),
                              INITIALISED_MARKER_TEXT.size());
  auto written = os::write_file_atomic(
      {marker_path, initialised_marker_temp_path_for(marker_path), OWNER_ONLY_FILE_MODE}, text);
  if (!written) return integrity();
  return {};
}

}  // namespace vl::spatial
