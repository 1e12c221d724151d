#pragma once
// Judges the write-ahead log and its index beside a database before SQLite opens them. SQLite's
// own recovery silently drops what it cannot read (a log whose header is damaged, every frame after
// a damaged one) and the next writer then overwrites it. A log that cannot have been left by SQLite
// itself, not even after a kill at any instruction, is refused here, while the files are still as
// they were; every state that a killed SQLite leaves is accepted.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vl/store/error.hpp"

namespace vl::store {

// What was found; `refusal` is empty when the files may be handed to SQLite.
struct WalInspection {
  bool wal_present = false;
  std::uint64_t wal_bytes = 0;
  std::uint32_t valid_frames = 0;      // frames of the unbroken checksum chain
  std::uint32_t committed_frames = 0;  // the last commit frame of that chain (SQLite's mxFrame)
  bool shm_vouches = false;            // a valid index of this log generation was found
  std::string refusal;                 // a short reason for tests and diagnostics; never shown
};

// Reads "<database>-wal" and "<database>-shm" (never writing, never following a final link).
// Refuses:
//   - a log of 1 to 31 bytes, or one whose header has a wrong magic number, page size, checksum or
//     format version (SQLite would ignore or refuse the whole log);
//   - an index with a valid header for frames not yet copied into the database (mxFrame above
//     nBackfill) while the log is missing, of another generation (salts), or shorter than that
//     many valid frames: SQLite removes the index before the log on a clean close, and a commit is
//     answered only after the index names its frames;
//   - when no such index vouches for the log: a frame after the end of the valid chain that carries
//     this generation's salts and a commit mark, a committed transaction that recovery would drop.
//     Frames of an earlier generation and an uncommitted torn tail are what a kill leaves, and pass.
// An I/O error while reading is a refusal as well.
WalInspection inspect_wal(const std::string& database_path);

// The pages that the log holds committed frames of which are not yet copied into the database
// file (frames past the index's backfill mark, up to its last committed frame), ascending and each
// once. While a store is open its database file may lack such a page, or hold an older or half-
// written copy of it, and is sound all the same: SQLite reads the page from the log, and the next
// checkpoint copies it. Empty when no valid index of this log's generation vouches for the frames,
// so that nothing is excused on a guess. Read under the writer lock, while nothing moves the index.
std::vector<std::uint32_t> pages_awaiting_copy(const std::string& database_path);

// The same as a store result: Integrity, "local store integrity error", detail {"kind": "wal"}.
std::expected<void, StoreError> check_wal_belongs(const std::string& database_path);

}  // namespace vl::store
