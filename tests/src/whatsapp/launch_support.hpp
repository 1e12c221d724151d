#pragma once
// Test support for the cases that start the stand-in connector as the application does: a bundle
// of its own, its control folder exported, a bridge, and at the end the bridge's own forced kill
// and the proof that every connector was reaped.
#include "connector_launch.hpp"
#include "connector_lifecycle.hpp"
#include "vl/whatsapp/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "reader_support.hpp"
#include "standin.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

namespace vl::whatsapp::test {

class StandinLaunchTest : public ::testing::Test {
protected:
  explicit StandinLaunchTest(std::string_view scratch_name) : scratch(scratch_name) {}

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    control.export_to_environment();
  }
  void TearDown() override {
    // Whatever a case left running goes with the bridge's own forced kill.
    (void)kill_connector(bridge, read_record(bridge, &BridgeRecord::bridge_generation));
    EXPECT_TRUE(wait_no_children()) << "every connector the launch started was reaped";
  }

  static bool wait_no_children() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!vl::test::children_of_self().empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // What a start needs: the bundle, the data folder, the program and the recording pages.
  LaunchSetting setting() {
    LaunchSetting s;
    s.resource_dir = bundle.root;
    s.app_data_dir = data;
    s.program = bundle.program;
    s.sink = sink;
    return s;
  }

  vl::test::TempDir scratch;
  standin::Control control{scratch.path() / "control"};
  standin::Bundle bundle = standin::install_bundle(scratch.path() / "bundle");
  std::filesystem::path data = scratch.path() / "data" / "app.kestrava.test";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  WhatsAppBridgeState bridge;
};

}  // namespace vl::whatsapp::test
