// The sidecars' shutdown at exit, with real children: the stand-in connector launched from a real
// bundle, and engine children run through the child-process plugin, each with a watcher that does
// what the engine's output watcher does with the record when its child ends.
#include "shutdown.hpp"

#include "connector_launch.hpp"
#include "vl/engine/state.hpp"
#include "vl/fw/child_process.hpp"
#include "vl/whatsapp/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

namespace vl::shell {
namespace {

namespace fs = std::filesystem;
namespace standin = whatsapp::standin;
using namespace std::chrono_literals;
using whatsapp::ConnectorProcessState;

// Drops every event: the pages play no part here.
struct SilentPages final : whatsapp::PageSink {
  bool main_window_exists() override { return true; }
  std::expected<void, std::string> emit(std::string) override { return {}; }
};

ConnectorProcessState connector_state(whatsapp::WhatsAppBridgeState& bridge) {
  std::lock_guard lock(bridge.shared().state_mutex);
  return bridge.shared().record.process_state();
}

class SidecarShutdown : public ::testing::Test {
protected:
  SidecarShutdown() {
    ::signal(SIGPIPE, SIG_IGN);
    control.export_to_environment();
  }
  ~SidecarShutdown() override {
    plugin.kill_all_and_reap();
    for (auto& w : watchers) w.join();
  }

  // The stand-in connector, running with its HELLO delivered.
  void start_connector() {
    whatsapp::LaunchSetting setting;
    setting.resource_dir = bundle.root;
    setting.app_data_dir = scratch.path() / "data";
    setting.program = bundle.program;
    setting.sink = std::make_shared<SilentPages>();
    ASSERT_TRUE(whatsapp::ensure_connector_started(bridge, setting));
  }

  // An engine child filed under `generation`, whose watcher notes the connector's state at the
  // moment the child ended.
  void start_engine(std::uint64_t generation) {
    fw::ChildCommand command;
    command.program = "/bin/sh";
    command.arg("-c").arg("exec sleep 60");
    auto spawned = plugin.spawn(std::move(command));
    ASSERT_TRUE(spawned);
    engines.children.emplace(generation, std::move(spawned->child));
    engines.current_generation = generation;
    watchers.emplace_back([this, generation, events = std::move(spawned->events)]() mutable {
      while (auto event = events.next()) {
        if (event->kind != fw::ChildEvent::Kind::Terminated) continue;
        {
          std::lock_guard lock(mutex);
          connector_when_engine_ended[generation] = connector_state(bridge);
        }
        std::lock_guard lock(engines.lock);
        engines.children.erase(generation);
        engines.retiring.erase(generation);
        if (engines.current_generation == generation) engines.current_generation.reset();
        engines.changed.notify_all();
      }
    });
  }

  vl::test::TempDir scratch{"vl-exit"};
  standin::Control control{scratch.path() / "control"};
  standin::Bundle bundle = standin::install_bundle(scratch.path() / "bundle");
  whatsapp::WhatsAppBridgeState bridge;
  fw::ChildProcessPlugin plugin{fw::ChildProcessPlugin::Settings{}};
  engine::EngineLifecycleState engines;
  std::vector<std::thread> watchers;
  std::mutex mutex;
  std::map<std::uint64_t, ConnectorProcessState> connector_when_engine_ended;  // guarded by `mutex`
};

TEST_F(SidecarShutdown, TheConnectorIsStoppedFirstThenTheEngines) {
  start_connector();
  start_engine(1);
  start_engine(2);
  stop_sidecars_on_exit(&bridge, &engines);

  // The connector left on its SHUTDOWN, gracefully, before any engine was killed.
  ASSERT_EQ(control.log_of("frame").size(), 1u);
  EXPECT_NE(std::string(control.log_of("frame")[0]["line"].as_string()).find("\"type\":\"SHUTDOWN\""),
            std::string::npos);
  EXPECT_EQ(connector_state(bridge), ConnectorProcessState::stopped);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(connector_when_engine_ended,
              (std::map<std::uint64_t, ConnectorProcessState>{{1, ConnectorProcessState::stopped},
                                                              {2, ConnectorProcessState::stopped}}));
  }
  {
    std::lock_guard lock(engines.lock);
    EXPECT_TRUE(engines.shutting_down);
    EXPECT_TRUE(engines.children.empty());
    EXPECT_TRUE(engines.retiring.empty());
  }
  EXPECT_TRUE(vl::test::children_of_self().empty()) << "no sidecar outlives the exit";

  // The second exit event finds nothing to do.
  stop_sidecars_on_exit(&bridge, &engines);
  EXPECT_EQ(control.log_of("frame").size(), 1u);
}

TEST_F(SidecarShutdown, AnAbsentRecordSkipsItsHalf) {
  start_engine(1);
  stop_sidecars_on_exit(nullptr, &engines);
  {
    std::lock_guard lock(engines.lock);
    EXPECT_TRUE(engines.children.empty());
  }
  start_connector();
  stop_sidecars_on_exit(&bridge, nullptr);
  EXPECT_EQ(connector_state(bridge), ConnectorProcessState::stopped);
  stop_sidecars_on_exit(nullptr, nullptr);
}

}  // namespace
}  // namespace vl::shell
