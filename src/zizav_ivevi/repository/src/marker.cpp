#include "vl/spatial/repository/marker.hpp"

#include "vl/spatial/repository/limits.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::spatial {
namespace fs = std::filesystem;

namespace {

std::unexpected<SpatialRepositoryError> integrity() { return std::unexpected(INTEGRITY); }

bool fsync_retrying(int fd) noexcept {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool sync_folder(const fs::path& folder) noexcept {
  const fs::path target = folder.empty() ? fs::path(".") : folder;
  int fd;
  do {
    fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = fsync_retrying(fd);
  return ::close(fd) == 0 && ok;
}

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
  const fs::path temp = initialised_marker_temp_path_for(marker_path);
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                OWNER_ONLY_FILE_MODE);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return integrity();
  auto fail = [&]() {
    ::close(fd);
    ::unlink(temp.c_str());
    return integrity();
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, OWNER_ONLY_FILE_MODE) != 0) return fail();
  std::size_t written = 0;
  while (written < INITIALISED_MARKER_TEXT.size()) {
    ssize_t n = ::write(fd, INITIALISED_MARKER_TEXT.data() + written, INITIALISED_MARKER_TEXT.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    written += static_cast<std::size_t>(n);
  }
  if (!fsync_retrying(fd)) return fail();
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return integrity();
  }
  if (::rename(temp.c_str(), marker_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return integrity();
  }
  if (!sync_folder(marker_path.parent_path())) return integrity();
  return {};
}

}  // namespace vl::spatial
