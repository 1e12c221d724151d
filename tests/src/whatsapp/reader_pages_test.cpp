// The event reader with the application's own pages (a headless application): every webview hears
// the connector's events in order, the reader never waits for the main thread, and without the
// window "main" the connector fails.
#include "event_reader.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/headless.hpp"
#include "vl/json/reader.hpp"
#include "vl/os/fd.hpp"
#include "vl/whatsapp/limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reader_support.hpp"

namespace {

using namespace vl::whatsapp;
using namespace vl::whatsapp::test;
using namespace std::chrono_literals;
namespace fw = vl::fw;

// Builds a context with one window, labelled "main", so the test alone decides which webviews
// exist: it opens "call-1" later and closes "main" to make the last event fail.
fw::Context main_window_only() {
  fw::Context context;
  fw::WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  context.windows.push_back(main);
  return context;
}

// A sync progress event with id "sync-1"; it is written three times, and each copy takes the next
// event sequence after HELLO's 1.
const std::string SYNC = event_line(
    "SYNC_PROGRESS",
    R"({"completedThreads":1,"estimatedThreads":null,"completedMessages":2,"estimatedMessages":null,"firstPageReady":false})",
    "sync-1");

TEST(ReaderToPages, EveryWebviewHearsTheEventsAndTheReaderNeverWaitsForTheMainThread) {
  auto backend = std::make_unique<fw::HeadlessBackend>();
  fw::HeadlessBackend* headless = backend.get();
  auto built = fw::Builder().build(main_window_only(), std::move(backend));
  ASSERT_TRUE(built);
  fw::App& app = **built;
  std::map<std::string, std::vector<std::string>> heard;  // main thread only
  headless->on_event([&](const std::string& webview, const fw::HeadlessBackend::Event& event) {
    ASSERT_EQ(event.name, WHATSAPP_EVENT_NAME);
    auto doc = vl::json::read_json(event.payload);
    ASSERT_TRUE(doc);
    heard[webview].push_back(std::string((*doc)["event"]["type"].as_string()) + " " +
                             std::to_string((*doc)["eventSequence"].as_u64()));
  });

  ::signal(SIGPIPE, SIG_IGN);
  WhatsAppBridgeState bridge;
  auto pipe = vl::os::make_pipe();
  ASSERT_TRUE(pipe);
  // Puts the record in `starting` with HELLO awaited, with no process tree and no input; the
  // reader runs under the generation returned here.
  const std::uint64_t generation = register_connector(bridge);
  std::thread reader;
  bool delivered_while_main_was_busy = false;
  bool refused_without_main = false;
  app.run_return([&](fw::App& a, const fw::RunEvent& event) {
    if (event.kind != fw::RunEvent::Kind::Ready) return;
    ASSERT_TRUE(headless->open_window("call-1", "index.html"));
    // The read end moves into the thread, so the reader owns it; the thread uses `a`, `bridge` and
    // `generation` by reference, so it must be joined before they go.
    reader = std::thread([&, fd = std::move(pipe->read)]() mutable {
      run_event_reader(bridge, generation, std::move(fd), app_page_sink(a), now_epoch_millis);
    });
    // One write, three lines: HELLO becomes event sequence 1 and the two SYNCs become 2 and 3, as
    // in `expected` below.
    ASSERT_TRUE(vl::os::write_all(pipe->write.get(), hello_line() + SYNC + SYNC));
    // The main thread is held here until the reader has counted all three as delivered.
    delivered_while_main_was_busy = wait_for_record(
        bridge, [](const BridgeRecord& r) { return r.last_event_sequence() == 3; }, 30s);
    // Runs only after this Ready callback returns, so the wait above happened while the main
    // thread was held inside the callback.
    a.post_main([&] {
      // The main window goes; the next event finds no page to go to.
      ASSERT_TRUE(headless->close_window("main"));
      // The fourth event finds no main window; the reader records a failed outcome, and no page
      // hears this event.
      ASSERT_TRUE(vl::os::write_all(pipe->write.get(), SYNC));
      refused_without_main = wait_for_record(
          bridge, [](const BridgeRecord& r) { return r.reader_outcome().is_failed(); }, 30s);
      a.exit(0);
    });
  });
  // Waits until the reader thread has returned before reading what the pages heard.
  reader.join();
  EXPECT_TRUE(delivered_while_main_was_busy);
  const std::vector<std::string> expected{"HELLO 1", "SYNC_PROGRESS 2", "SYNC_PROGRESS 3"};
  EXPECT_EQ(heard["main"], expected);
  EXPECT_EQ(heard["call-1"], expected) << "every webview, not only the main one";
  EXPECT_TRUE(refused_without_main);
  std::lock_guard lock(bridge.shared().state_mutex);
  // Holds `state_mutex` while reading the record, because the reader thread writes it. The failure
  // shows three ways: an upstream outcome, a failed process state and the error code.
  EXPECT_EQ(bridge.shared().record.reader_outcome(), ReaderOutcome::failed(WhatsAppErrorCode::upstream));
  EXPECT_EQ(bridge.shared().record.process_state(), ConnectorProcessState::failed);
  EXPECT_EQ(bridge.shared().record.last_error_code(), "VL-WA-LOCAL-UPSTREAM");
}

}  // namespace
