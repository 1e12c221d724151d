// The connector's status through the page bridge, over the real application: the exact answer on a
// fresh home, the caller rule, and the session folder's check as the page sees it.
#include "harness_driver.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vl::test {
namespace {

namespace fs = std::filesystem;

// Builds the exact JSON text expected for an idle, never-started connector, in which only
// hasLocalSession varies. Answers are compared as raw lines, so member order and spelling here
// must match the application byte for byte.
std::string idle_status(bool has_session) {
  return std::string(R"({"supported":true,"bridgeGeneration":0,"lastEventSequence":0,"processState":"stopped",)"
                     R"("connectorState":"disconnected","handshakeComplete":false,"hasLocalSession":)") +
         (has_session ? "true" : "false") + R"(,"lastErrorCode":null,"currentQr":null})";
}

// Each case shapes the data folder and then runs one harness session. Calls 1 and 3 come from the
// main window and must get the case's answer. Call 2 comes from the opened window "call-1" and
// must be refused with VL-WA-LOCAL-PROTOCOL whatever the folder holds.
TEST(WhatsAppStatusBridge, AnswersTheMainWindowFromTheRecordAndTheSessionFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> lay_out;  // the application's data folder
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a fresh home", [](const fs::path&) {}, true, idle_status(false)},
      {"a session folder, under a loose data folder",
       [](const fs::path& data) {
         fs::create_directories(data / "whatsapp-auth" / "session-veloran");
         // Loosened to 0755 after layout, so the closing check that expects 0700 on a successful
         // run shows the mode was tightened again.
         fs::permissions(data, fs::perms(0755));
       },
       true, idle_status(true)},
      {"an auth folder without a session", [](const fs::path& data) { fs::create_directories(data / "whatsapp-auth"); },
       true, idle_status(false)},
      {"a session entry that is a link to a folder inside the data folder",
       [](const fs::path& data) {
         fs::create_directories(data / "whatsapp-auth");
         fs::create_directories(data / "elsewhere");
         // Even a link that stays inside the data folder is expected to fail with
         // VL-WA-LOCAL-STORE rather than count as a session.
         fs::create_directory_symlink(data / "elsewhere", data / "whatsapp-auth" / "session-veloran");
       },
       false, R"("VL-WA-LOCAL-STORE")"},
      {"a session entry that is a file",
       [](const fs::path& data) {
         fs::create_directories(data / "whatsapp-auth");
         write_file(data / "whatsapp-auth" / "session-veloran", "x");
       },
       false, R"("VL-WA-LOCAL-STORE")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    // The harness runs the application with XDG_DATA_HOME at <home>/data.
    const fs::path data = home / "data" / VL_TEST_IDENTIFIER;
    fs::create_directories(data);
    // Starts at 0700 so that cases which leave the mode alone still pass the closing 0700 check.
    fs::permissions(data, fs::perms(0700));
    c.lay_out(data);
    HarnessOptions options;
    options.home = home;
    auto run = run_harness(
        {R"({"op":"window-open","label":"call-1","url":"index.html"})", invoke_line({1, "whatsapp_status", "{}"}),
         invoke_line({2, "whatsapp_status", "{}", std::nullopt, "call-1"}), invoke_line({3, "whatsapp_status", "{}"})},
        options);
    EXPECT_EQ(run.exit_code, 0);
    // Ids 1 and 3 bracket the refused call, showing that the refusal does not change what the main
    // window gets afterwards.
    for (std::uint64_t id : {1u, 3u}) {
      auto at = run.position(id);
      ASSERT_TRUE(at.has_value()) << id;
      EXPECT_EQ(run.raw[*at], answer_line(id, c.ok, c.answer));
    }
    auto refused = run.position(2);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(run.raw[*refused], answer_line(2, false, R"("VL-WA-LOCAL-PROTOCOL")"));
    if (c.ok) {
      EXPECT_EQ(mode_of(data) & 0777, 0700u);
    }
  }
}

}  // namespace
}  // namespace vl::test
