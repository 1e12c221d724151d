// google_oauth through the page bridge on the real port 8788, with a stand-in browser as the
// desktop's opener: the page's apiBase forms, the code answered, and an exit while a sign-in waits.
#include "harness_driver.hpp"

#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {
namespace {

namespace fs = std::filesystem;

const std::string API_BASE = std::string("https://") + VL_TEST_API_HOST;

bool port_free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8788);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

class SignInBridge : public ::testing::Test {
protected:
  SignInBridge() {
    fs::create_directories(home() / "bin");
    fs::create_symlink(VL_TEST_BROWSER_PATH, home() / "bin" / "xdg-open");
  }

  fs::path home() const { return m_dir.path() / "home"; }
  fs::path log_path() const { return m_dir.path() / "browser.log"; }

  std::unique_ptr<HarnessClient> start(const std::vector<std::string>& plan) {
    std::string text;
    for (const auto& line : plan) text += line + "\n";
    write_file(m_dir.path() / "plan", text);
    const char* path = std::getenv("PATH");
    return std::make_unique<HarnessClient>(
        HarnessClient::Options{.program = VL_HARNESS_PATH,
                               .root = m_dir.path(),
                               .env = {{"HOME", home().string()},
                                       {"XDG_DATA_HOME", (home() / "data").string()},
                                       {"XDG_CONFIG_HOME", (home() / "config").string()},
                                       {"PATH", (home() / "bin").string() + ":" + (path != nullptr ? path : "")},
                                       {"VL_TEST_BROWSER_PLAN", (m_dir.path() / "plan").string()},
                                       {"VL_TEST_BROWSER_LOG", log_path().string()}},
                               .capture_stderr = false});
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

private:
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
  // The browser was asked exactly for the two accepted forms, each time at the compiled-in backend.
  const auto asked = urls();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& url : asked) EXPECT_TRUE(url.starts_with(API_BASE + "/api/v1/auth/google?returnTo=")) << url;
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

}  // namespace
}  // namespace vl::test
