#include "vl/spatial/repository/root_key.hpp"

#include "vl/spatial/repository/limits.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::spatial {
namespace fs = std::filesystem;

namespace {

std::unexpected<RootKeyError> fail(const char* reason) { return std::unexpected(RootKeyError{reason}); }

class Fd {
public:
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return m_fd; }
  // The result of close(2); closing twice is a no-op.
  int close() noexcept {
    if (m_fd < 0) return 0;
    int rc = ::close(m_fd);
    m_fd = -1;
    return rc;
  }

private:
  int m_fd;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool fsync_retrying(int fd) noexcept {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Syncs the folder entry of a rename: without it a crash may forget the new key file while the
// database created under that key survives.
bool sync_folder(const fs::path& folder) noexcept {
  const fs::path target = folder.empty() ? fs::path(".") : folder;
  int fd = open_retrying(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync_retrying(fd);
  return ::close(fd) == 0 && ok;
}

}  // namespace

fs::path root_key_path_for(const fs::path& database_path) {
  fs::path key = database_path;
  key.replace_extension(ROOT_KEY_EXTENSION);
  return key;
}

fs::path root_key_temp_path_for(const fs::path& key_path) {
  fs::path temp = key_path;
  temp.replace_extension(ROOT_KEY_TEMP_EXTENSION);
  return temp;
}

std::expected<std::optional<crypto::SecretBytes>, RootKeyError> read_root_key_file(const fs::path& path) {
  // Never through a link, and never blocking on a FIFO or a device put in the key's place.
  int raw = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<crypto::SecretBytes>{};
    return fail(errno == ELOOP ? "root key file is a symbolic link" : "root key file cannot be opened");
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("root key file status cannot be read");
  if (!S_ISREG(st.st_mode)) return fail("root key file is not a regular file");

  // One byte more than a key is read, so a longer file is recognised without reading it whole.
  crypto::SecretBytes buffer(ROOT_KEY_BYTES + 1);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("root key file cannot be read");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled != ROOT_KEY_BYTES) return fail("root key file has the wrong length");
  return std::optional<crypto::SecretBytes>(crypto::SecretBytes(buffer.span().first(ROOT_KEY_BYTES)));
}

std::expected<void, RootKeyError> write_root_key_file(const fs::path& path, const crypto::SecretBytes& key) {
  if (key.size() != ROOT_KEY_BYTES) return fail("root key has the wrong length");
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // mode 0777 before the umask, left as it is
    if (ec) return fail("root key folder cannot be created");
  }

  const fs::path temp = root_key_temp_path_for(path);
  // O_NONBLOCK keeps a FIFO left at the temporary path from hanging the open (it fails instead).
  int raw = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          OWNER_ONLY_FILE_MODE);
  if (raw < 0) return fail("temporary root key file cannot be opened");
  Fd fd(raw);
  // From here on a failure removes the temporary file: it may hold a key that never became the
  // key, and a full disk must not keep the space it took.
  bool renamed = false;
  struct RemoveTemp {
    const fs::path& temp;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } remove_temp{temp, renamed};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("temporary root key file is not a regular file");
  // A leftover from an earlier attempt keeps its old mode through O_CREAT; tighten it before the
  // key is written.
  if (::fchmod(fd.get(), OWNER_ONLY_FILE_MODE) != 0) return fail("temporary root key file mode cannot be set");

  std::size_t written = 0;
  while (written < key.size()) {
    ssize_t n = ::write(fd.get(), key.data() + written, key.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("temporary root key file cannot be written");
    }
    written += static_cast<std::size_t>(n);
  }
  if (!fsync_retrying(fd.get())) return fail("temporary root key file cannot be synced");
  if (fd.close() != 0) return fail("temporary root key file cannot be closed");

  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("root key file cannot be replaced");
  renamed = true;
  if (!sync_folder(folder)) return fail("root key folder cannot be synced");
  return {};
}

void RootKeyFileStore::discard_stale_temporary() {
  // Only a regular file or a link is ours to remove; the name is never followed.
  const fs::path temp = root_key_temp_path_for(m_path);
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(temp.c_str());
}

}  // namespace vl::spatial
