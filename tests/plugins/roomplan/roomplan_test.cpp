/*
 * Tests the room-scan error type's display and debug texts, then runs the room-scan plugin in a
 * headless application whose main window is granted the plugin's default permission set.
 * Granted::run sends each call as a page request, or the last one through dispatch, records each
 * reply by call index, and exits the application once every call has answered. A final test checks
 * that plugin setup leaves an already-registered state in place.
 */
#include "vl/roomplan/roomplan.hpp"
#include "capabilities.hpp"
#include "vl/fw/headless.hpp"
#include "vl/test/one_window.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vl::roomplan {
namespace {

// display() gives the bare message, or a fixed sentence for Unsupported. debug(true) gives a
// multi-line form with four-space indents and trailing commas. A JSON error has no source.
TEST(RoomPlanError, DisplayAndDebugForms) {
  EXPECT_EQ(RoomPlanError(RoomPlanError::Unsupported{}).display(),
            "room scan is not supported on this platform/device");
  EXPECT_EQ(RoomPlanError(RoomPlanError::Native{"scanner said no"}).display(), "scanner said no");
  EXPECT_EQ(RoomPlanError(JsonError{"bad json"}).display(), "bad json");
  EXPECT_EQ(RoomPlanError(FrameworkError{"no window"}).display(), "no window");
  EXPECT_EQ(RoomPlanError(RoomPlanError::Unsupported{}).debug(), "Unsupported");
  EXPECT_EQ(RoomPlanError(RoomPlanError::Unsupported{}).debug(true), "Unsupported");
  EXPECT_EQ(RoomPlanError(RoomPlanError::Native{"a\"b"}).debug(), R"(Native("a\"b"))");
  EXPECT_EQ(RoomPlanError(RoomPlanError::Native{"x"}).debug(true), "Native(\n    \"x\",\n)");
  EXPECT_EQ(RoomPlanError(JsonError{"m"}).debug(), R"(Json(JsonError { message: "m" }))");
  EXPECT_EQ(RoomPlanError(FrameworkError{"m"}).debug(true),
            "Framework(\n    FrameworkError {\n        message: \"m\",\n    },\n)");
  EXPECT_EQ(RoomPlanError(JsonError{"m"}).source(), nullptr);
}

// An application whose main window is granted the plugin's default set, unlike the shipped one.
struct Granted {
  // Keyed by call index; each entry holds whether the call succeeded and the reply's JSON text.
  std::map<std::uint64_t, std::pair<bool, std::string>> replies;

  // A failing ASSERT in this void function returns from run at once, leaving `replies` as it
  // stood.
  void run(std::vector<std::pair<std::string, std::string>> calls, bool via_dispatch_for_last = false) {
    // Capability "scan" applies to window "main" and grants the roomplan default set; it is
    // resolved against the shell's permission manifests.
    fw::Capability cap{"scan", {"main"}, {}, true, {{"roomplan:default", std::nullopt}}};
    auto table = fw::resolve_capabilities(shell::permission_manifests(), {cap});
    ASSERT_TRUE(table) << table.error();
    fw::Context context = test::one_window_context();
    context.permissions = std::make_shared<const fw::PermissionTable>(std::move(*table));
    fw::Builder builder;
    builder.plugin(make_roomplan_plugin());
    test::HeadlessApp running(std::move(builder), std::move(context));
    fw::App& app = running.app();
    ASSERT_NE(app.try_state<RoomPlan>(), nullptr);
    EXPECT_EQ(app.state<RoomPlan>().app, &app);
    std::size_t expected = calls.size();
    running.run([&](fw::App& a, fw::HeadlessBackend&) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        // `i` is captured by value so each reply lands under its own call's index. The application
        // exits only when the map holds one entry per call.
        auto deliver = [&, i](bool ok, std::string json) {
          replies[i] = {ok, std::move(json)};
          if (replies.size() == expected) a.exit(0);
        };
        // The last call can bypass the page request and go through dispatch, with an Invocation
        // built by hand for window and webview "main" and a resolver wrapping the same `deliver`.
        if (via_dispatch_for_last && i + 1 == calls.size()) {
          fw::Invocation inv;
          inv.command = calls[i].first;
          inv.body = calls[i].second;
          inv.window_label = inv.webview_label = "main";
          inv.resolver = std::make_shared<fw::Resolver>(a, deliver);
          a.dispatch(inv);
          continue;
        }
        a.handle_page_request(test::page_request(a, calls[i].first, calls[i].second), deliver);
      }
    });
  }
};

TEST(RoomPlanPlugin, AnswersUnavailableWhereGranted) {
  Granted g;
  g.run(
      {
          {"plugin:roomplan|is_room_scan_available", "{}"},
          {"plugin:roomplan|start_room_scan", R"({"propertyType":"house"})"},
          {"plugin:roomplan|start_room_scan", R"({"propertyType":""})"},
          {"plugin:roomplan|start_room_scan", "{}"},
          {"plugin:roomplan|start_room_scan", R"({"propertyType":5})"},
          {"plugin:roomplan|scan_everything", "{}"},
      },
      true);
  // The last of the six calls goes through dispatch. An empty property type is answered like
  // "house", while missing keys, wrong types and unknown commands come back as failed replies
  // holding a JSON string.
  ASSERT_EQ(g.replies.size(), 6u);
  EXPECT_EQ(g.replies[0], std::make_pair(true, std::string(R"({"available":false,"platform":"desktop"})")));
  const std::string unsupported =
      R"({"status":"unsupported","message":"Room scanning is only available on a LiDAR-equipped iPhone/iPad. Draw or import your plan instead."})";
  EXPECT_EQ(g.replies[1], std::make_pair(true, unsupported));
  EXPECT_EQ(g.replies[2], std::make_pair(true, unsupported));
  EXPECT_EQ(
      g.replies[3],
      std::make_pair(
          false,
          std::string(
              R"("invalid args `propertyType` for command `start_room_scan`: command start_room_scan missing required key propertyType")")));
  EXPECT_EQ(
      g.replies[4],
      std::make_pair(
          false,
          std::string(
              R"("invalid args `propertyType` for command `start_room_scan`: invalid type: unsigned integer, expected a string")")));
  EXPECT_EQ(g.replies[5], std::make_pair(false, std::string(R"("Command plugin:roomplan|scan_everything not found")")));
}

// The application is built without the plugin, and its RoomPlan state is registered first with a
// null app. setup still succeeds but keeps that state, so `app` stays null.
TEST(RoomPlanPlugin, SetupKeepsTheFirstRegisteredState) {
  auto built = fw::Builder().build(fw::Context{}, std::make_unique<fw::HeadlessBackend>());
  ASSERT_TRUE(built);
  fw::App& app = **built;
  ASSERT_TRUE(app.manage(RoomPlan{nullptr}));
  auto plugin = make_roomplan_plugin();
  EXPECT_EQ(plugin->name(), "roomplan");
  EXPECT_TRUE(plugin->setup(app));
  EXPECT_EQ(app.state<RoomPlan>().app, nullptr);
}

}  // namespace
}  // namespace vl::roomplan
