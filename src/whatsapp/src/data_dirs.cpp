#include "vl/whatsapp/data_dirs.hpp"

#include "vl/fw/app.hpp"
#include "vl/fw/paths.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace vl::whatsapp {
namespace fs = std::filesystem;
namespace {

constexpr mode_t PRIVATE_DIR_MODE = 0700;

std::unexpected<WhatsAppErrorCode> store_failure() { return std::unexpected(WhatsAppErrorCode::store); }

DirResult<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return store_failure();
  return canonical;
}

bool same_folder(const DirectoryHandle& handle, dev_t device, ino_t inode) {
  return handle.device == device && handle.inode == inode;
}

// `child` lies below `root`, component by component, and is not `root` itself.
bool strictly_under(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (const auto& part : root) {
    if (c == child.end() || *c != part) return false;
    ++c;
  }
  return c != child.end();
}

DirResult<DirectoryHandle> open_existing_dir(const fs::path& path) {
  auto handle = open_dir_nofollow(path, false);
  if (!handle) return std::unexpected(handle.error());
  if (!*handle) return store_failure();
  return std::move(**handle);
}

// mkdir with the private mode from creation; an entry already there is left to the checks after.
bool make_dir_private(const fs::path& path) {
  if (::mkdir(path.c_str(), PRIVATE_DIR_MODE) == 0) return true;
  return errno == EEXIST;
}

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

DirResult<std::optional<DirectoryHandle>> open_dir_nofollow(const fs::path& path, bool allow_missing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (allow_missing && errno == ENOENT) return std::optional<DirectoryHandle>();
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
  auto before = open_dir_nofollow(app_data_dir, true);
  if (!before) return std::unexpected(before.error());
  if (!*before) {
    // Missing parents are ordinary folders (the user's data folder, say); only ours is private,
    // and private from its creation.
    if (const fs::path parent = app_data_dir.parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return store_failure();
    }
    if (!make_dir_private(app_data_dir)) return store_failure();
  }
  auto opened = open_existing_dir(app_data_dir);
  if (!opened) return std::unexpected(opened.error());
  if (*before && !same_folder(*opened, (*before)->device, (*before)->inode)) return store_failure();

  auto canonical = canonical_of(app_data_dir);
  if (!canonical) return std::unexpected(canonical.error());
  auto canonical_handle = open_existing_dir(*canonical);
  if (!canonical_handle) return std::unexpected(canonical_handle.error());
  if (!same_folder(*canonical_handle, opened->device, opened->inode)) return store_failure();

  if (!tighten(*canonical_handle)) return store_failure();

  auto again = open_existing_dir(app_data_dir);
  if (!again) return std::unexpected(again.error());
  if (!same_folder(*again, opened->device, opened->inode)) return store_failure();
  auto canonical_again = canonical_of(app_data_dir);
  if (!canonical_again) return std::unexpected(canonical_again.error());
  if (*canonical_again != *canonical) return store_failure();

  ConnectorDataRoot root;
  root.path = app_data_dir;
  root.canonical_path = std::move(*canonical);
  root.device = opened->device;
  root.inode = opened->inode;
  root.fd = std::move(canonical_handle->fd);
  return root;
}

DirResult<ConnectorDataRoot> prepare_connector_data_root(fw::App& app) {
  auto dir = app_data_dir_of(app);
  if (!dir) return std::unexpected(dir.error());
  return prepare_connector_data_root(*dir);
}

DirResult<void> verify_connector_data_root(const ConnectorDataRoot& root) {
  auto by_path = open_existing_dir(root.path);
  if (!by_path) return std::unexpected(by_path.error());
  if (!same_folder(*by_path, root.device, root.inode)) return store_failure();
  auto by_canonical = open_existing_dir(root.canonical_path);
  if (!by_canonical) return std::unexpected(by_canonical.error());
  if (!same_folder(*by_canonical, root.device, root.inode)) return store_failure();
  auto canonical = canonical_of(root.path);
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical != root.canonical_path) return store_failure();
  return {};
}

DirResult<fs::path> ensure_connector_dir(const fs::path& canonical_root, std::string_view name) {
  const fs::path relative(name);
  if (name.empty() || relative.is_absolute()) return store_failure();
  auto root = canonical_of(canonical_root);
  if (!root) return std::unexpected(root.error());
  if (auto r = reject_symlink(*root); !r) return std::unexpected(r.error());
  const fs::path target = *root / relative;
  if (auto r = reject_symlink(target); !r) return std::unexpected(r.error());

  // The folder and any missing folder on the way, each private from its creation.
  fs::path current = *root;
  for (const auto& part : relative) {
    current /= part;
    if (!make_dir_private(current)) return store_failure();
  }
  if (auto r = reject_symlink(target); !r) return std::unexpected(r.error());

  auto canonical = canonical_of(target);
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical != (*root / relative).lexically_normal() || !strictly_under(*canonical, *root)) {
    return store_failure();
  }
  // Through a descriptor of the folder itself, so a link put in its place meanwhile is refused
  // rather than followed.
  auto handle = open_existing_dir(*canonical);
  if (!handle) return std::unexpected(handle.error());
  if (!tighten(*handle)) return store_failure();
  return *canonical;
}

DirResult<fs::path> resolve_session_dir(const fs::path& canonical_root) {
  auto root = canonical_of(canonical_root);
  if (!root) return std::unexpected(root.error());
  if (auto r = reject_symlink(*root); !r) return std::unexpected(r.error());
  const fs::path auth = *root / AUTH_DIR_NAME;
  const fs::path session = *root / SESSION_DIR_RELATIVE;
  if (auto r = reject_symlink(auth); !r) return std::unexpected(r.error());
  if (auto r = reject_symlink(session); !r) return std::unexpected(r.error());

  for (const fs::path* dir : {&auth, &session}) {
    auto handle = open_dir_nofollow(*dir, true);
    if (!handle) return std::unexpected(handle.error());
    if (!*handle) continue;
    auto canonical = canonical_of(*dir);
    if (!canonical) return std::unexpected(canonical.error());
    if (*canonical != *dir || !strictly_under(*canonical, *root)) return store_failure();
  }
  return session;
}

DirResult<bool> has_local_session(const fs::path& app_data_dir) {
  auto root = prepare_connector_data_root(app_data_dir);
  if (!root) return std::unexpected(root.error());
  if (auto r = verify_connector_data_root(*root); !r) return std::unexpected(r.error());
  auto session = resolve_session_dir(root->canonical_path);
  if (!session) return std::unexpected(session.error());
  if (auto r = verify_connector_data_root(*root); !r) return std::unexpected(r.error());
  struct stat st {};
  return ::stat(session->c_str(), &st) == 0;
}

DirResult<bool> has_local_session(fw::App& app) {
  auto dir = app_data_dir_of(app);
  if (!dir) return std::unexpected(dir.error());
  return has_local_session(*dir);
}

DirResult<SharedDataRoot> prepare_launch_data_root(const fs::path& app_data_dir) {
  auto root = prepare_connector_data_root(app_data_dir);
  if (!root) return std::unexpected(root.error());
  if (auto r = verify_connector_data_root(*root); !r) return std::unexpected(r.error());
  if (auto r = ensure_connector_dir(root->canonical_path, AUTH_DIR_NAME); !r) return std::unexpected(r.error());
  if (auto r = resolve_session_dir(root->canonical_path); !r) return std::unexpected(r.error());
  if (auto r = ensure_connector_dir(root->canonical_path, WEB_CACHE_DIR_NAME); !r) return std::unexpected(r.error());
  if (auto r = verify_connector_data_root(*root); !r) return std::unexpected(r.error());
  return std::make_shared<const ConnectorDataRoot>(std::move(*root));
}

}  // namespace vl::whatsapp
