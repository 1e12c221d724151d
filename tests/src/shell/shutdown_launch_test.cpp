// The exit against a connector launch in flight, with the stand-in connector launched from a real
// bundle: an exit that comes before the spawn leaves nothing spawned, one that comes after it has
// the child terminated and never registered; either way the start answers offline and the exit's
// wait ends with the launch.
#include "shutdown.hpp"

#include "connector_launch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "standin.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

namespace vl::shell {
namespace {

namespace fs = std::filesystem;
namespace standin = whatsapp::standin;
using namespace std::chrono_literals;
using whatsapp::ConnectorProcessState;
using whatsapp::LaunchStep;
using whatsapp::WhatsAppBridgeState;
using whatsapp::WhatsAppErrorCode;

// Drops every event: these cases never get as far as a page.
struct NoPages final : whatsapp::PageSink {
  bool main_window_exists() override { return true; }
  std::expected<void, std::string> emit(std::string) override { return {}; }
};

bool wait_no_children() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!vl::test::children_of_self().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ShutdownLaunch, AnExitCancelsAStartBeforeAndAfterItsSpawn) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const LaunchStep exit_at : {LaunchStep::checked, LaunchStep::spawned}) {
    SCOPED_TRACE(exit_at == LaunchStep::checked ? "the exit comes before the spawn" : "the exit comes after it");
    vl::test::TempDir scratch("vl-exit-launch");
    standin::Control control(scratch.path() / "control");
    control.export_to_environment();
    const standin::Bundle bundle = standin::install_bundle(scratch.path() / "bundle");
    WhatsAppBridgeState bridge;

    whatsapp::LaunchSetting setting;
    setting.resource_dir = bundle.root;
    setting.app_data_dir = scratch.path() / "data";
    setting.program = bundle.program;
    setting.sink = std::make_shared<NoPages>();
    std::thread exit_thread;
    std::atomic<bool> exit_done{false};
    setting.on_step = [&](LaunchStep at) {
      if (at != exit_at) return;
      exit_thread = std::thread([&] {
        stop_sidecars_on_exit(&bridge, nullptr);
        exit_done = true;
      });
      // The launch goes on once the exit has given it up.
      std::unique_lock lock(bridge.shared().state_mutex);
      bridge.shared().state_cv.wait(lock, [&] { return bridge.shared().record.stop_requested(); });
      EXPECT_FALSE(exit_done) << "the exit waits for the launch in flight";
    };

    auto started = whatsapp::ensure_connector_started(bridge, setting);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), WhatsAppErrorCode::offline);
    ASSERT_TRUE(exit_thread.joinable());
    exit_thread.join();
    EXPECT_TRUE(exit_done);
    {
      std::lock_guard lock(bridge.shared().state_mutex);
      const auto& record = bridge.shared().record;
      EXPECT_FALSE(record.holds_tree()) << "never registered";
      EXPECT_FALSE(record.connector_stdin());
      EXPECT_FALSE(record.launch_in_progress());
      EXPECT_EQ(record.process_state(), ConnectorProcessState::failed);
    }
    EXPECT_TRUE(wait_no_children()) << "the spawned child was terminated";
    if (exit_at == LaunchStep::checked) {
      EXPECT_TRUE(control.log_of("start").empty()) << "nothing was spawned";
    }
  }
}

}  // namespace
}  // namespace vl::shell
