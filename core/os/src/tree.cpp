#include "vl/os/tree.hpp"

#include "vl/base/try.hpp"
#include "vl/os/fd.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::os {
namespace {

std::error_code code_of(int err) noexcept { return {err, std::system_category()}; }

std::expected<Fd, std::error_code> open_folder_at(int dirfd, const char* name) {
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = ::openat(dirfd, name, FLAGS);
  if (fd < 0 && errno == EACCES) {
    // A folder its owner cannot read: opened up for the owner, never through a link.
    if (::fchmodat(dirfd, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) fd = ::openat(dirfd, name, FLAGS);
  }
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

std::expected<void, std::error_code> remove_at(int dirfd, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  }
  if (depth >= REMOVE_TREE_MAX_DEPTH) return std::unexpected(code_of(ELOOP));
  auto folder = VL_TRY(open_folder_at(dirfd, name));
  // Removing an entry takes write and search permission on its folder; the owner may grant
  // itself both (for anyone else the removal below reports the refusal).
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(folder.get(), S_IRWXU);
  auto names = VL_TRY(list_names_at(folder.get()));
  for (const std::string& child : names) {
    VL_TRY(remove_at(folder.get(), child.c_str(), depth + 1));
  }
  (void)folder.close();
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::error_code> list_names_at(int dirfd) {
  // The stream gets a descriptor of its own; it shares the folder's read position with the
  // caller's, so the listing starts by rewinding it.
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    auto err = last_error();
    ::close(copy);
    return std::unexpected(err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(code_of(err));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::expected<void, std::error_code> remove_tree_at(int dirfd, const char* name) { return remove_at(dirfd, name, 0); }

}  // namespace vl::os
