#include "vl/fw/updater/install.hpp"

#include "errors.hpp"
#include "vl/base/try.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::fw::updater {
namespace {

namespace fs = std::filesystem;

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
// Nobody but the owner writes into the application folder, whatever the archive says.
constexpr unsigned NO_FOREIGN_WRITE = 0755;
constexpr unsigned IMPLIED_FOLDER_MODE = 0755;

std::unexpected<InstallError> cannot(std::string reason) {
  return std::unexpected(InstallError{InstallFailure::CannotInstall, std::move(reason)});
}
std::unexpected<InstallError> cannot(std::string_view what, std::error_code cause) {
  return cannot(std::string(what) + ": " + cause.message());
}

std::unexpected<InstallError> from_archive(const ArchiveError& e) {
  if (e.fault == ArchiveFault::Unreadable) return cannot("the downloaded update cannot be read", e.cause);
  InstallError out{InstallFailure::Archive};
  out.archive = e.fault;
  return std::unexpected(std::move(out));
}

std::expected<os::Fd, std::error_code> open_dir_at(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, DIR_FLAGS);
  if (fd < 0) return std::unexpected(os::last_error());
  return os::Fd(fd);
}

std::size_t depth_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Writes one file of the archive: created new (never through a link or over anything), filled,
// given its mode, synced and closed with every error seen.
std::expected<void, InstallError> write_file(int root, const ArchiveEntry& entry, ArchiveReader& reader) {
  const int raw =
      ::openat(root, entry.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (raw < 0) return cannot("writing the new folder failed", os::last_error());
  os::Fd fd(raw);
  for (;;) {
    auto piece = reader.read();
    if (!piece) return from_archive(piece.error());
    if (piece->empty()) break;
    if (auto ok = os::write_all(fd.get(), *piece); !ok) return cannot("writing the new folder failed", ok.error());
  }
  if (::fchmod(fd.get(), entry.mode & NO_FOREIGN_WRITE) != 0)
    return cannot("writing the new folder failed", os::last_error());
  if (auto ok = os::sync_fd(fd.get()); !ok) return cannot("writing the new folder failed", ok.error());
  if (auto ok = fd.close(); !ok) return cannot("writing the new folder failed", ok.error());
  return {};
}

std::expected<Extracted, InstallError> extract_into(int archive_fd, int root, const ArchiveRules& rules) {
  ArchiveReader reader(archive_fd, rules);
  Extracted out;
  // Every folder made, with the mode it gets once its content is complete: until then it stays
  // 0700, so a folder the archive makes read-only can still be filled.
  std::unordered_map<std::string, unsigned> folders;
  auto make_folder = [&](const std::string& path) -> std::expected<void, InstallError> {
    if (folders.contains(path)) return {};
    if (::mkdirat(root, path.c_str(), 0700) != 0) return cannot("writing the new folder failed", os::last_error());
    folders.emplace(path, IMPLIED_FOLDER_MODE);
    return {};
  };
  for (;;) {
    auto entry = reader.next();
    if (!entry) return from_archive(entry.error());
    if (!*entry) break;
    const ArchiveEntry& e = **entry;
    for (std::size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
      VL_TRY(make_folder(e.path.substr(0, slash)));
    }
    if (e.kind == EntryKind::Folder) {
      VL_TRY(make_folder(e.path));
      folders[e.path] = e.mode & NO_FOREIGN_WRITE;
      continue;
    }
    VL_TRY(write_file(root, e, reader));
    if (e.path.find('/') == std::string::npos) out.top_level_files.push_back(e.path);
  }
  // Deepest first, so that a folder loses its write permission only after everything inside it is
  // in place, and each is synced with its final entries and mode.
  std::vector<std::pair<std::string, unsigned>> order(folders.begin(), folders.end());
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return depth_of(a.first) > depth_of(b.first); });
  for (const auto& [path, mode] : order) {
    auto fd = open_dir_at(root, path.c_str());
    if (!fd) return cannot("writing the new folder failed", fd.error());
    if (::fchmod(fd->get(), mode) != 0) return cannot("writing the new folder failed", os::last_error());
    if (auto ok = os::sync_fd(fd->get()); !ok) return cannot("writing the new folder failed", ok.error());
  }
  return out;
}

// The regular files at the top of the folder open at `fd` that anyone may run.
std::expected<std::vector<std::string>, std::error_code> top_level_programs(int fd) {
  auto names = VL_TRY(os::list_names_at(fd));
  std::vector<std::string> programs;
  for (std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) programs.push_back(std::move(name));
  }
  return programs;
}

std::error_code injected(const InstallTarget& target, InstallStep step) {
  return target.fault ? target.fault(step) : std::error_code();
}

std::expected<void, InstallError> install_from(int archive_fd, const InstallTarget& target) {
  const fs::path exe = target.executable.lexically_normal();
  const fs::path app = exe.parent_path();
  const std::string name = app.filename().string();
  const fs::path parent = app.parent_path();
  if (!exe.is_absolute() || exe.filename().empty() || name.empty() || name == "." || name == ".." || parent.empty() ||
      app == parent) {
    return cannot("the application folder cannot be replaced");
  }
  const std::string staging = name + ".update", previous = name + ".previous";

  auto parent_fd = os::open_fd(parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (!parent_fd) return cannot("the folder that holds the application folder cannot be opened", parent_fd.error());
  auto app_fd = open_dir_at(parent_fd->get(), name.c_str());
  if (!app_fd) return cannot("the application folder cannot be opened", app_fd.error());
  struct stat app_st {};
  if (::fstat(app_fd->get(), &app_st) != 0) return cannot("the application folder cannot be read", os::last_error());
  auto programs = top_level_programs(app_fd->get());
  if (!programs) return cannot("the application folder cannot be read", programs.error());
  (void)app_fd->close();

  // A new folder left by an attempt that was killed: whichever version it holds, the application
  // folder holds a complete one.
  if (auto ok = os::remove_tree_at(parent_fd->get(), staging.c_str()); !ok) {
    return cannot("a leftover new folder cannot be removed", ok.error());
  }
  auto extracted = VL_TRY(extract_archive(archive_fd, parent_fd->get(), staging, ArchiveRules(exe.filename().string()),
                                          static_cast<unsigned>(app_st.st_mode) & NO_FOREIGN_WRITE));

  auto discard = [&](InstallError error) -> std::unexpected<InstallError> {
    (void)os::remove_tree_at(parent_fd->get(), staging.c_str());
    return std::unexpected(std::move(error));
  };
  const std::unordered_set<std::string> carried(extracted.top_level_files.begin(), extracted.top_level_files.end());
  for (const std::string& program : *programs) {
    if (!carried.contains(program)) {
      return discard(InstallError{InstallFailure::CannotInstall,
                                  "the application folder holds programs that the update does not carry"});
    }
  }

  std::error_code ec = injected(target, InstallStep::RemovePrevious);
  if (!ec) {
    if (auto ok = os::remove_tree_at(parent_fd->get(), previous.c_str()); !ok) ec = ok.error();
  }
  if (ec)
    return discard(
        InstallError{InstallFailure::CannotInstall, "the previous folder cannot be removed: " + ec.message()});

  ec = injected(target, InstallStep::Exchange);
  if (!ec && ::renameat2(parent_fd->get(), staging.c_str(), parent_fd->get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    ec = os::last_error();
  }
  if (ec) return discard(InstallError{InstallFailure::CannotInstall, "the folders cannot be swapped: " + ec.message()});

  // The application folder is now the new one; the old one waits under the new folder's name.
  ec = injected(target, InstallStep::KeepPrevious);
  if (!ec &&
      ::renameat2(parent_fd->get(), staging.c_str(), parent_fd->get(), previous.c_str(), RENAME_NOREPLACE) != 0) {
    ec = os::last_error();
  }
  if (ec) {
    std::string reason = "the previous folder cannot be kept: " + ec.message();
    if (::renameat2(parent_fd->get(), staging.c_str(), parent_fd->get(), name.c_str(), RENAME_EXCHANGE) != 0) {
      // Both folders are complete; the new one stays in place and the old one under the new
      // folder's name, where the next attempt removes it.
      return cannot(reason + "; the update stays installed");
    }
    return discard(InstallError{InstallFailure::CannotInstall, std::move(reason)});
  }
  // Both names were complete folders at every moment; a failed sync only means a crash could
  // bring back the old names, each still a complete folder.
  (void)os::sync_fd(parent_fd->get());
  return {};
}

}  // namespace

std::string InstallError::message() const {
  switch (failure) {
    case InstallFailure::Signature: return std::string(SIGNATURE_INVALID);
    case InstallFailure::Archive: return std::string(ARCHIVE_INVALID);
    case InstallFailure::CannotInstall: break;
  }
  return std::string(CANNOT_INSTALL) + reason;
}

std::expected<Extracted, InstallError> extract_archive(int archive_fd, int parent_fd, const std::string& name,
                                                       const ArchiveRules& rules, unsigned folder_mode) {
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
    return cannot("a new folder cannot be made beside the application folder", os::last_error());
  }
  auto result = [&]() -> std::expected<Extracted, InstallError> {
    auto root = open_dir_at(parent_fd, name.c_str());
    if (!root) return cannot("writing the new folder failed", root.error());
    auto extracted = VL_TRY(extract_into(archive_fd, root->get(), rules));
    if (::fchmod(root->get(), folder_mode) != 0) return cannot("writing the new folder failed", os::last_error());
    if (auto ok = os::sync_fd(root->get()); !ok) return cannot("writing the new folder failed", ok.error());
    if (auto ok = os::sync_fd(parent_fd); !ok) return cannot("writing the new folder failed", ok.error());
    return extracted;
  }();
  if (!result) (void)os::remove_tree_at(parent_fd, name.c_str());
  return result;
}

std::expected<void, InstallError> install_update(const fs::path& archive, const UpdateKey& key,
                                                 std::string_view signature, const InstallTarget& target) {
  auto fd = os::open_fd(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (!fd) return cannot("the downloaded update cannot be read", fd.error());
  // One descriptor is verified and then unpacked: a name replaced meanwhile changes nothing.
  if (auto ok = verify_file(fd->get(), key, signature); !ok) {
    (void)::unlink(archive.c_str());
    InstallError e{InstallFailure::Signature};
    e.signature = ok.error().fault;
    return std::unexpected(std::move(e));
  }
  auto installed = install_from(fd->get(), target);
  if (installed || installed.error().failure == InstallFailure::Archive) (void)::unlink(archive.c_str());
  return installed;
}

}  // namespace vl::fw::updater
