/*
 * Keeps an install identifier in a small file and reuses it across starts, decides which windows
 * may use media, and detects and undoes a translocated launch. install_id_in reads the file, trims
 * and checks it with trim_white_space and is_accepted_install_id, and only when that fails draws
 * random bytes, shapes them with format_install_id and writes them in place.
 * repair_translocation_with takes every outside effect from a RepairSources: it clears the
 * quarantine attribute, relaunches the copy, then has this process exit.
 */
#include "vl/host/desktop.hpp"

#include "limits.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/crypto/random.hpp"
#include "vl/fw/child_process.hpp"
#include "vl/fw/windows.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/utf8.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/files.hpp"
#include "white_space.hpp"

#include <array>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/utf8.h>

namespace vl::host {

namespace fs = std::filesystem;

namespace {

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using detail::is_white_space;

// Writes the new identifier over whatever regular file is there, in place. Never through a link
// (O_NOFOLLOW), never blocking on a FIFO without a reader (O_NONBLOCK gives ENXIO), and only into
// a regular file. Synced with its folder before the identifier is handed out, so an answered
// identifier is the one the next start reads.
bool write_in_place(const fs::path& file, std::string_view content) {
  // O_CREAT applies INSTALL_ID_FILE_MODE only when the file is new; an existing file keeps its
  // mode.
  auto fd = os::open_fd(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, INSTALL_ID_FILE_MODE);
  if (!fd) return false;
  struct stat status {};
  // The type is checked on the opened descriptor, not the path, so the file checked is the file
  // written.
  if (::fstat(fd->get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (!os::write_all(fd->get(), content) || !os::sync_fd(fd->get()) || !fd->close()) return false;
  return os::sync_folder(file.parent_path()).has_value();
}

}  // namespace

// Strips leading, then trailing, white-space code points; the backward scan stops at begin, so an
// all-white text gives an empty view.
std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // begin moves past a code point only once it is known to be white space, so it always rests on
    // the first kept one.
    if (!is_white_space(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_accepted_install_id(std::string_view text) noexcept {
  if (text.size() != INSTALL_ID_LENGTH) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes sit at 8, 13, 18 and 23, the boundaries of the groups format_install_id writes; hex
    // digits of either case are accepted elsewhere.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::string format_install_id(std::span<const std::uint8_t, 16> random) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(random.begin(), random.end(), bytes.begin());
  // Keeps the low nibble and sets the high one to 4: 0xAB becomes 0x4B. Below, 0xFF becomes 0xBF
  // (top two bits forced to 10).
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0Fu) | 0x40u);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3Fu) | 0x80u);  // the standard variant
  const std::span<const std::uint8_t> all(bytes);
  std::string id;
  id.reserve(INSTALL_ID_LENGTH);
  std::size_t from = 0;
  // Cut points split the 16 bytes into 4, 2, 2, 2 and 6, which at two hex digits per byte are the
  // groups 8-4-4-4-12 with dashes between.
  for (std::size_t to : {4u, 6u, 8u, 10u, 16u}) {
    if (from != 0) id.push_back('-');
    id += crypto::to_hex(all.subspan(from, to - from));
    from = to;
  }
  return id;
}

std::string install_id_in(const fs::path& folder) {
  const fs::path file = folder / INSTALL_ID_FILE;
  // A file that cannot be read, is not UTF-8 or holds no accepted identifier after trimming is
  // replaced by a fresh one.
  if (auto bytes = os::read_regular_file(file, INSTALL_ID_MAX_BYTES)) {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (json::is_valid_utf8(text)) {
      const std::string_view trimmed = trim_white_space(text);
      if (is_accepted_install_id(trimmed)) return std::string(trimmed);
    }
  }
  std::array<std::uint8_t, 16> random{};
  // An empty string stands for failure here and after a failed folder creation or write, and is
  // what the page is answered.
  if (!crypto::fill_random(random)) return {};
  std::string id = format_install_id(random);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {};
  // The trailing newline is trimmed away again on the next read.
  if (!write_in_place(file, id + "\n")) return {};
  return id;
}

bool may_use_media(std::string_view window_label) noexcept {
  return window_label == fw::MAIN_WINDOW_LABEL || window_label.starts_with(fw::CALL_WINDOW_PREFIX);
}

std::optional<std::string> find_translocation_marker(std::string_view executable_path) {
  // The marker may appear anywhere; the bundle answered is the first '/'-separated component
  // ending in BUNDLE_SUFFIX, even one before the marker.
  if (executable_path.find(TRANSLOCATION_MARKER) == std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // The bound "<=" lets the component after the last slash be checked; start then passes the size
  // and the loop ends.
  while (start <= executable_path.size()) {
    std::size_t end = executable_path.find('/', start);
    if (end == std::string_view::npos) end = executable_path.size();
    const std::string_view component = executable_path.substr(start, end - start);
    if (component.ends_with(BUNDLE_SUFFIX)) return std::string(component);
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<void, std::string> repair_translocation_with(const RepairSources& sources) {
  const auto path = sources.executable_path();
  if (!path) return std::unexpected(std::string(REPAIR_NO_PATH));
  const auto bundle = find_translocation_marker(*path);
  if (!bundle) return std::unexpected(std::string(REPAIR_NOT_TRANSLOCATED));
  // Joined by plain concatenation, not as a path.
  const std::string target = std::string(APPLICATIONS_FOLDER) + *bundle;
  if (!sources.exists(target)) return std::unexpected(*bundle + std::string(REPAIR_MISSING_SUFFIX));
  const auto status =
      sources.run_and_wait(std::string(ATTRIBUTE_TOOL), {"-dr", std::string(QUARANTINE_ATTRIBUTE), target});
  if (!status) return std::unexpected(std::string(REPAIR_TOOL_NOT_RUN));
  // A tool killed by a signal fails just like one that exits nonzero.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::unexpected(std::string(REPAIR_TOOL_FAILED));
  if (!sources.start(std::string(RELAUNCH_TOOL), {target})) return std::unexpected(std::string(REPAIR_RELAUNCH_FAILED));
  // The copy now runs: this instance must go, or two of them would share the files. The thread is
  // left to itself; the exit it asks for ends the process.
  try {
    // Success is returned while the exit is still pending; if no thread can be started the exit is
    // requested at once, so it is requested either way.
    std::thread([exit = sources.request_exit] {
      std::this_thread::sleep_for(DELAYED_EXIT);
      exit();
    }).detach();
  } catch (const std::system_error&) {
    sources.request_exit();
  }
  return {};
}

std::optional<std::string> running_executable_path() {
  const fs::path& executable = fw::launch_image().executable;
  if (executable.empty()) return std::nullopt;
  return json::replace_invalid_utf8(executable.native());
}

RepairSources system_repair_sources(std::function<void()> request_exit) {
  RepairSources sources;
  sources.executable_path = running_executable_path;
  // stat follows links, and any failure, not only a missing file, counts as absent.
  sources.exists = [](const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
  };
  sources.run_and_wait = [](const std::string&, const std::vector<std::string>&) -> std::optional<int> {
    return std::nullopt;
  };
  sources.start = [](const std::string&, const std::vector<std::string>&) { return false; };
  sources.request_exit = std::move(request_exit);
  return sources;
}

}  // namespace vl::host
