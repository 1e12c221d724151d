// The connector's part of the application's exit, against the stand-in connector launched from a
// real bundle: what each state the exit can find gets (a SHUTDOWN frame and a grace, or a stop at
// once), read from the stand-in's own log and the record, and a launch that never ends.
#include "connector_launch.hpp"
#include "connector_lifecycle.hpp"
#include "vl/whatsapp/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::whatsapp;
using namespace vl::whatsapp::test;
using namespace std::chrono_literals;

// The exit's grace, short enough that a connector ignoring SHUTDOWN is killed in a fraction of a
// second, long enough that one that obeys it leaves by itself first.
constexpr auto EXIT_GRACE = 1500ms;

ConnectorTimes exit_times() {
  ConnectorTimes times;
  times.exit_stop_grace = EXIT_GRACE;
  return times;
}

class ConnectorExit : public StandinLaunchTest {
protected:
  ConnectorExit() : StandinLaunchTest("vl-wa-exit") { bridge = WhatsAppBridgeState(exit_times()); }

  // A connector running with its HELLO delivered, as a start leaves it.
  void start() { ASSERT_TRUE(ensure_connector_started(bridge, setting())); }

  // The frames the stand-in read, in order.
  std::vector<std::string> frames_read() {
    std::vector<std::string> out;
    for (const auto& record : control.log_of("frame")) out.emplace_back(record["line"].as_string());
    return out;
  }

  // The exit, timed.
  std::chrono::steady_clock::duration exit_now() {
    const auto began = std::chrono::steady_clock::now();
    stop_on_exit(bridge);
    return std::chrono::steady_clock::now() - began;
  }

  // A second exit event finds nothing left to do.
  void expect_second_exit_changes_nothing() {
    const auto frames = frames_read().size();
    const auto revision = read_record(bridge, &BridgeRecord::state_revision);
    EXPECT_LT(exit_now(), 1s);
    EXPECT_EQ(frames_read().size(), frames);
    EXPECT_EQ(read_record(bridge, &BridgeRecord::state_revision), revision);
  }
};

TEST_F(ConnectorExit, NothingStartedIsLeftAsItIs) {
  EXPECT_LT(exit_now(), 1s);
  EXPECT_EQ(read_record(bridge, &BridgeRecord::bridge_generation), 0u);
  EXPECT_EQ(read_record(bridge, &BridgeRecord::process_state), ConnectorProcessState::stopped);
  EXPECT_TRUE(control.log_of("start").empty());
}

// A running connector gets exactly one SHUTDOWN frame, then the end of its input, and the exit's
// grace to leave by itself; how it leaves decides how the generation ends.
TEST_F(ConnectorExit, ARunningConnectorIsSentShutdownAndGivenTheGrace) {
  struct Case {
    const char* name;
    const char* mode;  // the stand-in's misbehaviour, if any
    const char* mode_value;
    bool killed;  // SIGKILL after the grace
    ConnectorProcessState state;
    std::optional<std::string> last_error;
  };
  const Case cases[] = {
      {"it leaves at once", nullptr, "", false, ConnectorProcessState::stopped, std::nullopt},
      {"it leaves late, within the grace", "exit-delay-ms", "300", false, ConnectorProcessState::stopped, std::nullopt},
      {"it ignores SHUTDOWN", "ignore-shutdown", "", true, ConnectorProcessState::failed, "VL-WA-LOCAL-UPSTREAM"},
      {"it leaves with a failure", "exit-code", "1", false, ConnectorProcessState::failed, "VL-WA-LOCAL-UPSTREAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* mode : {"exit-delay-ms", "ignore-shutdown", "exit-code"}) control.clear(mode);
    if (c.mode != nullptr) control.set(c.mode, c.mode_value);
    fs::remove(control.dir() / "log");
    start();
    const std::uint64_t generation = read_record(bridge, &BridgeRecord::bridge_generation);

    const auto took = exit_now();
    EXPECT_EQ(frames_read(), std::vector<std::string>{"{\"id\":\"native_" + std::to_string(generation) +
                                                      "_1\",\"payload\":{},\"type\":\"SHUTDOWN\",\"v\":1}"});
    if (c.killed) {
      EXPECT_GE(took, EXIT_GRACE) << "not killed before the grace was over";
      EXPECT_EQ(read_record(bridge, &BridgeRecord::stop_forced), true);
    } else {
      EXPECT_LT(took, EXIT_GRACE);
    }
    EXPECT_EQ(read_record(bridge, &BridgeRecord::process_state), c.state);
    EXPECT_EQ(read_record(bridge, &BridgeRecord::last_error_code), c.last_error);
    EXPECT_FALSE(read_record(bridge, &BridgeRecord::holds_tree));
    EXPECT_FALSE(read_record(bridge, &BridgeRecord::connector_stdin));
    EXPECT_TRUE(wait_no_children());
    expect_second_exit_changes_nothing();
  }
}

// The page's shutdown under way: the exit sends nothing more and gives the connector the grace.
TEST_F(ConnectorExit, AConnectorStoppingAlreadyGetsTheGraceAndNoSecondFrame) {
  control.set("exit-delay-ms", "300");
  start();
  const std::uint64_t generation = read_record(bridge, &BridgeRecord::bridge_generation);
  ASSERT_TRUE(send_lifecycle_frames(bridge, generation, SHUTDOWN_FRAMES));
  ASSERT_EQ(read_record(bridge, &BridgeRecord::process_state), ConnectorProcessState::stopping);
  ASSERT_TRUE(read_record(bridge, &BridgeRecord::holds_tree));

  EXPECT_LT(exit_now(), EXIT_GRACE);
  EXPECT_EQ(frames_read().size(), 1u);
  EXPECT_EQ(read_record(bridge, &BridgeRecord::process_state), ConnectorProcessState::stopped);
  EXPECT_EQ(read_record(bridge, &BridgeRecord::stop_forced), false);
  expect_second_exit_changes_nothing();
}

// A connector whose HELLO has not come gets no frame: its input is closed and its tree stopped at
// once, with no grace.
TEST_F(ConnectorExit, AConnectorWithoutItsHelloIsStoppedAtOnce) {
  ConnectorTimes times = exit_times();
  times.hello = 60s;
  bridge = WhatsAppBridgeState(times);
  control.set("no-hello");
  control.set("ignore-shutdown");  // it never leaves by itself: the stop is the exit's
  std::optional<std::expected<std::uint64_t, WhatsAppErrorCode>> started;
  std::thread starter([&] { started = ensure_connector_started(bridge, setting()); });
  ASSERT_TRUE(wait_for_record(bridge, [](const BridgeRecord& r) { return r.holds_tree(); })) << "registered";

  EXPECT_LT(exit_now(), EXIT_GRACE);
  starter.join();
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(*started) << "the start ends with the exit";
  EXPECT_TRUE(frames_read().empty());
  EXPECT_EQ(read_record(bridge, &BridgeRecord::process_state), ConnectorProcessState::failed);
  EXPECT_EQ(read_record(bridge, &BridgeRecord::last_error_code), "VL-WA-LOCAL-UPSTREAM");
  EXPECT_FALSE(read_record(bridge, &BridgeRecord::holds_tree));
  expect_second_exit_changes_nothing();
}

// States the connector's own transitions do not leave a tree in, should one be found there all the
// same: each is stopped by its rule, never sent a frame, and nothing is left running.
TEST_F(ConnectorExit, EveryOtherStateWithATreeIsStoppedByItsRule) {
  control.set("ignore-shutdown");  // it never leaves by itself: the stop is the exit's
  struct Case {
    const char* name;
    std::function<void(RecordFields)> arrange;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"failed with its tree still held", [](RecordFields r) { r.process_state = ConnectorProcessState::failed; },
       "VL-WA-LOCAL-UPSTREAM"},
      {"stopped with a tree", [](RecordFields r) { r.process_state = ConnectorProcessState::stopped; },
       "VL-WA-LOCAL-UPSTREAM"},
      {"running without its handshake", [](RecordFields r) { r.handshake_complete = false; }, "VL-WA-LOCAL-UPSTREAM"},
      // SHUTDOWN cannot be written: the failure is recorded as offline and the connector killed.
      {"its handshake done but no input held", [](RecordFields r) { (void)r.connector_stdin.close(); },
       "VL-WA-LOCAL-OFFLINE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    with_record(bridge, c.arrange);
    const std::uint64_t revision = read_record(bridge, &BridgeRecord::state_revision);
    EXPECT_LT(exit_now(), EXIT_GRACE) << "no grace";
    EXPECT_TRUE(frames_read().empty());
    EXPECT_EQ(read_record(bridge, &BridgeRecord::process_state), ConnectorProcessState::failed);
    EXPECT_EQ(read_record(bridge, &BridgeRecord::last_error_code), c.last_error);
    EXPECT_GT(read_record(bridge, &BridgeRecord::state_revision), revision) << "the QR slot was cleared";
    EXPECT_FALSE(read_record(bridge, &BridgeRecord::holds_tree));
    EXPECT_TRUE(wait_no_children());
    expect_second_exit_changes_nothing();
  }
}

// A launch that never ends is waited for in steps, each of which lets others take the lock, until
// the cap; the launch, let go afterwards, finds itself given up and starts nothing.
TEST_F(ConnectorExit, ALaunchThatNeverEndsIsWaitedForInStepsUpToTheCap) {
  ConnectorTimes times = exit_times();
  times.exit_launch_wait_step = 50ms;
  times.exit_launch_wait_cap = 300ms;
  bridge = WhatsAppBridgeState(times);
  std::mutex held_mutex;
  std::condition_variable held_cv;
  bool in_launch = false;
  bool let_go = false;
  LaunchSetting s = setting();
  s.on_step = [&](LaunchStep at) {
    if (at != LaunchStep::checked) return;
    std::unique_lock lock(held_mutex);
    in_launch = true;
    held_cv.notify_all();
    held_cv.wait(lock, [&] { return let_go; });
  };
  std::optional<std::expected<std::uint64_t, WhatsAppErrorCode>> started;
  std::thread starter([&] { started = ensure_connector_started(bridge, s); });
  {
    std::unique_lock lock(held_mutex);
    held_cv.wait(lock, [&] { return in_launch; });
  }

  // Another thread takes the state lock between the steps.
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) {
      {
        std::lock_guard lock(bridge.shared().state_mutex);
        ++taken;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto took = exit_now();
  done = true;
  prober.join();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(taken.load(), 2);
  EXPECT_TRUE(read_record(bridge, &BridgeRecord::stop_requested));

  {
    std::lock_guard lock(held_mutex);
    let_go = true;
    held_cv.notify_all();
  }
  starter.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), WhatsAppErrorCode::offline);
  EXPECT_TRUE(control.log_of("start").empty()) << "nothing was spawned";
}

}  // namespace
