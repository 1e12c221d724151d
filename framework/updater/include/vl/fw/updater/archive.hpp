#pragma once
// The strict reader of update archives: a gzip stream (one member, nothing after it) holding a
// tar archive of the application folder, names relative to that folder ("./" in front allowed).
//
// Accepted: POSIX ustar and GNU headers with a valid checksum, regular files and folders, pax
// extended headers ("path" and "size" are applied; other keys such as times and owners are
// ignored), pax global headers without names or sizes, GNU long names, the end marker (two zero
// blocks) followed by zero padding only. Refused: absolute names, "." or ".." inside a name,
// empty name parts, links of either kind, devices, FIFOs, sparse files, any other entry type,
// setuid, setgid and sticky bits, a name given twice or used both as a file and a folder, sizes
// and counts over limits.hpp, an archive without the executable's own file, and anything that is
// truncated or corrupt.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace vl::fw::updater {

enum class ArchiveFault : std::uint8_t {
  NotGzip,            // the file does not start a gzip stream
  Corrupt,            // the gzip data is damaged
  Truncated,          // the gzip stream or the tar archive ends early
  TrailingData,       // bytes after the gzip stream, or non-zero bytes after the end marker
  BadHeader,          // checksum, magic, a number field, a folder with data
  BadExtendedHeader,  // a pax or GNU long-name record that is malformed, misplaced or too long
  BadName,            // absolute, "..", ".", empty parts, NUL, too long or too deep
  Link,               // a hard or symbolic link (or a pax link name)
  Special,            // a character or block device or a FIFO
  Sparse,             // a sparse file (GNU type or pax keys)
  UnknownType,        // any other entry type
  SpecialMode,        // setuid, setgid or sticky bit
  Duplicate,          // the same name twice
  Conflict,           // a name that is a file in one entry and a folder in another
  TooLarge,           // a file, or all files together, over the caps
  TooMany,            // more entries than the cap
  MissingExecutable,  // no executable regular file with the application's file name at the top
  Unreadable,         // reading the archive file failed (`cause`): not a fault of the archive
};

struct ArchiveError {
  ArchiveFault fault;
  std::error_code cause{};
};

// The rules an archive is held to. The caps default to limits.hpp; tests lower them.
struct ArchiveRules {
  // The executable's own file name: the archive must carry it at its top, as a regular file its
  // owner may run.
  std::string executable_name;
  std::uint64_t max_total_bytes;
  std::uint64_t max_entry_bytes;
  std::size_t max_entries;

  explicit ArchiveRules(std::string executable);
};

enum class EntryKind : std::uint8_t { File, Folder };

struct ArchiveEntry {
  std::string path;  // relative, parts joined by "/", no "./" in front, no "/" at the end
  EntryKind kind;
  unsigned mode;       // permission bits only (0777 at most)
  std::uint64_t size;  // the file's data; 0 for a folder
};

// Reads an archive entry by entry from the file open at `fd` (read from its start with pread, so
// the descriptor's offset is not used). The root folder entry ("./") is passed over.
class ArchiveReader {
public:
  ArchiveReader(int fd, ArchiveRules rules);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry; none after the end marker, once everything after it and the whole-archive
  // rules (the executable) were checked. Data of the previous entry not read is passed over.
  // After an error the reader gives the same error again.
  std::expected<std::optional<ArchiveEntry>, ArchiveError> next();

  // The current file's data, a piece at a time; an empty piece once all of it was given. A piece
  // stays valid until the next call.
  std::expected<std::span<const std::uint8_t>, ArchiveError> read();

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace vl::fw::updater
