// The dispatcher's frame on a bare application: what a started application never shows through
// the page (a missing state record, a webview that is not a webview window), the thread each
// kind of command answers on, and the table's own shape.
#include "dispatcher.hpp"
#include "command_table.hpp"
#include "vl/fw/headless.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"
#include "vl/test/one_window.hpp"
#include "vl/whatsapp/state.hpp"

#include "endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vl::shell {
namespace {

struct Reply {
  bool ok = false;
  std::string json;
  bool on_main = false;
  std::size_t call = 0;  // the index of the call answered
};

// Runs one application with the given invocations (webview labels given per call) and collects
// the replies, in the order they arrive. Once every call has an answer, the main-thread queue is
// drained before the application exits, so an answer given twice is collected twice.
std::vector<Reply> dispatch_all(fw::Builder builder, std::function<void(fw::HeadlessBackend&)> prepare,
                                std::vector<std::pair<std::string, std::string>> calls /* webview, command+body */,
                                std::vector<std::string> bodies) {
  builder.invoke_handler(app_invoke_handler);
  test::HeadlessApp running(std::move(builder));
  std::vector<Reply> replies;
  std::vector<bool> answered(calls.size(), false);
  std::size_t unanswered = calls.size();
  running.run([&](fw::App& a, fw::HeadlessBackend& headless) {
    prepare(headless);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto request = test::page_request(a, calls[i].second, bodies[i], calls[i].first);
      a.handle_page_request(std::move(request), [&, i](bool ok, std::string json) {
        replies.push_back({ok, std::move(json), a.on_main_thread(), i});
        if (!answered[i]) {
          answered[i] = true;
          if (--unanswered == 0) a.post_main([&a] { a.exit(0); });
        }
      });
    }
  });
  return replies;
}

TEST(Dispatcher, AWindowHoldingTwoWebviewsIsNoWebviewWindow) {
  fw::Builder builder;
  builder.emplace<whatsapp::WhatsAppBridgeState>();
  auto replies = dispatch_all(
      std::move(builder),
      [](fw::HeadlessBackend& b) { ASSERT_TRUE(b.add_webview("main", "side", "vlapp://localhost/side.html")); },
      {{"main", "whatsapp_status"}, {"side", "whatsapp_status"}, {"side", "engine_health"}, {"side", "host_arch"}},
      {"{}", "{}", "{}", "{}"});
  ASSERT_EQ(replies.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& r : replies) texts.push_back(r.json);
  std::sort(texts.begin(), texts.end());
  const std::string not_window = R"("current webview is not a WebviewWindow")";
  // Commands without a window parameter do not care.
  EXPECT_EQ(texts, (std::vector<std::string>{not_window, not_window, not_window, R"("x86_64")"}));
}

TEST(Dispatcher, StateLookupFailsWithTheFrameworkText) {
  auto replies = dispatch_all(fw::Builder(), [](fw::HeadlessBackend&) {}, {{"main", "whatsapp_status"}}, {"{}"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(
      replies[0].json,
      R"("state not managed for field `state` on command `whatsapp_status`. You must call `.manage()` before using this command")");
}

TEST(Dispatcher, EveryAnswerIsDeliveredOnTheMainThreadOnce) {
  fw::Builder builder;
  builder.emplace<whatsapp::WhatsAppBridgeState>();
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> bodies;
  for (int i = 0; i < 50; ++i) {
    calls.push_back({"main", i % 2 ? "spatial_project_list" : "host_arch"});
    bodies.push_back(R"({"ownerId":"o"})");
  }
  auto replies = dispatch_all(
      std::move(builder), [](fw::HeadlessBackend&) {}, calls, bodies);
  std::vector<int> answers(calls.size(), 0);
  for (const auto& r : replies) {
    EXPECT_TRUE(r.on_main);
    ++answers[r.call];
  }
  EXPECT_EQ(answers, std::vector<int>(calls.size(), 1));
}

// The repository's and the migration's caller rule is their rows' alone (no body checks it again):
// a label that is not "main" byte for byte gets the LOCKED error, even for the status, and a
// malformed call from such a window still gets its argument text first.
TEST(Dispatcher, SpatialRowsServeTheMainWindowAlone) {
  fw::Builder builder;
  builder.emplace<spatial::SpatialRepositoryState>(
      "/nonexistent/zizav-ivevi.db", "/nonexistent/temporary",
      std::make_shared<spatial::RootKeyFileStore>("/nonexistent/zizav-ivevi.rootkey"));
  const std::vector<std::string> others = {"Main", "main ", "mai", "call-1"};
  std::vector<std::pair<std::string, std::string>> calls = {{"main", "spatial_repository_status"}};
  std::vector<std::string> bodies = {"{}"};
  for (const auto& label : others) {
    calls.push_back({label, "spatial_repository_status"});
    bodies.push_back("{}");
  }
  calls.push_back({"call-1", "spatial_project_list"});
  bodies.push_back(R"({"ownerId":7})");
  auto replies = dispatch_all(
      std::move(builder),
      [&](fw::HeadlessBackend& b) {
        for (const auto& label : others) ASSERT_TRUE(b.open_window(label, "index.html")) << label;
      },
      calls, bodies);
  ASSERT_EQ(replies.size(), calls.size());
  std::vector<Reply> by_call(calls.size());
  for (auto& r : replies) by_call[r.call] = r;
  EXPECT_TRUE(by_call[0].ok);
  EXPECT_EQ(by_call[0].json, R"({"state":"LOCKED"})");
  for (std::size_t i = 1; i <= others.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    EXPECT_FALSE(by_call[i].ok);
    EXPECT_EQ(by_call[i].json, R"({"code":"LOCKED","message":"spatial repository is locked"})");
  }
  EXPECT_FALSE(by_call.back().ok);
  EXPECT_EQ(by_call.back().json, R"("invalid args `ownerId` for command `spatial_project_list`: )"
                                 R"(invalid type: unsigned integer, expected a string")");
}

TEST(CommandTable, FiftyFourNamesTwentySynchronous) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 54u);
  std::size_t sync = 0;
  for (const auto& entry : table) {
    sync += entry.mode == fw::Mode::Sync;
    EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
  }
  EXPECT_EQ(sync, 20u);
  EXPECT_EQ(find_command("whatsapp_status")->mode, fw::Mode::Sync);
  EXPECT_EQ(find_command("google_oauth")->mode, fw::Mode::Async);
  EXPECT_EQ(find_command("whatsapp_send_command")->mode, fw::Mode::MainFirst);
}

TEST(CommandTable, EverySpatialRowIsMainOnlyWithTheLockedRefusal) {
  std::size_t spatial = 0;
  for (const auto& row : command_table()) {
    if (!row.name.starts_with("spatial_")) continue;
    ++spatial;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.rule, fw::CallerRule::MainOnly);
    const fw::Answer refusal = row.refusal.answer();
    EXPECT_FALSE(refusal.ok);
    EXPECT_EQ(refusal.json, R"({"code":"LOCKED","message":"spatial repository is locked"})");
  }
  EXPECT_EQ(spatial, 26u);
}

TEST(EngineBase, FormatsThePort) {
  EXPECT_EQ(engine::format_engine_base(0), "in-process");
  EXPECT_EQ(engine::format_engine_base(1), "https://127.0.0.1:1");
  EXPECT_EQ(engine::format_engine_base(65535), "https://127.0.0.1:65535");
  auto snapshot = engine::engine_endpoint_snapshot();
  EXPECT_EQ(snapshot.port, 0);
}

}  // namespace
}  // namespace vl::shell
