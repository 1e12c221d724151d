// A second launch while the running instance is on its way out, with real processes: the instance's
// exit waits on a connector (the stand-in, launched from a bundle of its own) that ignores SHUTDOWN,
// and a launch arrives during that wait. It must never end as if it had handed over to an instance
// that is going: it either starts as the next instance once the first has gone, or says that it
// could not start.
#include "vl/json/writer.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "standin.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
namespace standin = whatsapp::standin;
using namespace std::chrono_literals;

json::Document request(HarnessClient& client, json::Document op) {
  static std::uint64_t next = 2000000;
  const std::uint64_t id = ++next;
  op.set("/id", id);
  client.send(op);
  return client.answer(id);
}

bool main_window_forward(HarnessClient& client) {
  auto answer = request(client, json::object({{"op", "windows"}}));
  for (const auto& window : answer["windows"].items()) {
    if (window["label"].as_string() != "main") continue;
    return !window["minimized"].as_bool() && window["visible"].as_bool() && window["focused"].as_bool();
  }
  return false;
}

TEST(InstanceExit, ALaunchWhileTheExitWaitsOnTheConnectorIsNeverSwallowed) {
  TempDir scratch("vl-instance-exit");
  standin::Control control(scratch.path() / "control");
  control.set("ignore-shutdown");
  const standin::Bundle bundle = standin::install_bundle(scratch.path() / "bundle");
  const fs::path home = scratch.path() / "home";
  const fs::path data = home / "data" / VL_TEST_IDENTIFIER;
  fs::create_directories(data / "whatsapp-auth" / "session-veloran");
  fs::permissions(data, fs::perms::owner_all);

  HarnessClient first(
      HarnessClient::Options{.program = VL_HARNESS_PATH,
                             .root = home,
                             .env = {{standin::CONTROL_ENV, control.dir().string()}},
                             .args = {"--resource-dir", bundle.root.string(), "--sidecar-dir", bundle.root.string()}});
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
  auto started = first.invoke("whatsapp_start");
  ASSERT_TRUE(started["ok"].as_bool()) << json::encode_json_value(started).value();

  // The exit sends SHUTDOWN, which the connector ignores: the exit now waits up to 3 s for it.
  // The launch comes at once, well within the first half second of that wait.
  first.send_raw(R"({"op":"exit","code":0})");
  ASSERT_TRUE(control.wait_for_log("ignored", 20s)) << "the connector never saw the SHUTDOWN";
  HarnessClient second(HarnessClient::Options{.program = VL_HARNESS_PATH, .runtime_dir = first.runtime_dir().string()});

  const bool second_runs = second.wait_ready();
  auto first_status = first.wait_exit_for(60s);
  ASSERT_TRUE(first_status) << "the first instance did not end";
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << "status " << *first_status;
  if (!second_runs) {
    // The one other outcome allowed: the launch reports that it could not start.
    auto status = second.wait_exit_for(60s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "it ended as if it had handed over";
    EXPECT_NE(second.stderr_text().find("could not start"), std::string::npos) << second.stderr_text();
    return;
  }
  // The second launch is the instance now: a third hands over to it and brings its window forward.
  auto away = request(
      second,
      json::object(
          {{"op", "window-set"}, {"label", "main"}, {"minimized", true}, {"visible", false}, {"focused", false}}));
  ASSERT_TRUE(away["ok"].as_bool());
  HarnessClient third(HarnessClient::Options{.program = VL_HARNESS_PATH, .runtime_dir = first.runtime_dir().string()});
  auto third_status = third.wait_exit_for(60s);
  ASSERT_TRUE(third_status) << "the third launch started as an instance of its own";
  EXPECT_TRUE(WIFEXITED(*third_status) && WEXITSTATUS(*third_status) == 0) << "status " << *third_status;
  EXPECT_TRUE(main_window_forward(second));
  EXPECT_EQ(WEXITSTATUS(second.wait_exit()), 0);
}

}  // namespace
}  // namespace vl::test
