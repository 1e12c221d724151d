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
// programs are (default: <executable folder>/resources and the executable's folder). Any other
// argument starting with "-" is refused; other arguments, and all after "--", are the
// application's own (a second launch hands them to the running instance). A restart runs the
// harness again with the same arguments.
#include "harness.hpp"

#include "vl/fw/paths.hpp"
#include "vl/shell/process.hpp"
#include "vl/shell/run_app.hpp"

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
  std::fprintf(stderr, "vl-harness: %s: %s\nusage: vl-harness [--resource-dir DIR] [--sidecar-dir DIR]\n", message,
               option);
  std::exit(2);
}

// Relative folders are taken from the folder the harness started in, so a restart (or a command
// that changes folder) still finds them.
vl::fw::InstallFolders read_options(int argc, char** argv) {
  vl::fw::InstallFolders folders;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--") break;
    if (!option.starts_with('-')) continue;
    std::optional<std::filesystem::path>* target = option == "--resource-dir"  ? &folders.resource_dir
                                                   : option == "--sidecar-dir" ? &folders.sidecar_dir
                                                                               : nullptr;
    if (target == nullptr) usage_error("unknown option", argv[i]);
    if (i + 1 >= argc || argv[i + 1][0] == '\0') usage_error("a folder must follow", argv[i]);
    std::error_code ec;
    auto folder = std::filesystem::absolute(argv[++i], ec);
    if (ec) usage_error("the folder cannot be resolved", argv[i]);
    *target = std::move(folder);
  }
  return folders;
}

}  // namespace

int main(int argc, char** argv) {
  vl::shell::forbid_core_dumps();
  vl::shell::configure_process_memory();
  vl::shell::repair_standard_descriptors();
  vl::shell::ignore_sigpipe();
  vl::fw::set_install_folders(read_options(argc, argv));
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
  options.on_built = [headless](vl::fw::App& app) {
    harness.attach(app, *headless);
    app.before_relaunch([](std::vector<std::string>& env) { harness.prepare_relaunch(env); });
    harness.start_reader(0, std::move(carried));
  };
  options.observe_run_event = [](vl::fw::App&, const vl::fw::RunEvent& event) { harness.on_run_event(event); };
  vl::shell::run_app(std::move(options));
}
