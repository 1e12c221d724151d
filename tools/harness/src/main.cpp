// vl-harness: runs the real application on the headless backend and drives it with one JSON
// request per line on standard input, answering one JSON object per line on standard output.
//
// Beyond the shapes the house protocol fixes, the answers are:
//   windows      {"ok":true,"windows":[{"label","title","minimized","visible","focused",
//                 "webviews":[{"label","url"}]}]}   (windows in label order)
//   evals        {"ok":true,"webview":L,"evals":[script, ...]}
//   events       {"ok":true,"webview":L,"events":[{"name","payload"}, ...]}
//   any failure  {"ok":false,"error":text}
// A request's "id", when it has one, is echoed first in every answer. An invocation's "url" is
// the address the webview shows when it calls (the webview is moved there first), so a test can
// call from a remote page or a framed one. An invocation may give its command name as
// "cmdBytes":"<base64>" instead of "cmd", for names that are not UTF-8.
//
// Options: --resource-dir DIR and --sidecar-dir DIR name where the resource folder and the sidecar
// programs are (default: <executable folder>/resources and the executable's folder);
// --sign-in-port PORT (1 to 65535) is the loopback port google_oauth listens on, which its return
// address and a failed bind's text then name (default: the product's fixed port), so that runs
// beside each other never meet on it. Any other argument starting with "-" is refused; other
// arguments, and all after "--", are the application's own (a second launch hands them to the
// running instance). A restart runs the harness again with the same arguments.
#include "harness.hpp"

#include "vl/fw/paths.hpp"
#include "vl/shell/process.hpp"
#include "vl/shell/run_app.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The protocol keeps descriptor 1 to itself: answers go to a private close-on-exec copy of it, and
// descriptor 1 (where every child we start writes, and anything that prints) goes to standard
// error, so no other output can land in the protocol.
int take_protocol_output() {
  int own = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (own < 0 || ::dup2(2, 1) != 1) std::abort();
  return own;
}

[[noreturn]] void usage_error(const char* message, const char* option) {
  std::fprintf(stderr,
               "vl-harness: %s: %s\nusage: vl-harness [--resource-dir DIR] [--sidecar-dir DIR] [--sign-in-port PORT]\n",
               message, option);
  std::exit(2);
}

struct Options {
  vl::fw::InstallFolders folders;
  std::optional<std::uint16_t> sign_in_port;
};

// A port in decimal, 1 to 65535, nothing else around it.
std::optional<std::uint16_t> read_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Relative folders are taken from the folder the harness started in, so a restart (or a command
// that changes folder) still finds them.
Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--") break;
    if (!option.starts_with('-')) continue;
    if (option == "--sign-in-port") {
      const auto port = i + 1 < argc ? read_port(argv[i + 1]) : std::nullopt;
      if (!port) usage_error("a port from 1 to 65535 must follow", argv[i]);
      options.sign_in_port = port;
      ++i;
      continue;
    }
    std::optional<std::filesystem::path>* target = option == "--resource-dir"  ? &options.folders.resource_dir
                                                   : option == "--sidecar-dir" ? &options.folders.sidecar_dir
                                                                               : nullptr;
    if (target == nullptr) usage_error("unknown option", argv[i]);
    if (i + 1 >= argc || argv[i + 1][0] == '\0') usage_error("a folder must follow", argv[i]);
    std::error_code ec;
    auto folder = std::filesystem::absolute(argv[++i], ec);
    if (ec) usage_error("the folder cannot be resolved", argv[i]);
    *target = std::move(folder);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  vl::shell::forbid_core_dumps();
  vl::shell::configure_process_memory();
  vl::shell::repair_standard_descriptors();
  vl::shell::ignore_sigpipe();
  Options read = read_options(argc, argv);
  vl::fw::set_install_folders(std::move(read.folders));
  // Before any thread exists: what a previous image read and did not handle, and the protocol.
  static std::string carried = vl::harness::Harness::take_carried();
  static vl::harness::Harness harness(take_protocol_output());
  auto backend = std::make_unique<vl::fw::HeadlessBackend>();
  vl::fw::HeadlessBackend* headless = backend.get();
  headless->on_event([](const std::string& webview, const vl::fw::HeadlessBackend::Event& event) {
    harness.on_page_event(webview, event);
  });
  vl::shell::RunOptions options;
  options.backend = std::move(backend);
  options.sign_in_port = read.sign_in_port;
  options.on_built = [headless](vl::fw::App& app) {
    harness.attach(app, *headless);
    app.before_relaunch([](std::vector<std::string>& env) { harness.prepare_relaunch(env); });
    harness.start_reader(0, std::move(carried));
  };
  options.observe_run_event = [](vl::fw::App&, const vl::fw::RunEvent& event) { harness.on_run_event(event); };
  vl::shell::run_app(std::move(options));
}
