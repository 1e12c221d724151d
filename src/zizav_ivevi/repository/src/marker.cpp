#include "marker.hpp"

#include "vl/spatial/repository/limits.hpp"

#include "vl/os/files.hpp"

#include <cstdint>
#include <span>
#include <string_view>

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

std::expected<StoreMark, SpatialRepositoryError> read_store_mark(const fs::path& marker_path) {
  auto bytes = os::read_regular_file(marker_path, INITIALISED_MARKER_MAX_BYTES);
  if (!bytes) {
    if (bytes.error().absent()) return StoreMark::Absent;
    // A marker longer than any text of ours is not one we wrote to say the end was clean.
    if (bytes.error().failure == os::ReadFailure::TooLong) return StoreMark::InUse;
    return integrity();
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (text == STORE_CLOSED_CLEANLY_TEXT) return StoreMark::ClosedCleanly;
  if (text == INITIALISED_MARKER_TEXT) return StoreMark::Initialised;
  // In use, or a text we do not know: either way no clean end is on record.
  return StoreMark::InUse;
}

std::expected<void, SpatialRepositoryError> write_store_mark(const fs::path& marker_path, StoreMark mark) {
  std::string_view content;
  switch (mark) {
    case StoreMark::InUse: content = STORE_IN_USE_TEXT; break;
    case StoreMark::ClosedCleanly: content = STORE_CLOSED_CLEANLY_TEXT; break;
    default: return integrity();
  }
  // Written whole or not at all; a failed attempt leaves no temporary file behind.
  const auto text = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  auto written =
      os::write_file_atomic({marker_path, initialised_marker_temp_path_for(marker_path), OWNER_ONLY_FILE_MODE}, text);
  if (!written) return integrity();
  return {};
}

}  // namespace vl::spatial
