#pragma once
// File-system checks of the repository's private home. None of them follows a symbolic link: a link
// where a file or folder is expected is refused like any other wrong type. Every failure is
// INTEGRITY; the operating system's reason is dropped (it would say nothing the page may act on).
#include "vl/spatial/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <utility>

namespace vl::spatial {

using FsResult = std::expected<void, SpatialRepositoryError>;

// Nothing there, or a regular file.
FsResult ensure_regular_file_or_absent(const std::filesystem::path& path);
// Nothing there, or a folder.
FsResult ensure_directory_or_absent(const std::filesystem::path& path);
// A folder; nothing there is refused as well.
FsResult require_directory(const std::filesystem::path& path);
// Refuses an existing non-folder, creates the folder with its missing parents, checks it again and
// sets it to 0700.
FsResult ensure_private_dir(const std::filesystem::path& path);
// 0600 on a file, 0700 on a folder. Neither follows a final symbolic link.
FsResult set_owner_only_mode(const std::filesystem::path& path);
FsResult set_private_dir_mode(const std::filesystem::path& path);
inline FsResult set_private_mode(const std::filesystem::path& path) { return set_private_dir_mode(path); }

// The database path's bytes followed by "-wal", and by "-shm" (in that order wherever both are
// examined).
std::pair<std::filesystem::path, std::filesystem::path> database_wal_shm_paths(const std::filesystem::path& database);

// True when the status of `path` can be read, following links (what "the database exists" means to
// the open and the recovery import).
bool path_status_readable(const std::filesystem::path& path) noexcept;

// Removes the regular files and symbolic links of the staging folder whose names begin with
// ".spatial-staging-" (a link itself, never its target); folders and other entries stay. Answers
// how many were removed. Entries removed before a failure stay removed.
std::expected<std::size_t, SpatialRepositoryError> remove_stale_staging_entries(const std::filesystem::path& folder);

}  // namespace vl::spatial
