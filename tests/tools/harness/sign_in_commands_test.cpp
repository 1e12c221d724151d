// google_oauth through the page bridge, with a stand-in browser as the desktop's opener: the
// page's apiBase forms, the code answered, and an exit while a sign-in waits. The harness listens
// on a port of the test's own (--sign-in-port) while the product's fixed port is kept busy, as
// another run of these tests or a real sign-in would keep it; without the option, the product's
// port and its error text.
#include "harness_driver.hpp"

#include "vl/test/harness_client.hpp"
#include "vl/test/loopback_port.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {
namespace {

namespace fs = std::filesystem;

const std::string API_BASE = std::string("https://") + VL_TEST_API_HOST;
constexpr std::uint16_t FIXED_PORT = 8788;

class SignInBridge : public ::testing::Test {
protected:
  SignInBridge() {
    fs::create_directories(home() / "bin");
    fs::create_symlink(VL_TEST_BROWSER_PATH, home() / "bin" / "xdg-open");
  }
  void SetUp() override { ASSERT_TRUE(m_fixed.busy()) << "the product's port must stay busy while the cases run"; }

  fs::path home() const { return m_dir.path() / "home"; }
  fs::path log_path() const { return m_dir.path() / "browser.log"; }
  // Whether the case's port can be bound now (as the next sign-in would bind it).
  bool port_free() const { return loopback_port_free(m_port); }

  // The harness with the sign-in on the case's own port; `args` replaces that option.
  std::unique_ptr<HarnessClient> start(const std::vector<std::string>& plan,
                                       std::optional<std::vector<std::string>> args = std::nullopt) {
    std::string text;
    for (const auto& line : plan) text += line + "\n";
    write_file(m_dir.path() / "plan", text);
    const char* path = std::getenv("PATH");
    return std::make_unique<HarnessClient>(HarnessClient::Options{
        .program = VL_HARNESS_PATH,
        .root = m_dir.path(),
        .env = {{"HOME", home().string()},
                {"XDG_DATA_HOME", (home() / "data").string()},
                {"XDG_CONFIG_HOME", (home() / "config").string()},
                {"PATH", (home() / "bin").string() + ":" + (path != nullptr ? path : "")},
                {"VL_TEST_BROWSER_PLAN", (m_dir.path() / "plan").string()},
                {"VL_TEST_BROWSER_LOG", log_path().string()}},
        .args = args.value_or(std::vector<std::string>{"--sign-in-port", std::to_string(m_port)}),
        .capture_stderr = args.has_value()});
  }

  std::vector<std::string> urls() const {
    std::vector<std::string> found;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("url ")) found.push_back(line.substr(4));
    }
    return found;
  }

  const std::uint16_t m_port = free_loopback_port();

private:
  BusyLoopbackPort m_fixed{FIXED_PORT};
  TempDir m_dir;
};

TEST_F(SignInBridge, TheBackendFormsAndTheCodeAnswered) {
  auto harness = start({"send GET /favicon.ico HTTP/1.1\\r\\n\\r\\n",
                        "send GET /cb/{state}?code=4%2F0Ab+x HTTP/1.1\\r\\nHost: 127.0.0.1:8788\\r\\n\\r\\n"});
  ASSERT_TRUE(harness->wait_ready());
  struct Case {
    std::string args;
    std::string answer;  // the exact answer line's tail
  };
  const std::string refused = R"("ok":false,"error":"OAuth backend origin is not allowed")";
  const std::vector<Case> cases = {
      {"{\"apiBase\":" + quoted(API_BASE + "//") + "}", refused},
      {"{\"apiBase\":" + quoted(API_BASE + "/api") + "}", refused},
      {"{\"apiBase\":" + quoted("http://" + std::string(VL_TEST_API_HOST)) + "}", refused},
      {"{\"apiBase\":" + quoted(API_BASE + "/") + "}", R"("ok":true,"value":"4/0Ab x")"},
      {"{\"apiBase\":" + quoted(API_BASE) + "}", R"("ok":true,"value":"4/0Ab x")"},
      {"{}",
       R"("ok":false,"error":"invalid args `apiBase` for command `google_oauth`: command google_oauth missing required key apiBase")"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    harness->send_raw(invoke_line({++id, "google_oauth", c.args}));
    std::optional<std::string> line;
    while ((line = harness->next_line()) && !line->starts_with("{\"id\":" + std::to_string(id) + ",")) {
    }
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "{\"id\":" + std::to_string(id) + "," + c.answer + "}");
  }
  // The browser was asked exactly for the two accepted forms, each time at the compiled-in backend
  // and back to the port the sign-in listened on.
  const auto asked = urls();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& url : asked) {
    EXPECT_TRUE(url.starts_with(API_BASE + "/api/v1/auth/google?returnTo=http%3A%2F%2F127.0.0.1%3A" +
                                std::to_string(m_port) + "%2Fcb%2F"))
        << url;
  }
  EXPECT_NE(asked[0], asked[1]) << "every sign-in has a state of its own";
  EXPECT_EQ(WEXITSTATUS(harness->wait_exit()), 0);
  EXPECT_TRUE(port_free());
}

TEST_F(SignInBridge, AWaitingSignInNeverHoldsUpTheExit) {
  auto harness = start({});  // a browser that never comes back
  ASSERT_TRUE(harness->wait_ready());
  const auto started = std::chrono::steady_clock::now();
  harness->send_raw(invoke_line({1, "google_oauth", "{\"apiBase\":" + quoted(API_BASE) + "}"}));
  const auto until = started + std::chrono::seconds(20);
  while (urls().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(urls().size(), 1u);
  EXPECT_FALSE(port_free()) << "the sign-in listens";
  harness->send_raw(R"({"op":"exit","code":0})");
  const int status = harness->wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Well inside the two minutes the sign-in would otherwise have waited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(port_free());
}

TEST_F(SignInBridge, WithoutThePortOptionTheSignInListensOnTheFixedPort) {
  // The product's port is busy (the fixture), so the product's own answer comes back, byte for
  // byte, and no browser is asked. A port option names the port in the same text.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const BusyLoopbackPort own(m_port);
  ASSERT_TRUE(own.busy());
  const std::vector<Case> cases = {
      {{}, "could not bind 8788: Address already in use"},
      {{"--sign-in-port", std::to_string(m_port)},
       "could not bind " + std::to_string(m_port) + ": Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto harness = start({"send GET /cb/{state}?code=never HTTP/1.1\\r\\n\\r\\n"}, c.args);
    ASSERT_TRUE(harness->wait_ready());
    harness->send_raw(invoke_line({1, "google_oauth", "{\"apiBase\":" + quoted(API_BASE) + "}"}));
    std::optional<std::string> line;
    while ((line = harness->next_line()) && !line->starts_with("{\"id\":1,")) {
    }
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "{\"id\":1,\"ok\":false,\"error\":" + quoted(c.error) + "}");
    EXPECT_EQ(WEXITSTATUS(harness->wait_exit()), 0);
    EXPECT_TRUE(urls().empty());
  }
}

TEST_F(SignInBridge, ThePortOptionTakesAPortOrEndsTheHarness) {
  const std::vector<std::vector<std::string>> refused = {
      {"--sign-in-port"},          {"--sign-in-port", ""},    {"--sign-in-port", "0"},
      {"--sign-in-port", "65536"}, {"--sign-in-port", "-1"},  {"--sign-in-port", "+80"},
      {"--sign-in-port", "80x"},   {"--sign-in-port", " 80"}, {"--sign-in-port", "99999999999999999999"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.size() > 1 ? "'" + args[1] + "'" : "no value");
    auto harness = start({}, args);
    const int status = harness->wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(harness->stderr_text(),
              "vl-harness: a port from 1 to 65535 must follow: --sign-in-port\n"
              "usage: vl-harness [--resource-dir DIR] [--sidecar-dir DIR] [--sign-in-port PORT]\n");
  }
}

}  // namespace
}  // namespace vl::test
