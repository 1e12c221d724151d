#pragma once
// The initialised marker: a small private file beside the database, written once the database was
// created, migrated and checkpointed so that its schema lives in the database file itself. From
// then on a missing or empty database, or a log that does not belong to it, is damage to refuse,
// never a fresh start.
#include "vl/spatial/error.hpp"

#include <expected>
#include <filesystem>

namespace vl::spatial {

// The database path with its extension replaced by "initialised", and the temporary file beside it.
std::filesystem::path initialised_marker_path_for(const std::filesystem::path& database_path);
std::filesystem::path initialised_marker_temp_path_for(const std::filesystem::path& marker_path);

// True when the marker is a regular file, false when nothing is there; INTEGRITY for anything else
// (a link, a folder, a status that cannot be read).
std::expected<bool, SpatialRepositoryError> initialised_marker_present(const std::filesystem::path& marker_path);

// Writes the marker atomically: the temporary file (0600, never through a link), synced, renamed
// over the marker, the folder synced. A leftover temporary file is removed on failure. INTEGRITY
// when any step fails.
std::expected<void, SpatialRepositoryError> write_initialised_marker(const std::filesystem::path& marker_path);

}  // namespace vl::spatial
