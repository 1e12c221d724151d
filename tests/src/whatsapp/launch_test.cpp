// Starting the stand-in connector from a real bundle: what the launch hands it, the start that
// waits for its HELLO, starts that join one generation, launches that fail and the generations
// after them, and launches that are no longer wanted once their deadline has passed.
#include "connector_launch.hpp"

#include "command_bodies.hpp"
#include "connector_lifecycle.hpp"
#include "erase.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "launch_support.hpp"
#include "reader_support.hpp"
#include "standin.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace standin = vl::whatsapp::standin;
using namespace vl::whatsapp;
using namespace vl::whatsapp::test;
using namespace std::chrono_literals;

// Fixture for the launch cases, with its scratch folder named "vl-wa-launch". It adds a consistent
// read of the record and a tree check to the base fixture, whose TearDown kills whatever a case
// left and waits for every child to be reaped.
class ConnectorLaunch : public StandinLaunchTest {
protected:
  ConnectorLaunch() : StandinLaunchTest("vl-wa-launch") {}

  // What the cases look at, read at one moment.
  struct Seen {
    std::uint64_t bridge_generation;
    ConnectorProcessState process_state;
    bool handshake_complete;
    std::uint64_t last_event_sequence;
    std::optional<std::string> last_error_code;
    bool launch_in_progress;
    std::optional<SteadyInstant> launch_deadline;
    std::optional<SteadyInstant> hello_deadline;
    std::optional<int> connector_stdin;
    std::optional<std::pair<SharedDataRoot, std::uint64_t>> launch_data_root;
  };
  // Holds state_mutex for the whole copy. The brace list fills Seen by position, so its order must
  // follow the field order. launch_deadline and hello_deadline share a type, so swapping them
  // would still compile and only give wrong results.
  Seen snapshot() {
    std::lock_guard lock(bridge.shared().state_mutex);
    const BridgeRecord& r = bridge.shared().record;
    return Seen{r.bridge_generation(), r.process_state(),      r.handshake_complete(), r.last_event_sequence(),
                r.last_error_code(),   r.launch_in_progress(), r.launch_deadline(),    r.hello_deadline(),
                r.connector_stdin(),   r.launch_data_root()};
  }
  // A separate locked read, not part of snapshot's moment.
  bool holds_tree() { return read_record(bridge, &BridgeRecord::holds_tree); }
};

// A fresh bridge begins at generation 1. The start must not return before the sink has the HELLO,
// so exactly one payload is present and the event sequence is 1.
TEST_F(ConnectorLaunch, TheProvenBundleRunsAsAGroupLeaderAndTheStartAnswersOnceItsHelloReachedThePage) {
  auto generation = ensure_connector_started(bridge, setting());
  ASSERT_TRUE(generation) << wire_string(generation.error());
  EXPECT_EQ(*generation, 1u);
  // Answered only after the page had the HELLO.
  ASSERT_EQ(sink->payloads().size(), 1u);
  EXPECT_NE(sink->payloads()[0].find(R"("type":"HELLO")"), std::string::npos);
  const Seen r = snapshot();
  EXPECT_EQ(r.process_state, ConnectorProcessState::running);
  EXPECT_TRUE(r.handshake_complete);
  EXPECT_EQ(r.last_event_sequence, 1u);
  EXPECT_FALSE(r.launch_in_progress);
  EXPECT_FALSE(r.launch_deadline);
  EXPECT_FALSE(r.hello_deadline);
  EXPECT_TRUE(r.connector_stdin);
  // The launch records the data root it prepared, tagged with the generation that owns it.
  ASSERT_TRUE(r.launch_data_root);
  EXPECT_EQ(r.launch_data_root->second, 1u);

  // The seven arguments, every path canonical; the stand-in leads its own process group.
  auto starts = control.log_of("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& start = starts[0];
  const auto& argv = start["argv"];
  // Item 0 is the program that runs the script; the seven launch arguments follow. That is why the
  // loop below compares argv[i + 1] with expected[i].
  ASSERT_EQ(argv.items().size(), 8u);  // the runtime, then the launch's seven
  const std::vector<std::string> expected = {fs::canonical(bundle.script).string(),  "--app-data-root",
                                             fs::canonical(data).string(),           "--browser-executable",
                                             fs::canonical(bundle.browser).string(), "--runtime-manifest",
                                             fs::canonical(bundle.manifest).string()};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(argv[i + 1].as_string(), expected[i]) << i;
  EXPECT_EQ(start["pgid"].as_u64(), start["pid"].as_u64());
  EXPECT_EQ(start["ppid"].as_u64(), static_cast<std::uint64_t>(::getpid()));
  // The data folder and both subfolders are expected with owner-only permissions.
  for (const fs::path& dir : {data, data / "whatsapp-auth", data / "whatsapp-web-cache"}) {
    EXPECT_EQ(vl::test::mode_of(dir), 0700u) << dir;
  }
  EXPECT_FALSE(fs::exists(data / "whatsapp-auth" / "session-veloran")) << "the launch makes no session";

  // The stop is checked against generation 1 and two flags, and must leave the state at stopped.
  auto stopped = shutdown_connector(bridge);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (ConnectorStopResult{1, true, false}));
  EXPECT_EQ(snapshot().process_state, ConnectorProcessState::stopped);
}

TEST_F(ConnectorLaunch, StartsAtTheSameTimeJoinOneGeneration) {
  // The HELLO comes late, so every start is in before the first can answer.
  control.set("hello-delay-ms", "300");
  constexpr int STARTS = 4;
  // Each answer begins as an error, so a thread that never stored its result fails the assertion
  // below.
  std::vector<std::expected<std::uint64_t, WhatsAppErrorCode>> answers(STARTS,
                                                                       std::unexpected(WhatsAppErrorCode::upstream));
  std::vector<std::thread> threads;
  for (int i = 0; i < STARTS; ++i) {
    threads.emplace_back(
        [&, i] { answers[static_cast<std::size_t>(i)] = ensure_connector_started(bridge, setting()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << wire_string(answer.error());
    EXPECT_EQ(*answer, 1u);
  }
  // The start log shows a single spawn for all four callers.
  EXPECT_EQ(control.log_of("start").size(), 1u) << "one connector for all of them";
  // A start asked of a running connector joins it at once.
  EXPECT_EQ(ensure_connector_started(bridge, setting()).value(), 1u);
}

// Callers that join a launch that then fails get the launch's error, not a fresh attempt of their
// own.
TEST_F(ConnectorLaunch, StartsThatJoinAFailingLaunchAllAnswerItsCode) {
  // The launch outlives its deadline while the others wait on it.
  ConnectorTimes times;
  // The hook sleeps 700 ms at the checked step, past this 300 ms deadline, so the launch fails
  // with no_runtime before it spawns anything.
  times.launch = 300ms;
  bridge = WhatsAppBridgeState(times);
  LaunchSetting s = setting();
  std::atomic<bool> in_launch{false};
  s.on_step = [&](LaunchStep at) {
    if (at != LaunchStep::checked) return;
    in_launch = true;
    std::this_thread::sleep_for(700ms);
  };
  std::expected<std::uint64_t, WhatsAppErrorCode> first = std::unexpected(WhatsAppErrorCode::upstream);
  std::thread launcher([&] { first = ensure_connector_started(bridge, s); });
  while (!in_launch) std::this_thread::sleep_for(1ms);
  constexpr int JOINERS = 3;
  // Pre-filled with a success value, so only a joiner that really received the error passes.
  std::vector<std::expected<std::uint64_t, WhatsAppErrorCode>> joined(JOINERS, 1u);
  std::vector<std::thread> threads;
  for (int i = 0; i < JOINERS; ++i) {
    threads.emplace_back([&, i] { joined[static_cast<std::size_t>(i)] = ensure_connector_started(bridge, setting()); });
  }
  for (auto& t : threads) t.join();
  launcher.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), WhatsAppErrorCode::no_runtime);
  for (const auto& answer : joined) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), WhatsAppErrorCode::no_runtime);
  }
  EXPECT_EQ(snapshot().bridge_generation, 1u) << "the joiners began no generation of their own";
  // Nothing was spawned, because the deadline passed before the spawn step.
  EXPECT_TRUE(control.log_of("start").empty());
}

// Runs seven launches in order on one bridge. The arrange functions edit the shared bundle and
// data folder, and each undoes the previous step's damage, so the order of steps matters.
TEST_F(ConnectorLaunch, EachFailedLaunchEndsItsGenerationAndTheNextStartBeginsAnother) {
  struct Step {
    const char* name;
    std::function<void(LaunchSetting&)> arrange;
    std::optional<WhatsAppErrorCode> code;  // none: it runs
  };
  const std::vector<Step> steps = {
      {"no resource folder", [](LaunchSetting& s) { s.resource_dir = std::unexpected(std::string("unavailable")); },
       WhatsAppErrorCode::no_runtime},
      {"no connector program", [](LaunchSetting& s) { s.program = std::unexpected(std::string("not shipped")); },
       WhatsAppErrorCode::no_runtime},
      {"a program that cannot start", [&](LaunchSetting& s) { s.program = scratch.path() / "nothing"; },
       WhatsAppErrorCode::no_runtime},
      {"a manifest of another connector",
       [&](LaunchSetting&) {
         vl::test::write_file(bundle.manifest, standin::manifest_text(bundle.browser_sha256, [](vl::json::Document& m) {
                                m.set("/connectorVersion", "0.1.1");
                              }));
       },
       WhatsAppErrorCode::no_runtime},
      {"a browser that is not the one named",
       [&](LaunchSetting&) {
         vl::test::write_file(bundle.manifest, standin::manifest_text(bundle.browser_sha256));
         vl::test::write_file(bundle.browser, "another browser");
       },
       WhatsAppErrorCode::no_runtime},
      {"a data folder that is a file",
       [&](LaunchSetting&) {
         // The browser is emptied and the manifest rewritten with the literal digest. The step
         // then expects store rather than no_runtime, which shows the bundle checks passed and the
         // data folder, made into a file, is what fails.
         vl::test::write_file(bundle.browser, "");
         vl::test::write_file(bundle.manifest, standin::manifest_text(
                                                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
         fs::remove_all(data);  // made by the launch whose spawn failed
         vl::test::write_file(data, "");
       },
       WhatsAppErrorCode::store},
      {"everything in place", [&](LaunchSetting&) { fs::remove(data); }, std::nullopt},
  };
  // Every call begins a generation, failed or not. After step n the record holds n, and the final
  // start answers 7.
  std::uint64_t generation = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    LaunchSetting s = setting();
    step.arrange(s);
    auto started = ensure_connector_started(bridge, s);
    ++generation;
    const Seen r = snapshot();
    EXPECT_EQ(r.bridge_generation, generation);
    EXPECT_FALSE(r.launch_in_progress);
    if (step.code) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), *step.code);
      EXPECT_EQ(r.process_state, ConnectorProcessState::failed);
      EXPECT_EQ(r.last_error_code, std::string(wire_string(*step.code)));
      EXPECT_FALSE(holds_tree());
      EXPECT_TRUE(control.log_of("start").empty()) << "nothing was spawned";
    } else {
      ASSERT_TRUE(started) << wire_string(started.error());
      EXPECT_EQ(*started, generation);
      EXPECT_EQ(r.process_state, ConnectorProcessState::running);
      EXPECT_FALSE(r.last_error_code);
    }
  }
}

TEST_F(ConnectorLaunch, AHelloThatNeverComesFailsTheStartAtItsDeadline) {
  ConnectorTimes times;
  times.hello = 300ms;
  bridge = WhatsAppBridgeState(times);
  control.set("no-hello");
  const auto before = std::chrono::steady_clock::now();
  auto started = ensure_connector_started(bridge, setting());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), WhatsAppErrorCode::protocol);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  const Seen r = snapshot();
  EXPECT_EQ(r.process_state, ConnectorProcessState::failed);
  EXPECT_EQ(r.last_error_code, std::string("VL-WA-LOCAL-PROTOCOL"));
  EXPECT_FALSE(holds_tree()) << "the connector was stopped";
  EXPECT_TRUE(wait_no_children());
}

// Sleeps 400 ms at one step against a 200 ms launch deadline. Before the spawn, nothing starts.
// After it, a live child exists but must be terminated instead of being given the record's input,
// data root or tree.
TEST_F(ConnectorLaunch, ALaunchPastItsDeadlineNeverRegistersItsChild) {
  for (const LaunchStep late_at : {LaunchStep::checked, LaunchStep::spawned}) {
    SCOPED_TRACE(late_at == LaunchStep::checked ? "before the spawn" : "after the spawn");
    ConnectorTimes times;
    times.launch = 200ms;
    bridge = WhatsAppBridgeState(times);
    LaunchSetting s = setting();
    s.on_step = [late_at](LaunchStep at) {
      if (at == late_at) std::this_thread::sleep_for(400ms);
    };
    auto started = ensure_connector_started(bridge, s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), WhatsAppErrorCode::no_runtime);
    const Seen r = snapshot();
    EXPECT_EQ(r.process_state, ConnectorProcessState::failed);
    EXPECT_EQ(r.last_error_code, std::string("VL-WA-LOCAL-NO-RUNTIME"));
    EXPECT_FALSE(r.launch_in_progress);
    EXPECT_FALSE(r.connector_stdin);
    EXPECT_FALSE(r.launch_data_root);
    EXPECT_FALSE(holds_tree());
    EXPECT_TRUE(wait_no_children()) << "the child was terminated, never registered";
    if (late_at == LaunchStep::checked) {
      EXPECT_TRUE(control.log_of("start").empty());
    }
  }
}

// Starts the connector once as generation 1. Each case then forces a record state, checks that
// start is refused with the expected code and no new generation, and restores the state.
TEST_F(ConnectorLaunch, AStartWhileAStopRunsOrSomethingIsLeftIsRefused) {
  ASSERT_TRUE(ensure_connector_started(bridge, setting()));
  struct Case {
    const char* name;
    std::function<void(RecordFields)> arrange;
    WhatsAppErrorCode code;
  };
  const std::vector<Case> cases = {
      {"stopping", [](RecordFields r) { r.process_state = ConnectorProcessState::stopping; },
       WhatsAppErrorCode::offline},
      {"failed with its tree still held", [](RecordFields r) { r.process_state = ConnectorProcessState::failed; },
       WhatsAppErrorCode::duplicate},
      {"stopped with an erase pending",
       [](RecordFields r) {
         r.process_state = ConnectorProcessState::stopped;
         r.pending_erase_generation = r.bridge_generation;
       },
       WhatsAppErrorCode::duplicate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the running state so that each case returns the record to the same starting point.
    ConnectorProcessState saved_state = ConnectorProcessState::stopped;
    with_record(bridge, [&](RecordFields r) {
      saved_state = r.process_state;
      c.arrange(r);
    });
    auto started = ensure_connector_started(bridge, setting());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.code);
    EXPECT_EQ(snapshot().bridge_generation, 1u) << "no generation was begun";
    // Restores the state and clears any pending erase, so the next case sees an unchanged running
    // connector.
    with_record(bridge, [&](RecordFields r) {
      r.process_state = saved_state;
      r.pending_erase_generation.reset();
    });
  }
  EXPECT_EQ(control.log_of("start").size(), 1u);
}

}  // namespace
