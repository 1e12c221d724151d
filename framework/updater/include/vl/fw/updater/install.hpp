#pragma once
// Installing a verified update: the archive is unpacked into a new folder beside the application
// folder, every file and folder synced, and the two folders swap names in one step
// (renameat2 RENAME_EXCHANGE), so the application folder's name never points at nothing and never
// at a half-written folder. The old folder then becomes "<name>.previous" (an older one is removed
// first, without following links). A failure before the swap removes the new folder; a failure
// after it swaps back and removes the new folder; either way the application folder is as it was.
//
// Refused with "update cannot be installed: <reason>" and nothing changed: a folder beside which
// we cannot write (a system package), and an application folder holding programs at its top that
// the archive does not carry (an executable installed into a shared folder such as /usr/bin: the
// swap would take every other program of that folder away).
#include "vl/fw/updater/archive.hpp"
#include "vl/fw/updater/signature.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vl::fw::updater {

// The steps of the swap, in order, for fault injection in tests.
enum class InstallStep : std::uint8_t {
  RemovePrevious,  // the older previous folder is removed
  Exchange,        // the new folder and the application folder swap names
  KeepPrevious,    // the old folder takes the previous folder's name
};

struct InstallTarget {
  // The executable's path saved at start: its folder is the one replaced, its file name the one
  // the archive must carry.
  std::filesystem::path executable;
  // Tests only: called before each step; an error code is taken as that step's failure.
  std::function<std::error_code(InstallStep)> fault{};
};

enum class InstallFailure : std::uint8_t {
  Signature,      // SIGNATURE_INVALID; the downloaded file was removed
  Archive,        // ARCHIVE_INVALID; the downloaded file was removed
  CannotInstall,  // CANNOT_INSTALL + reason; the downloaded file is kept for another attempt
};

struct InstallError {
  InstallFailure failure;
  std::string reason{};  // for CannotInstall
  std::optional<SignatureFault> signature{};
  std::optional<ArchiveFault> archive{};

  // The answer text.
  std::string message() const;
};

struct Extracted {
  // The regular files at the top of the archive.
  std::vector<std::string> top_level_files;
};

// Unpacks the archive open at `archive_fd` into a new folder `name` of the folder open at
// `parent_fd` (nothing may be there), created 0700 and given `folder_mode` once complete. Files
// and folders get their archive modes less group and other write; every file and folder is
// synced, then the parent. On failure the new folder is removed. The caller has verified the
// archive: this checks its form, not its origin.
std::expected<Extracted, InstallError> extract_archive(int archive_fd, int parent_fd, const std::string& name,
                                                       const ArchiveRules& rules, unsigned folder_mode);

// Verifies the downloaded archive at `archive` against `signature` and `key`, then installs it as
// above. The download is removed after a success and when its signature or its archive is
// invalid.
std::expected<void, InstallError> install_update(const std::filesystem::path& archive, const UpdateKey& key,
                                                 std::string_view signature, const InstallTarget& target);

}  // namespace vl::fw::updater
