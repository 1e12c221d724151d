#pragma once
// The connector's private folders under the application-data folder: its login session in
// "whatsapp-auth/session-veloran" and its browser cache in "whatsapp-web-cache". Nothing here ever
// follows a symbolic link where a folder is expected; identities (device, inode) and canonical
// paths are compared around every use, so a folder replaced meanwhile is a failure, never a
// target. Every failure is the store code.
#include "vl/os/fd.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "vl/whatsapp/codes.hpp"

namespace vl::fw {
class App;
}

namespace vl::whatsapp {

// The folder names the connector program is told about (through its data root) and uses.
inline constexpr std::string_view AUTH_DIR_NAME = "whatsapp-auth";
inline constexpr std::string_view SESSION_DIR_RELATIVE = "whatsapp-auth/session-veloran";
inline constexpr std::string_view WEB_CACHE_DIR_NAME = "whatsapp-web-cache";

// An open folder and its identity.
struct DirectoryHandle {
  dev_t device = 0;
  ino_t inode = 0;
  os::Fd fd;
};

// The verified data root: the path the framework gave, its canonical path, the folder's identity
// and an open descriptor of it, closed when the last holder lets the record go.
struct ConnectorDataRoot {
  std::filesystem::path path;
  std::filesystem::path canonical_path;
  dev_t device = 0;
  ino_t inode = 0;
  os::Fd fd;
};

// The data root a launch verified, shared between the launch and the bridge record so that an
// erase works on the very folder the launch checked (compared by identity of this object).
using SharedDataRoot = std::shared_ptr<const ConnectorDataRoot>;

template <class T>
using DirResult = std::expected<T, WhatsAppErrorCode>;

// What open_dir_nofollow answers for a path with nothing at it.
enum class WhenMissing { Refuse, Allow };

// The folder at `path`, opened read-only, never through a final link. Absent and allowed: nothing.
// A link, anything but a folder, or an absent path that is refused: the store code.
DirResult<std::optional<DirectoryHandle>> open_dir_nofollow(const std::filesystem::path& path, WhenMissing missing);

// Refuses a symbolic link at `path` (and any status failure other than "not found"); an absent
// path and every other kind of entry pass.
DirResult<void> reject_symlink(const std::filesystem::path& path);

// Creates the application-data folder `app_data_dir` when it is missing (0700 from creation; its
// missing parents as ordinary folders), checks that it is a folder and not a link and stays the
// same folder through canonicalisation, and sets it to 0700 through its descriptor.
DirResult<ConnectorDataRoot> prepare_connector_data_root(const std::filesystem::path& app_data_dir);
// The same for the application's own folder from the framework's resolver.
DirResult<ConnectorDataRoot> prepare_connector_data_root(fw::App& app);

// The root is still the folder that was prepared: both paths lead to it without a final link, and
// the path still canonicalises to the recorded canonical path.
DirResult<void> verify_connector_data_root(const ConnectorDataRoot& root);

// Makes `name` under the canonical data root a private folder (0700 from creation; an existing one
// tightened to 0700 through its descriptor) and answers its canonical path. A link or anything but
// a folder at that name, or a path that leaves the root, is refused.
DirResult<std::filesystem::path> ensure_connector_dir(const std::filesystem::path& canonical_root,
                                                      std::string_view name);

// The canonical path of the login session folder, whether it exists or not. The auth folder and
// the session folder, where present, must be folders (not links) inside the root.
DirResult<std::filesystem::path> resolve_session_dir(const std::filesystem::path& canonical_root);

// Whether the connector's login session folder exists, after preparing and checking the root.
DirResult<bool> has_local_session(const std::filesystem::path& app_data_dir);
DirResult<bool> has_local_session(fw::App& app);

// What a launch does with the folders before it spawns the connector: prepares and verifies the
// root, makes the auth folder, checks the session folder, makes the cache folder and verifies the
// root again; the record is then shared.
DirResult<SharedDataRoot> prepare_launch_data_root(const std::filesystem::path& app_data_dir);

}  // namespace vl::whatsapp
