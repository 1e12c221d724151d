// The updater's page commands through the real bridge of a headless application under the
// application's own permission table: the answers' exact texts, the refusal of every command from
// a video-call window, and a whole update as a page makes it, ending in a restart that runs the
// new executable.
#include "vl/fw/updater/plugin.hpp"
#include "capabilities.hpp"
#include "errors.hpp"
#include "vl/fw/headless.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/spawn.hpp"

#include "updater_test_support.hpp"
#include "vl/test/one_window.hpp"
#include "vl/test/temp_dir.hpp"
#include "vl/test/updater/app_folder.hpp"
#include "vl/test/updater/minisign.hpp"
#include "vl/test/updater/release_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>

namespace vl::fw::updater {
namespace {

namespace fs = std::filesystem;
using test::page_invoke;
using testing::EXECUTABLE;
using testing::manifest_json;
using testing::ReleaseServer;
using testing::TestKey;
using vl::test::exists_no_follow;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

const std::string NEWER =
    R"({"version":"2.0.0","currentVersion":"1.0.0","notes":"What changed.","pubDate":"2025-06-01T12:00:00Z"})";

std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Builds and runs an application with the updater plugin, whose windows ("main" and "call-1") have
// the application's own grants; calls `body` on its main thread once it is ready, then exits.
template <class Body>
void with_updater_app(UpdaterSettings settings, Body body) {
  fw::Context context = test::one_window_context();
  context.permissions = shell::build_permission_table();
  fw::Builder builder;
  builder.plugin(make_updater_plugin([settings](fw::App&) { return settings; }));
  test::HeadlessApp(std::move(builder), std::move(context)).run_once([&](fw::App& app, fw::HeadlessBackend& headless) {
    ASSERT_TRUE(headless.open_window("call-1", "index.html"));
    body(app);
  });
}

struct Release {
  test::TestCa ca;
  TestKey key;
  TempDir dir;
  fs::path app = dir.path() / "opt" / "kestrava";
  fs::path data = dir.path() / "data";
  ReleaseServer server{ca};

  // 2.0.0 of the application folder, signed, at /app.tar.gz; its manifest at /latest.json.
  Release() {
    const std::string archive = testing::app_archive("2.0.0");
    server.route("/app.tar.gz", {200, archive});
    server.route("/latest.json", {200, manifest_json("2.0.0", server.url("/app.tar.gz"), key.signature(archive))});
  }
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server.url("/latest.json")};
    s.pubkey = key.config_text();
    s.roots = std::make_shared<const http::TrustRoots>(*http::TrustRoots::from_pem(ca.ca_pem()));
    s.current_version = "1.0.0";
    s.app_data_dir = data;
    s.executable = app / EXECUTABLE;
    return s;
  }
};

TEST(UpdaterPlugin, PageCommandsThroughTheBridge) {
  Release r;
  testing::make_app_folder(r.app, "1.0.0");
  with_updater_app(r.settings(), [&](fw::App& app) {
    // A video-call window reaches none of the four.
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
      const std::string name = std::string("plugin:updater|") + command;
      auto refused = page_invoke(app, name, "{}", "call-1");
      EXPECT_FALSE(refused.ok) << name;
      EXPECT_EQ(refused.json, json_string("Command " + name + " not allowed by ACL"));
    }
    EXPECT_TRUE(r.server.requests().empty());

    auto early = page_invoke(app, "plugin:updater|install", "{}");
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.json, json_string(std::string(CANNOT_INSTALL) + std::string(NO_DOWNLOAD)));

    auto checked = page_invoke(app, "plugin:updater|check", "{}");
    EXPECT_TRUE(checked.ok) << checked.json;
    EXPECT_EQ(checked.json, NEWER);
    EXPECT_FALSE(exists_no_follow(r.data / "updates")) << "a check keeps nothing";

    auto downloaded = page_invoke(app, "plugin:updater|download", "{}");
    EXPECT_TRUE(downloaded.ok) << downloaded.json;
    EXPECT_EQ(downloaded.json, NEWER);
    EXPECT_TRUE(exists_no_follow(r.data / "updates" / VERIFIED_NAME));

    auto installed = page_invoke(app, "plugin:updater|install", "{}");
    EXPECT_TRUE(installed.ok) << installed.json;
    EXPECT_EQ(installed.json, NEWER);
    EXPECT_EQ(testing::run_program({(r.app / EXECUTABLE).string()}), "2.0.0\n");

    // A manifest that cannot be read: the check's failure, as a JSON string.
    r.server.route("/latest.json", {200, "{}"});
    auto failed = page_invoke(app, "plugin:updater|download_and_install", "{}");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, json_string(std::string(CHECK_FAILED) + r.server.url("/latest.json") +
                                       ": the manifest has no \\\"version\\\" text"));
  });
}

TEST(UpdaterPlugin, AnInstallFollowedByARestartRunsTheNewExecutable) {
  Release r;
  // The application folder holds this program under the application's name, so that the restart
  // execs whatever is at that path once the update is in.
  testing::make_app_folder(r.app, "1.0.0");
  fs::copy_file(VL_UPDATER_APP_CHILD, r.app / EXECUTABLE, fs::copy_options::overwrite_existing);
  ::chmod((r.app / EXECUTABLE).c_str(), 0755);
  const std::string old_program = read_file(r.app / EXECUTABLE);
  write_file(r.dir.path() / "ca.pem", r.ca.ca_pem());

  os::SpawnRequest request;
  request.program = (r.app / EXECUTABLE).string();
  request.argv = {request.program, r.server.url("/latest.json"), r.key.config_text(),
                  (r.dir.path() / "ca.pem").string(), r.data.string()};
  request.env = os::current_environment();
  request.stdio = {os::Stdio::Null, os::Stdio::Pipe, os::Stdio::Inherit};
  auto child = os::spawn(request);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = os::read_some(child->out.get(), buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto status = os::wait_pid(child->pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  // The answers of the old image, then what the restarted one printed: the new version's program.
  EXPECT_EQ(out, "update ok " + NEWER + "\nrestart ok null\n2.0.0\n");
  EXPECT_EQ(read_file(r.app.parent_path() / "kestrava.previous" / EXECUTABLE), old_program);
}

}  // namespace
}  // namespace vl::fw::updater
