// Fetch request ids through vl-harness, one call after another: an id belongs to the webview that
// made it, lives until it is cancelled, and goes with its window. Nothing here reaches the network.
#include "vl/json/reader.hpp"
#include "vl/test/harness_client.hpp"

#include <gtest/gtest.h>

namespace vl::test {
namespace {

const std::string UNKNOWN = "unknown fetch request id";

std::string error_of(const json::Document& answer) {
  if (answer["ok"].as_bool()) return "(answered ok)";
  return std::string(answer["error"].as_string());
}

class FetchIds : public ::testing::Test {
protected:
  void SetUp() override {
    m_harness = std::make_unique<HarnessClient>(HarnessClient::Options{.program = VL_HARNESS_PATH});
    ASSERT_TRUE(m_harness->wait_ready());
  }

  // A kept request from `webview`; its id.
  std::uint64_t fetch(const std::string& webview) {
    auto answer = m_harness->invoke_raw_from(
        "plugin:http|fetch", R"({"request":{"method":"GET","url":"https://api.kestrava.example/api/v1/x"}})", webview);
    EXPECT_TRUE(answer["ok"].as_bool()) << error_of(answer);
    return json::get_u64(answer["value"]["rid"]).value_or(0);
  }
  json::Document call(const std::string& command, std::uint64_t rid, const std::string& webview) {
    return m_harness->invoke_raw_from("plugin:http|" + command, R"({"rid":)" + std::to_string(rid) + "}", webview);
  }
  void open_call_window() {
    m_harness->send_raw(R"({"op":"window-open","label":"call-1","url":"index.html","id":900})");
    auto opened = m_harness->answer(900);
    ASSERT_TRUE(opened["ok"].as_bool());
  }

  std::unique_ptr<HarnessClient> m_harness;
};

TEST_F(FetchIds, AnIdBelongsToItsWebviewUntilCancelled) {
  open_call_window();
  const std::uint64_t rid = fetch("main");
  ASSERT_NE(rid, 0u);
  // Another webview cannot send, read or cancel it, and trying leaves it to its own.
  for (const char* command : {"fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(call(command, rid, "call-1")), UNKNOWN);
  }
  EXPECT_EQ(error_of(call("fetch_read_body", rid, "main")), "fetch request failed: the request was not sent");
  auto cancelled = call("fetch_cancel", rid, "main");
  ASSERT_TRUE(cancelled["ok"].as_bool()) << error_of(cancelled);
  EXPECT_TRUE(cancelled["value"].is_null());
  // Freed: every command now answers that the id is unknown.
  for (const char* command : {"fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(call(command, rid, "main")), UNKNOWN);
  }
  // The body's cancel frees a request just as well.
  const std::uint64_t second = fetch("call-1");
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, rid);
  EXPECT_TRUE(call("fetch_cancel_body", second, "call-1")["value"].is_null());
  EXPECT_EQ(error_of(call("fetch_cancel", second, "call-1")), UNKNOWN);
}

TEST_F(FetchIds, RequestsGoWithTheirWindow) {
  open_call_window();
  const std::uint64_t rid = fetch("call-1");
  ASSERT_NE(rid, 0u);
  auto closed = m_harness->invoke_raw_from("plugin:window|close", "{}", "call-1");
  ASSERT_TRUE(closed["ok"].as_bool()) << error_of(closed);
  // A new window of the same label does not inherit the old page's requests.
  open_call_window();
  EXPECT_EQ(error_of(call("fetch_cancel", rid, "call-1")), UNKNOWN);
  // The main window's requests stay with it.
  const std::uint64_t kept = fetch("main");
  EXPECT_TRUE(call("fetch_cancel", kept, "main")["value"].is_null());
}

}  // namespace
}  // namespace vl::test
