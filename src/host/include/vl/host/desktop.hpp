#pragma once
// What the page learns about the installation it runs in: a stable identifier of the install, the
// camera and microphone rule for windows, and the translocation check and repair.
//
// Translocation is the randomised, read-only folder to which a desktop that quarantines downloads
// moves an application started from where it was unpacked. The repair clears the quarantine
// attribute of the copy the user has put into the applications folder, starts that copy and ends
// this instance shortly after. Every outside effect goes through RepairSources, so the steps are
// exercised whole with stand-ins; on this platform the real tools are never run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::host {

// ---------------------------------------------------------------------------------------------
// Install identifier

// Whether `text` (already trimmed) is a stored identifier we keep: 36 characters, "-" at 8, 13, 18
// and 23, a hexadecimal digit of either case everywhere else. Version, variant and case are not
// looked at: an identifier written by any earlier version stays as it is.
bool is_accepted_install_id(std::string_view text) noexcept;

// `text` without the Unicode white space around it.
std::string_view trim_white_space(std::string_view text) noexcept;

// The lower-case 8-4-4-4-12 text of 16 random bytes made a version-4, standard-variant UUID.
std::string format_install_id(std::span<const std::uint8_t, 16> random);

// The identifier kept in "install-id" of `folder`: the stored one when it is accepted, else a
// fresh one written there (the folder and its missing parents created first). Empty when neither
// works. The file is read only as a regular file, never through a link, never blocking on a FIFO
// and only up to a bound; it is created or truncated in place, never through a link, and synced
// before the identifier is answered. A link, folder or FIFO in its place gives "" on every call
// and is left as it is.
std::string install_id_in(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// Camera and microphone

// The main window and the video-call windows (every label that begins with the call prefix, the
// prefix alone included) may use them; no other window. Byte for byte and case-sensitive. The
// window's permission handler and the page's question are both answered by this one rule.
bool may_use_media(std::string_view window_label) noexcept;

// ---------------------------------------------------------------------------------------------
// Translocation

// The bundle name of a translocated executable: the first "/"-separated component of the path
// that ends in ".app", sought only when the path holds the translocation marker. None otherwise.
std::optional<std::string> find_translocation_marker(std::string_view executable_path);

// Everything the repair reaches outside itself.
struct RepairSources {
  // The running executable's path as text (invalid UTF-8 replaced); none when it is unknown.
  std::function<std::optional<std::string>()> executable_path;
  // Whether a status query of the path succeeds (following links).
  std::function<bool(const std::filesystem::path&)> exists;
  // Runs the program with the arguments (standard streams inherited) and waits: its wait status,
  // or none when it could not be started.
  std::function<std::optional<int>(const std::string& program, const std::vector<std::string>& args)> run_and_wait;
  // Starts the program without waiting for it: whether it started.
  std::function<bool(const std::string& program, const std::vector<std::string>& args)> start;
  // Asks the application to exit with code 0; called from the delayed-exit thread.
  std::function<void()> request_exit;
};

// The repair's steps in order; the first failing one answers its sentence and nothing after it
// runs (nothing before it is undone). On success the delayed exit has been started: a plain thread
// that sleeps DELAYED_EXIT and then calls `request_exit` (at once when no thread can be started).
std::expected<void, std::string> repair_translocation_with(const RepairSources& sources);

// The running executable's path as text, from the image this process was started from.
std::optional<std::string> running_executable_path();

// The sources of the running application: its executable, the file system, and a tool runner that
// never starts anything here (this platform has no quarantine attribute tool, and "open" is
// another program), so both tool steps answer that they could not be started.
RepairSources system_repair_sources(std::function<void()> request_exit);

}  // namespace vl::host
