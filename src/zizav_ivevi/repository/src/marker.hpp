#pragma once
// The initialised marker: a small private file beside the database, written once the database was
// created, migrated and checkpointed so that its schema lives in the database file itself. From
// then on a missing or empty database, or a log that does not belong to it, is damage to refuse,
// never a fresh start.
//
// It also says how the store's last session ended. Each unlock marks the store in use before
// anything can be written; each orderly close, once every frame of the log is in the database file
// and synced, marks it closed cleanly. A log missing after a session that did not end cleanly (a
// crash, a kill) took answered writes with it: that is damage too, refused with the files left as
// they are. While the store is not marked closed cleanly it keeps its log file when it closes, so
// only something outside the application can make it go missing then.
#include "vl/spatial/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>

namespace vl::spatial {

// The database path with its extension replaced by "initialised", and the temporary file beside it.
std::filesystem::path initialised_marker_path_for(const std::filesystem::path& database_path);
std::filesystem::path initialised_marker_temp_path_for(const std::filesystem::path& marker_path);

enum class StoreMark : std::uint8_t {
  Absent,        // no marker: a store never initialised (or from before the marker)
  Initialised,   // the marker of a build that recorded nothing about how sessions end
  InUse,         // a session began and has not been seen to end cleanly (also: a text we do not know)
  ClosedCleanly  // the last session's log was all in the database file when it ended
};

// What the marker says. INTEGRITY for anything at its place but a regular file (a link, a folder)
// and for a status or content that cannot be read.
std::expected<StoreMark, SpatialRepositoryError> read_store_mark(const std::filesystem::path& marker_path);

// Writes the marker for `mark` (InUse or ClosedCleanly) atomically: the temporary file (0600, never
// through a link), synced, renamed over the marker, the folder synced. A leftover temporary file is
// removed on failure. INTEGRITY when any step fails.
std::expected<void, SpatialRepositoryError> write_store_mark(const std::filesystem::path& marker_path, StoreMark mark);

}  // namespace vl::spatial
