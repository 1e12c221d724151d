#include "vl/fw/paths.hpp"

#include "vl/base/try.hpp"
#include "vl/fw/child_process.hpp"

#include "vl/os/files.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vl::fw {

namespace fs = std::filesystem;

namespace {

// A user-dirs.dirs file is a few hundred bytes; anything this long is not one.
constexpr std::size_t USER_DIRS_MAX_BYTES = 64 * 1024;
constexpr std::string_view USER_DIRS_FILE = "user-dirs.dirs";
constexpr std::string_view DOCUMENTS_KEY = "XDG_DOCUMENTS_DIR=";
constexpr std::string_view HOME_PREFIX = "$HOME";

// $HOME when absolute, else the passwd entry's home; empty when neither names a folder.
fs::path home_dir() {
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') return fs::path(env);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return {};
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text between the double quotes that open `rest`, with the shell's escapes inside double
// quotes undone, and whether the value begins with an unescaped $HOME. None when the shell would
// do more than that with it: another expansion, a command substitution, an unterminated quote,
// text glued after the closing quote, a NUL byte.
struct QuotedValue {
  std::string text;
  bool relative_to_home = false;
};

std::optional<QuotedValue> read_quoted_value(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  QuotedValue value;
  if (rest.starts_with(HOME_PREFIX)) {
    const std::string_view after = rest.substr(HOME_PREFIX.size());
    // "$HOMEDIR" would be another variable.
    if (after.empty() || after.front() == '/' || after.front() == '"') {
      value.relative_to_home = true;
      rest = after;
    }
  }
  std::size_t i = 0;
  for (;; ++i) {
    if (i == rest.size()) return std::nullopt;
    const char c = rest[i];
    if (c == '"') break;
    if (c == '$' || c == '`' || c == '\0') return std::nullopt;
    if (c == '\\') {
      if (i + 1 == rest.size()) return std::nullopt;
      const char next = rest[i + 1];
      if (next == '$' || next == '`' || next == '"' || next == '\\') {
        value.text.push_back(next);
        ++i;
        continue;
      }
    }
    value.text.push_back(c);
  }
  std::string_view tail = rest.substr(i + 1);
  while (!tail.empty() && is_blank(tail.front())) tail.remove_prefix(1);
  if (!tail.empty() && tail.front() != '#') return std::nullopt;
  return value;
}

// A value that names the home itself turns the folder off.
bool names_home(const fs::path& candidate, const fs::path& home) {
  if (home.empty()) return false;
  auto trimmed = [](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return trimmed(candidate) == trimmed(home);
}

}  // namespace

std::expected<fs::path, std::string> app_data_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / identifier;
  }
  fs::path home = home_dir();
  if (home.empty()) return std::unexpected(std::string("unavailable"));
  return home / ".local" / "share" / identifier;
}

std::expected<fs::path, std::string> executable_dir() {
  const fs::path& executable = launch_image().executable;
  if (executable.empty() || !executable.has_parent_path()) return std::unexpected(std::string("unavailable"));
  return executable.parent_path();
}

namespace {
// Written once by the process's entry point before any other thread exists; read-only afterwards.
InstallFolders& install_folders() {
  static InstallFolders folders;
  return folders;
}
}  // namespace

void set_install_folders(InstallFolders folders) { install_folders() = std::move(folders); }

std::expected<fs::path, std::string> resource_dir() {
  if (const auto& set = install_folders().resource_dir) return *set;
  auto folder = VL_TRY(executable_dir());
  return folder / "resources";
}

std::expected<fs::path, std::string> sidecar_dir() {
  if (const auto& set = install_folders().sidecar_dir) return *set;
  return executable_dir();
}

std::optional<fs::path> parse_documents_dir_setting(std::string_view text, const fs::path& home) {
  std::optional<fs::path> result;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (!line.starts_with(DOCUMENTS_KEY)) continue;
    // Every setting replaces the one before, as it would for the shell, usable or not.
    result.reset();
    auto value = read_quoted_value(line.substr(DOCUMENTS_KEY.size()));
    if (!value) continue;
    fs::path candidate;
    if (value->relative_to_home) {
      if (home.empty()) continue;
      std::string_view inside = value->text;
      while (!inside.empty() && inside.front() == '/') inside.remove_prefix(1);
      if (inside.empty()) continue;
      candidate = home / inside;
    } else {
      if (value->text.empty() || value->text.front() != '/') continue;
      candidate = fs::path(value->text);
    }
    if (names_home(candidate, home)) continue;
    result = std::move(candidate);
  }
  return result;
}

std::expected<fs::path, std::string> documents_dir() {
  const fs::path home = home_dir();
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = fs::path(xdg);
  } else if (!home.empty()) {
    config = home / ".config";
  }
  if (!config.empty()) {
    // The desktop's own file may be a link (dotfiles kept elsewhere); it is resolved once and read
    // as the regular file it names, never blocking on a FIFO put in its place.
    std::error_code ec;
    fs::path file = fs::canonical(config / USER_DIRS_FILE, ec);
    if (!ec) {
      if (auto bytes = os::read_regular_file(file, USER_DIRS_MAX_BYTES)) {
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (auto setting = parse_documents_dir_setting(text, home)) return *setting;
      }
    }
  }
  if (home.empty()) return std::unexpected(std::string("unavailable"));
  return home / "Documents";
}

}  // namespace vl::fw
