#pragma once
// Files the application keeps for itself: reads that never follow a final symbolic link nor block
// on a FIFO or device put in a file's place, whole-file replacement that a crash cannot leave
// half-written, and folders only their owner can enter.
#include "vl/os/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace vl::os {

// ---------------------------------------------------------------------------------------------
// Bounded reads of regular files

enum class ReadFailure : std::uint8_t {
  Absent,      // nothing at the path
  Link,        // refused: the path names a symbolic link
  NotRegular,  // refused: a folder, FIFO, device or socket
  Io,          // refused: opening, the status or the read failed (`cause` says which error)
  TooLong,     // the file holds more bytes than the caller allows
};

struct ReadError {
  ReadFailure failure;
  std::error_code cause;  // the system's error; empty for NotRegular and TooLong
  bool absent() const noexcept { return failure == ReadFailure::Absent; }
};

// The regular file at `path`, opened read-only and close-on-exec to be read piece by piece (a
// large file hashed, say): never through a final link, never blocking on a FIFO or a device put in
// the file's place (the open does not wait and the kind is checked on the open descriptor).
std::expected<Fd, ReadError> open_regular_file(const std::filesystem::path& path);

// Reads the whole regular file at `path` into `into`: the number of bytes read. A file longer than
// `into` is TooLong (its bytes beyond the buffer are never kept). Secrets go into a caller's
// wiping buffer this way and never pass through a string.
std::expected<std::size_t, ReadError> read_regular_file_into(const std::filesystem::path& path,
                                                             std::span<std::uint8_t> into);
// The same into a fresh buffer of at most `max_bytes`. A file whose size is past `max_bytes` is
// TooLong before any of it is read.
std::expected<std::vector<std::uint8_t>, ReadError> read_regular_file(const std::filesystem::path& path,
                                                                      std::size_t max_bytes);

// The same for a path whose final symbolic link may lead to the file (a document linked into its
// folder from elsewhere): the link is followed to a regular file and to nothing else. What the
// path leads to is looked at before anything is opened, so a link to a device, a FIFO, a folder
// or nothing is refused at once and never opened; the open does not wait and the kind is checked
// again on the open descriptor, in case the link changed between.
std::expected<std::vector<std::uint8_t>, ReadError> read_regular_file_through_link(const std::filesystem::path& path,
                                                                                   std::size_t max_bytes);
// The same into `into`, its content replaced (emptied on failure) and its room used again: a
// caller that reads many files one after another (a listing) makes fresh memory once, for the
// largest, rather than for each of them.
std::expected<void, ReadError> read_regular_file_through_link_into(const std::filesystem::path& path,
                                                                   std::size_t max_bytes,
                                                                   std::vector<std::uint8_t>& into);

// ---------------------------------------------------------------------------------------------
// Atomic whole-file replacement

enum class WriteStep : std::uint8_t {
  OpenTemp,    // the temporary file could not be created (or something not ours is in its place)
  Write,       // writing, or setting its mode
  SyncFile,    // fsync of the temporary file
  CloseFile,   // close of the temporary file (a deferred write error)
  Rename,      // the temporary file could not replace the target
  SyncFolder,  // fsync of the folder: the new file is in place but may not survive a crash
};

struct WriteError {
  WriteStep step;
  std::error_code cause;
};

// How the file's mode is set.
enum class ModeRule : std::uint8_t {
  Exact,       // exactly `mode`, whatever the umask (files of the application's own)
  UnderUmask,  // `mode` as a creation mode that the process umask narrows (the user's documents)
};

struct AtomicWrite {
  std::filesystem::path target{};
  // Where the bytes are staged; empty means the target's path followed by ".tmp".
  std::filesystem::path temp{};
  unsigned mode = 0600;
  ModeRule mode_rule = ModeRule::Exact;
};

// A temporary file written, synced and closed, waiting to replace its target. Dropped without a
// commit, it is removed and the target is untouched.
class StagedWrite {
public:
  StagedWrite(StagedWrite&& other) noexcept;
  StagedWrite& operator=(StagedWrite&& other) noexcept;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  ~StagedWrite();

  const std::filesystem::path& temp() const noexcept { return m_temp; }
  // Renames the temporary file over the target and syncs the folder. A failed rename removes the
  // temporary file; after a failed folder sync the new file is in place.
  std::expected<void, WriteError> commit() &&;

private:
  friend std::expected<StagedWrite, WriteError> stage_file_atomic(const AtomicWrite&, std::span<const std::uint8_t>);
  StagedWrite(std::filesystem::path target, std::filesystem::path temp) noexcept
      : m_target(std::move(target)), m_temp(std::move(temp)) {}
  void discard() noexcept;

  std::filesystem::path m_target;
  std::filesystem::path m_temp;  // empty once committed or discarded
};

// The first half of write_file_atomic: the temporary file is created (O_NOFOLLOW | O_EXCL, mode by
// `mode_rule`), written, synced and closed. A leftover regular file at the temporary path (an
// interrupted attempt) is removed first; a link or anything else there is refused and left alone.
// On failure the temporary file is removed. Work that must fall between the staging and the
// replacement (a copy of the old content, say) goes between this and commit().
std::expected<StagedWrite, WriteError> stage_file_atomic(const AtomicWrite& request,
                                                         std::span<const std::uint8_t> bytes);

// Writes `bytes` to a temporary file beside the target, syncs and closes it, renames it over the
// target and syncs the folder (stage_file_atomic, then commit). On every failure before the rename
// the temporary file is removed, so the target keeps its previous content.
std::expected<void, WriteError> write_file_atomic(const AtomicWrite& request, std::span<const std::uint8_t> bytes);

// Copies the regular file at `from` to `to`, with the same permission bits, as a clone where the
// file system can make one, and syncs the copy. `from` is opened as write_file_atomic's temporary
// path is guarded: never through a final link (ELOOP), never blocking on a FIFO or device, and only
// a regular file (EINVAL otherwise). A regular file at `to` is replaced; a link or anything else
// there is refused (EEXIST) and left alone. On failure nothing of the copy is left at `to` (an
// earlier file there may already be gone).
std::expected<void, std::error_code> copy_regular_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// fsync of a folder, so that a rename or a creation inside it survives a crash.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// Paths

// Whether `child` lies below `root`, compared component by component as they are written (no link
// resolved, no "." or ".." interpreted: callers compare canonical paths), and is not `root` itself.
bool is_strictly_under(const std::filesystem::path& child, const std::filesystem::path& root);

// ---------------------------------------------------------------------------------------------
// Private folders and modes

// Makes the folder `path` with `mode` from its creation (the umask can only take bits away),
// unless an entry is already there: that one is left as it is, whatever it is, for the caller to
// check. True when this call made the folder. The folders below are all made through here.
std::expected<bool, std::error_code> make_folder(const std::filesystem::path& path, unsigned mode);

// make_folder for each leading part of `path` in turn, then for `path` itself: every folder missing
// on the way is made with `mode` as well.
std::expected<void, std::error_code> make_folder_path(const std::filesystem::path& path, unsigned mode);

enum class Parents : std::uint8_t {
  Plain,    // missing parents are created like mkdir -p (0777 before the umask)
  Private,  // missing parents are created 0700 as well
};

// Makes `path` a private folder: created 0700 when missing (with its missing parents as `parents`
// says), an existing folder tightened to 0700. A link or any other entry at `path` is refused
// (ENOTDIR or ELOOP) and left as it is; a link's target is never touched.
std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& path,
                                                      Parents parents = Parents::Plain);

// What set_mode_no_follow accepts at the path; a link is refused either way (ELOOP).
enum class ModeEntry : std::uint8_t {
  Any,         // a file, a folder or any other entry
  FolderOnly,  // a folder; anything else is refused (ENOTDIR)
};

// Sets the mode of `path` itself, never of a link's target. The owner may change the mode of an
// entry it cannot read (a folder left at 0300, say).
std::expected<void, std::error_code> set_mode_no_follow(const std::filesystem::path& path, unsigned mode,
                                                        ModeEntry entry);

// ---------------------------------------------------------------------------------------------
// Entries that others may have made or replaced

// Which file an entry is: a later step can then act on that same file only.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the entry at `path` itself (a link is not followed).
std::expected<FileIdentity, std::error_code> identity_of(const std::filesystem::path& path);

// Removes the entry at `path` only while it is still the file `identity` names: true when it was
// removed, false when nothing or another file is there now. The caller keeps that file alive (an
// open descriptor, a bound socket) until this returns: a file removed and freed meanwhile could
// pass its inode number on to a new one. Between the look and the removal another file can only
// come in by someone who may write the folder: a caller that shares the folder holds a lock of its
// own around both.
std::expected<bool, std::error_code> remove_if_same(const std::filesystem::path& path, FileIdentity identity);

// How a folder that someone else could have made is accepted. It must be the folder itself (never a
// link), owned by this process's effective user, and:
enum class FolderRule : std::uint8_t {
  NotWritableByOthers,  // no group or other write bit
  Private,              // exactly 0700
};

// Checks the entry at `path` by `rule`: ENOENT nothing there, ELOOP a link, ENOTDIR not a folder,
// EPERM another user's, EACCES a mode the rule refuses.
std::expected<void, std::error_code> check_own_folder(const std::filesystem::path& path, FolderRule rule);

// Makes the folder `path` (its parent must exist) 0700, or accepts the one already there when it
// passes check_own_folder(Private). An existing entry is never adopted by changing its mode: a
// folder made by someone else in a shared parent stays theirs and is refused.
std::expected<void, std::error_code> make_own_private_folder(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on the file at `path`, created 0600 when missing; never taken
// through a link nor on anything but a regular file. Waits while another holds it; held until the
// descriptor is closed (or its process ends).
std::expected<Fd, std::error_code> lock_file_exclusive(const std::filesystem::path& path);

}  // namespace vl::os
