#include "fs.hpp"

#include "vl/spatial/repository/limits.hpp"

#include "vl/base/try.hpp"
#include "vl/json/utf8.hpp"
#include "vl/os/files.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::spatial {
namespace fs = std::filesystem;

namespace {

std::unexpected<SpatialRepositoryError> integrity() { return std::unexpected(INTEGRITY); }

// Link-aware status: 0 with `st` filled, or the errno of the failure.
int link_status(const fs::path& path, struct stat& st) noexcept { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

// Paths compared component by component, a trailing separator ignored.
fs::path without_trailing_separator(const fs::path& path) {
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
  return path;
}

bool canonical_of(const fs::path& path, fs::path& out) {
  std::error_code ec;
  out = fs::canonical(path, ec);
  return !ec;
}

class DirStream {
public:
  explicit DirStream(DIR* dir) noexcept : m_dir(dir) {}
  ~DirStream() {
    if (m_dir != nullptr) ::closedir(m_dir);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const noexcept { return m_dir; }

private:
  DIR* m_dir;
};

}  // namespace

FsResult ensure_regular_file_or_absent(const fs::path& path) {
  struct stat st {};
  int err = link_status(path, st);
  if (err == ENOENT) return {};
  if (err != 0 || !S_ISREG(st.st_mode)) return integrity();
  return {};
}

FsResult ensure_directory_or_absent(const fs::path& path) {
  struct stat st {};
  int err = link_status(path, st);
  if (err == ENOENT) return {};
  if (err != 0 || !S_ISDIR(st.st_mode)) return integrity();
  return {};
}

FsResult require_directory(const fs::path& path) {
  struct stat st {};
  if (link_status(path, st) != 0 || !S_ISDIR(st.st_mode)) return integrity();
  return {};
}

FsResult ensure_private_dir(const fs::path& path) {
  // Parents are created plainly; the folder itself is 0700 from its creation (or tightened when
  // it exists). A link or any other entry in its place is refused.
  if (!os::make_private_dir(path, os::Parents::Plain)) return integrity();
  return {};
}

FsResult set_owner_only_mode(const fs::path& path) {
  if (!os::set_mode_no_follow(path, OWNER_ONLY_FILE_MODE, os::ModeEntry::Any)) return integrity();
  return {};
}

FsResult set_private_dir_mode(const fs::path& path) {
  if (!os::set_mode_no_follow(path, PRIVATE_DIR_MODE, os::ModeEntry::FolderOnly)) return integrity();
  return {};
}

std::pair<fs::path, fs::path> database_wal_shm_paths(const fs::path& database) {
  std::string wal = database.native();
  wal += WAL_SUFFIX;
  std::string shm = database.native();
  shm += SHM_SUFFIX;
  return {fs::path(std::move(wal)), fs::path(std::move(shm))};
}

bool path_status_readable(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::size_t, SpatialRepositoryError> remove_stale_staging_entries(const fs::path& folder) {
  VL_TRY(require_directory(folder));
  fs::path canonical;
  if (!canonical_of(folder, canonical)) return integrity();

  // The listing and every removal go through one descriptor of the folder itself, so a folder
  // swapped for a link half-way cannot redirect a removal elsewhere.
  auto opened = os::open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return integrity();
  const int dir_fd = opened->get();
  DirStream dir(::fdopendir(dir_fd));
  if (dir.get() == nullptr) return integrity();
  (void)opened->release();  // the stream owns it now

  const fs::path folder_key = without_trailing_separator(folder);
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return integrity();
      break;
    }
    std::string_view name(entry->d_name);
    if (name.size() < STAGING_ENTRY_PREFIX.size() || !name.starts_with(STAGING_ENTRY_PREFIX) ||
        !json::is_valid_utf8(name)) {
      continue;
    }
    const fs::path joined = folder / fs::path(std::string(name));
    if (without_trailing_separator(joined.parent_path()) != folder_key) continue;

    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return integrity();
    if (S_ISLNK(st.st_mode)) {
      VL_TRY(require_directory(folder));
    } else if (S_ISREG(st.st_mode)) {
      fs::path parent;
      if (!canonical_of(joined.parent_path(), parent) || parent != canonical) return integrity();
      VL_TRY(require_directory(folder));
    } else {
      continue;  // folders and special files are not ours to remove
    }
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) return integrity();
    ++removed;
  }
  return removed;
}

}  // namespace vl::spatial
