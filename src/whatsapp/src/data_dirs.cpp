/*
 * Prepares and checks the connector's data folders inside the application-data folder, refusing
 * links and any folder whose identity changes between looks. Folders are opened with O_NOFOLLOW
 * and compared by device and inode. prepare_connector_data_root creates the root if it is missing,
 * tightens it to owner-only, and keeps its path, canonical path, identity and descriptor.
 * verify_connector_data_root re-checks that record; ensure_connector_dir and resolve_session_dir
 * work beneath its canonical path. has_local_session and prepare_launch_data_root chain these
 * steps and verify the root before and after, and every failure is the store code.
 */
#include "vl/whatsapp/data_dirs.hpp"

#include "vl/base/try.hpp"

#include "vl/fw/app.hpp"
#include "vl/fw/paths.hpp"
#include "vl/os/files.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace vl::whatsapp {
namespace fs = std::filesystem;
namespace {

// Owner read, write and search only.
constexpr unsigned PRIVATE_DIR_MODE = 0700;
// The application-data folder's missing parents are ordinary folders (mkdir -p).
constexpr unsigned PLAIN_DIR_MODE = 0777;

std::unexpected<WhatsAppErrorCode> store_failure() { return std::unexpected(WhatsAppErrorCode::store); }

// fs::canonical resolves every link and requires the path to exist; any error is the store code.
DirResult<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return store_failure();
  return canonical;
}

bool same_folder(const DirectoryHandle& handle, dev_t device, ino_t inode) {
  return handle.device == device && handle.inode == inode;
}

DirResult<DirectoryHandle> open_existing_dir(const fs::path& path) {
  auto handle = VL_TRY(open_dir_nofollow(path, WhenMissing::Refuse));
  if (!handle) return store_failure();
  return std::move(*handle);
}

// Retries when interrupted by a signal. Changing the mode through the descriptor acts on the
// folder already opened, not on whatever the path names now.
bool tighten(const DirectoryHandle& handle) {
  int rc;
  do {
    rc = ::fchmod(handle.fd.get(), PRIVATE_DIR_MODE);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

DirResult<fs::path> app_data_dir_of(fw::App& app) {
  auto dir = fw::app_data_dir(app.context().identifier);
  if (!dir) return store_failure();
  return *dir;
}

}  // namespace

// lstat does not follow a final link, so a link to a folder fails the S_ISDIR check. The identity
// comes from fstat of the opened descriptor, so it describes what was actually opened.
DirResult<std::optional<DirectoryHandle>> open_dir_nofollow(const fs::path& path, WhenMissing missing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only Allow with ENOENT gives an empty result; any other lstat error is the store code.
    if (missing == WhenMissing::Allow && errno == ENOENT) return std::optional<DirectoryHandle>();
    return store_failure();
  }
  if (!S_ISDIR(st.st_mode)) return store_failure();
  // O_NOFOLLOW and O_DIRECTORY: an entry swapped for a link or a file since the status is refused.
  auto fd = os::open_fd(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return store_failure();
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return store_failure();
  return std::optional<DirectoryHandle>(DirectoryHandle{opened.st_dev, opened.st_ino, std::move(*fd)});
}

DirResult<void> reject_symlink(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return store_failure();
  }
  if (S_ISLNK(st.st_mode)) return store_failure();
  return {};
}

DirResult<ConnectorDataRoot> prepare_connector_data_root(const fs::path& app_data_dir) {
  if (app_data_dir.empty()) return store_failure();
  // Empty when the folder is missing; otherwise its identity is kept to detect a swap before the
  // open below.
  auto before = VL_TRY(open_dir_nofollow(app_data_dir, WhenMissing::Allow));
  if (!before) {
    // Missing parents are ordinary folders (the user's data folder, say); only ours is private,
    // and private from its creation.
    if (const fs::path parent = app_data_dir.parent_path(); !parent.empty()) {
      if (!os::make_folder_path(parent, PLAIN_DIR_MODE)) return store_failure();
    }
    // An entry already there is left to the checks after.
    if (!os::make_folder(app_data_dir, PRIVATE_DIR_MODE)) return store_failure();
  }
  auto opened = VL_TRY(open_existing_dir(app_data_dir));
  // A folder that existed before must still be the same one.
  if (before && !same_folder(opened, before->device, before->inode)) return store_failure();

  auto canonical = VL_TRY(canonical_of(app_data_dir));
  auto canonical_handle = VL_TRY(open_existing_dir(canonical));
  // The canonical path, with every link resolved, must open the very folder the given path opened.
  if (!same_folder(canonical_handle, opened.device, opened.inode)) return store_failure();

  // Tightened through the canonical descriptor, whose identity was just matched.
  if (!tighten(canonical_handle)) return store_failure();

  // After the mode change, both the path and its canonical resolution are checked again.
  auto again = VL_TRY(open_existing_dir(app_data_dir));
  if (!same_folder(again, opened.device, opened.inode)) return store_failure();
  auto canonical_again = VL_TRY(canonical_of(app_data_dir));
  if (canonical_again != canonical) return store_failure();

  ConnectorDataRoot root;
  root.path = app_data_dir;
  root.canonical_path = std::move(canonical);
  root.device = opened.device;
  root.inode = opened.inode;
  // The descriptor stays open in the result.
  root.fd = std::move(canonical_handle.fd);
  return root;
}

DirResult<ConnectorDataRoot> prepare_connector_data_root(fw::App& app) {
  auto dir = VL_TRY(app_data_dir_of(app));
  return prepare_connector_data_root(dir);
}

// Checks the stored path and canonical path against the stored identity, then that the path still
// resolves to the same canonical path.
DirResult<void> verify_connector_data_root(const ConnectorDataRoot& root) {
  auto by_path = VL_TRY(open_existing_dir(root.path));
  if (!same_folder(by_path, root.device, root.inode)) return store_failure();
  auto by_canonical = VL_TRY(open_existing_dir(root.canonical_path));
  if (!same_folder(by_canonical, root.device, root.inode)) return store_failure();
  auto canonical = VL_TRY(canonical_of(root.path));
  if (canonical != root.canonical_path) return store_failure();
  return {};
}

DirResult<fs::path> ensure_connector_dir(const fs::path& canonical_root, std::string_view name) {
  const fs::path relative(name);
  // Empty and absolute names are refused here. A name such as "../x" is caught below because its
  // canonical path is not under the root.
  if (name.empty() || relative.is_absolute()) return store_failure();
  auto root = VL_TRY(canonical_of(canonical_root));
  VL_TRY(reject_symlink(root));
  const fs::path target = root / relative;
  VL_TRY(reject_symlink(target));

  // The folder and any missing folder on the way, each private from its creation; an entry
  // already there is left to the checks after.
  if (!os::make_folder_path(target, PRIVATE_DIR_MODE)) return store_failure();
  VL_TRY(reject_symlink(target));

  auto canonical = VL_TRY(canonical_of(target));
  // The canonical path must equal the plain join, so a link anywhere inside the name fails. For
  // example, with name "a/b" and "a" a link, the canonical path differs.
  if (canonical != (root / relative).lexically_normal() || !os::is_strictly_under(canonical, root)) {
    return store_failure();
  }
  // Through a descriptor of the folder itself, so a link put in its place meanwhile is refused
  // rather than followed.
  auto handle = VL_TRY(open_existing_dir(canonical));
  if (!tighten(handle)) return store_failure();
  return canonical;
}

DirResult<fs::path> resolve_session_dir(const fs::path& canonical_root) {
  auto root = VL_TRY(canonical_of(canonical_root));
  VL_TRY(reject_symlink(root));
  const fs::path auth = root / AUTH_DIR_NAME;
  const fs::path session = root / SESSION_DIR_RELATIVE;
  VL_TRY(reject_symlink(auth));
  VL_TRY(reject_symlink(session));

  // Each of the two folders that exists must be its own canonical path and lie strictly under the
  // root; missing ones are skipped.
  for (const fs::path* dir : {&auth, &session}) {
    auto handle = VL_TRY(open_dir_nofollow(*dir, WhenMissing::Allow));
    if (!handle) continue;
    auto canonical = VL_TRY(canonical_of(*dir));
    if (canonical != *dir || !os::is_strictly_under(canonical, root)) return store_failure();
  }
  // The session path is answered whether or not it exists.
  return session;
}

DirResult<bool> has_local_session(const fs::path& app_data_dir) {
  auto root = VL_TRY(prepare_connector_data_root(app_data_dir));
  VL_TRY(verify_connector_data_root(root));
  auto session = VL_TRY(resolve_session_dir(root.canonical_path));
  // Verified again after resolution, so a root swapped meanwhile fails.
  VL_TRY(verify_connector_data_root(root));
  struct stat st {};
  // stat follows links; any failure, including a missing folder, answers false rather than an
  // error.
  return ::stat(session.c_str(), &st) == 0;
}

DirResult<bool> has_local_session(fw::App& app) {
  auto dir = VL_TRY(app_data_dir_of(app));
  return has_local_session(dir);
}

DirResult<SharedDataRoot> prepare_launch_data_root(const fs::path& app_data_dir) {
  auto root = VL_TRY(prepare_connector_data_root(app_data_dir));
  VL_TRY(verify_connector_data_root(root));
  // The auth folder is created before the session path under it is resolved.
  VL_TRY(ensure_connector_dir(root.canonical_path, AUTH_DIR_NAME));
  VL_TRY(resolve_session_dir(root.canonical_path));
  VL_TRY(ensure_connector_dir(root.canonical_path, WEB_CACHE_DIR_NAME));
  VL_TRY(verify_connector_data_root(root));
  // Shared as const, so holders cannot change the recorded root.
  return std::make_shared<const ConnectorDataRoot>(std::move(root));
}

}  // namespace vl::whatsapp
