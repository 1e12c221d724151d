#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::fw {

// The per-user application-data folder joined with the application identifier:
// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is absolute, else $HOME/.local/share/<identifier>,
// else the passwd home's .local/share. Nothing is created. The error is "unavailable".
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// The folder of the running executable (as it was at start, see launch_image). The error is
// "unavailable" when the executable's path cannot be read.
std::expected<std::filesystem::path, std::string> executable_dir();

// Where this run finds its resources and its sidecar programs when they are not where the installed
// application keeps them (a development tree, the test harness). Set once, before the application
// is built; an unset folder keeps its default.
struct InstallFolders {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> sidecar_dir;
};
void set_install_folders(InstallFolders folders);

// The application's resource folder: the one set by set_install_folders, else "resources" in the
// executable's folder. Nothing is checked or created. The error is "unavailable" when the
// executable's path cannot be read.
std::expected<std::filesystem::path, std::string> resource_dir();

// The folder of the sidecar programs: the one set by set_install_folders, else the executable's
// folder. The error is "unavailable" when the executable's path cannot be read.
std::expected<std::filesystem::path, std::string> sidecar_dir();

// The user's Documents folder: XDG_DOCUMENTS_DIR as the user's desktop records it in
// user-dirs.dirs of the configuration folder ($XDG_CONFIG_HOME when absolute, else $HOME/.config),
// else <home>/Documents. The file is parsed, never run: only a double-quoted "$HOME/..." value or an
// absolute one counts; a value naming the home itself (the desktop's way of turning the folder off),
// or one that a shell would expand further, is passed over. The home is $HOME when absolute, else
// the passwd home. Read afresh on every call; nothing is created. The error is "unavailable".
std::expected<std::filesystem::path, std::string> documents_dir();

// The value of XDG_DOCUMENTS_DIR in the text of a user-dirs.dirs file, joined with `home` when it
// is written relative to $HOME: none when the text sets no usable value. The last setting counts,
// as it would for the shell. An empty `home` makes "$HOME/..." values unusable.
std::optional<std::filesystem::path> parse_documents_dir_setting(std::string_view text,
                                                                 const std::filesystem::path& home);

}  // namespace vl::fw
