// An application that updates itself through its page's commands: the updater plugin and the
// process plugin on the headless window, under the application's own permission table. Once
// ready it asks, as its page would, for "download_and_install" and then for "restart", and
// prints each answer on a line ("update ok <value>", "restart ok null"); when nothing was
// installed it ends with status 1 instead of restarting.
//
//   vl_updater_app_child <endpoint> <key> <CA PEM file> <data folder>
//
// The version it runs is 1.0.0. The executable it replaces is its own, wherever it was started.
#include "capabilities.hpp"
#include "plugins.hpp"
#include "vl/fw/child_process.hpp"
#include "vl/fw/headless.hpp"
#include "vl/fw/http/tls.hpp"
#include "vl/fw/updater/plugin.hpp"
#include "vl/test/one_window.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace vl;

namespace {

void print(const char* what, const test::PageAnswer& answer) {
  std::printf("%s %s %s\n", what, answer.ok ? "ok" : "error", answer.json.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <endpoint> <key> <CA PEM file> <data folder>\n", argv[0]);
    return 2;
  }
  std::ifstream pem_file(argv[3]);
  const std::string pem((std::istreambuf_iterator<char>(pem_file)), std::istreambuf_iterator<char>());
  auto roots = fw::http::TrustRoots::from_pem(pem);
  if (!roots || roots->empty()) return 3;

  fw::updater::UpdaterSettings settings;
  settings.endpoints = {argv[1]};
  settings.pubkey = argv[2];
  settings.roots = std::make_shared<const fw::http::TrustRoots>(std::move(*roots));
  settings.current_version = "1.0.0";
  settings.app_data_dir = argv[4];

  fw::Context context = test::one_window_context();
  context.version = "1.0.0";
  context.permissions = shell::build_permission_table();
  fw::Builder builder;
  builder.plugin(fw::updater::make_updater_plugin([settings](fw::App&) {
    fw::updater::UpdaterSettings s = settings;
    s.executable = fw::launch_image().executable;
    return s;
  }));
  builder.plugin(shell::make_process_plugin());
  auto built = std::move(builder).build(std::move(context), std::make_unique<fw::HeadlessBackend>());
  if (!built) return 4;
  (*built)->run([](fw::App& app, const fw::RunEvent& event) {
    if (event.kind != fw::RunEvent::Kind::Ready) return;
    const test::PageAnswer update = test::page_invoke(app, "plugin:updater|download_and_install", "{}");
    print("update", update);
    // Nothing installed: a restart would run this program again, and again.
    if (!update.ok || update.json == "null") {
      app.exit(1);
      return;
    }
    print("restart", test::page_invoke(app, "plugin:process|restart", "{}"));
  });
}
