// The updater's page commands over the real application as built by default: refused from a
// video-call window, and from the main window a check of the configured endpoints (reserved names
// that never resolve) that fails, names each endpoint in order, and leaves nothing on disk.
#include "harness_driver.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vl::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> COMMANDS = {"check", "download", "install", "download_and_install"};

TEST(UpdaterBridge, RefusedToCallWindowsAndAFailedCheckKeepsNothing) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  std::vector<std::string> requests = {R"({"op":"window-open","label":"call-1","url":"index.html"})",
                                       R"({"op":"config","id":1})"};
  std::uint64_t id = 10;
  for (const std::string& command : COMMANDS) {
    requests.push_back(invoke_line({id++, "plugin:updater|" + command, "{}", std::nullopt, "call-1"}));
  }
  for (const std::string& command : COMMANDS) {
    requests.push_back(invoke_line({id++, "plugin:updater|" + command, "{}"}));
  }
  HarnessOptions options;
  options.home = home;
  auto run = run_harness(requests, options);
  EXPECT_EQ(run.exit_code, 0);

  const json::Value* config = run.answer(1);
  ASSERT_NE(config, nullptr);
  const json::Value& endpoints = (*config)["plugins"]["updater"]["endpoints"];
  ASSERT_EQ(endpoints.size(), 2u);
  const std::string first(endpoints[0].as_string()), second(endpoints[1].as_string());

  id = 10;
  for (const std::string& command : COMMANDS) {
    SCOPED_TRACE(command + " from call-1");
    const json::Value* answer = run.answer(id++);
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE((*answer)["ok"].as_bool());
    EXPECT_EQ((*answer)["error"].as_string(), "Command plugin:updater|" + command + " not allowed by ACL");
  }
  for (const std::string& command : COMMANDS) {
    SCOPED_TRACE(command + " from main");
    const json::Value* answer = run.answer(id++);
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE((*answer)["ok"].as_bool());
    const std::string error((*answer)["error"].as_string());
    if (command == "install") {
      EXPECT_EQ(error, "update cannot be installed: no update was downloaded");
      continue;
    }
    // Every command that checks first fails at the check, each endpoint with its reason.
    EXPECT_TRUE(error.starts_with("update check failed: " + first + ": ")) << error;
    EXPECT_NE(error.find("; " + second + ": "), std::string::npos) << error;
  }
  const fs::path data = home / "data" / VL_TEST_IDENTIFIER;
  EXPECT_TRUE(fs::exists(data)) << "the application ran in this home";
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "updates")));
}

}  // namespace
}  // namespace vl::test
