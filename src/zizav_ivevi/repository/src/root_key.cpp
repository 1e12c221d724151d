#include "vl/spatial/repository/root_key.hpp"

#include "vl/spatial/repository/limits.hpp"

#include "vl/os/files.hpp"

#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace vl::spatial {
namespace fs = std::filesystem;

namespace {

std::unexpected<RootKeyError> fail(const char* reason) { return std::unexpected(RootKeyError{reason}); }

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
  // Never through a link, never blocking on a FIFO or a device put in the key's place, and a
  // longer file is recognised without reading it whole.
  crypto::SecretBytes buffer(ROOT_KEY_BYTES);
  auto read = os::read_regular_file_into(path, buffer.span());
  if (!read) {
    switch (read.error().failure) {
      case os::ReadFailure::Absent: return std::optional<crypto::SecretBytes>{};
      case os::ReadFailure::Link: return fail("root key file is a symbolic link");
      case os::ReadFailure::NotRegular: return fail("root key file is not a regular file");
      case os::ReadFailure::TooLong: return fail("root key file has the wrong length");
      case os::ReadFailure::Io: return fail("root key file cannot be read");
    }
    return fail("root key file cannot be read");
  }
  if (*read != ROOT_KEY_BYTES) return fail("root key file has the wrong length");
  return std::optional<crypto::SecretBytes>(std::move(buffer));
}

std::expected<void, RootKeyError> write_root_key_file(const fs::path& path, const crypto::SecretBytes& key) {
  if (key.size() != ROOT_KEY_BYTES) return fail("root key has the wrong length");
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // mode 0777 before the umask, left as it is
    if (ec) return fail("root key folder cannot be created");
  }

  // The folder sync after the rename matters: without it a crash may forget the new key file
  // while the database created under that key survives.
  auto written = os::write_file_atomic({path, root_key_temp_path_for(path), OWNER_ONLY_FILE_MODE}, key.span());
  if (!written) {
    switch (written.error().step) {
      case os::WriteStep::OpenTemp: return fail("temporary root key file cannot be opened");
      case os::WriteStep::Write: return fail("temporary root key file cannot be written");
      case os::WriteStep::SyncFile: return fail("temporary root key file cannot be synced");
      case os::WriteStep::CloseFile: return fail("temporary root key file cannot be closed");
      case os::WriteStep::Rename: return fail("root key file cannot be replaced");
      case os::WriteStep::SyncFolder: return fail("root key folder cannot be synced");
    }
    return fail("root key file cannot be replaced");
  }
  return {};
}

void RootKeyFileStore::discard_stale_temporary() {
  // Only a regular file or a link is ours to remove; the name is never followed.
  const fs::path temp = root_key_temp_path_for(m_path);
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(temp.c_str());
}

}  // namespace vl::spatial
