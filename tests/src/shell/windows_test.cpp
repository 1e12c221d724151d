/*
 * Tests the shell's window rules against a headless application: which window labels may use
 * media, how the main webview window is found, and what a handover from a second launch does to
 * the windows. Each test passes its body to with_running_app, which starts a headless app holding
 * one "main" window, runs the body once on the app's main thread and exits. The body changes
 * windows through the headless backend, then checks what main_webview_window and
 * on_second_instance make of them.
 */
#include "windows.hpp"
#include "vl/fw/headless.hpp"
#include "vl/test/one_window.hpp"

#include <gtest/gtest.h>

namespace vl::shell {
namespace {

// Runs `body` on the main thread of a running headless application with a "main" window,
// then exits.
void with_running_app(const test::HeadlessApp::Body& body) { test::HeadlessApp().run_once(body); }

TEST(MediaRule, OnlyTheMainAndCallWindows) {
  // The bare prefix "call-" is accepted as well as "call-" followed by anything, and "main" only
  // as the whole label.
  for (const char* label : {"main", "call-", "call-1", "call-abc-def"}) EXPECT_TRUE(may_use_media(label)) << label;
  // Refused: case changes, anything added to "main", "call" without its dash, the empty label and
  // a leading space.
  for (const char* label : {"Main", "main2", "mainx", "main-2", "call", "Call-1", "settings", "", " call-1"}) {
    EXPECT_FALSE(may_use_media(label)) << label;
  }
}

TEST(MainWindow, FoundWhenEveryWebviewCarriesTheWindowLabel) {
  with_running_app([](fw::App& app, fw::HeadlessBackend& headless) {
    auto found = main_webview_window(app);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window, "main");
    EXPECT_EQ(found->webview, "main");
    // A second webview with another label makes it no longer a webview window.
    ASSERT_TRUE(headless.add_webview("main", "overlay", "vlapp://localhost/x.html"));
    EXPECT_FALSE(main_webview_window(app));
  });
}

TEST(MainWindow, AbsentWhenNoWebviewIsLabelledMain) {
  with_running_app([](fw::App& app, fw::HeadlessBackend& headless) {
    ASSERT_TRUE(headless.open_window("call-1", "index.html"));
    ASSERT_TRUE(headless.close_window("main"));
    EXPECT_FALSE(main_webview_window(app));
    // With no main window there is nothing to bring forward: the call must neither fail nor close
    // the other window.
    on_second_instance(app, {"--open", "/tmp/x.chart"}, "/tmp");  // nothing to bring forward
    EXPECT_TRUE(headless.window("call-1"));
  });
}

TEST(SecondInstance, RestoresShowsAndFocusesTheMainWindowAndIgnoresArguments) {
  with_running_app([](fw::App& app, fw::HeadlessBackend& headless) {
    ASSERT_TRUE(headless.open_window("call-1", "index.html"));
    ASSERT_TRUE(headless.set_focus("call-1"));
    // The main window is put away first, so each of the three checks below can only pass if the
    // handover changed it.
    ASSERT_TRUE(headless.set_window_flags("main", true, false, false));
    on_second_instance(app, {"/home/u/Documents/chart.vlc"}, "/home/u");
    auto main = headless.window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    // The focus moved from call-1 to main, and the document path opened nothing: there are still
    // only two windows.
    EXPECT_FALSE(headless.window("call-1")->focused);
    EXPECT_EQ(headless.window_labels().size(), 2u);  // nothing was opened
  });
}

}  // namespace
}  // namespace vl::shell
