// The sign-in on a loopback port of the test's own, with a stand-in browser started through the
// desktop's opener (first on PATH) that calls the listener back; and the pieces of a callback on
// their own. The product's fixed port is kept busy throughout, as another run of these tests or a
// real sign-in would keep it: a case that needed it would fail.
#include "sign_in.hpp"
#include "limits.hpp"

#include "vl/test/loopback_port.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vl::host {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

constexpr std::string_view BASE = "https://api.test.example:8443";
const std::string STATE = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJK012345";

TEST(SignInPieces, ApiBaseForms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(BASE), true},
      {std::string(BASE) + "/", true},
      {std::string(BASE) + "//", false},
      {std::string(BASE) + "/api", false},
      {"https://api.test.example", false},
      {"http://api.test.example:8443", false},
      {"HTTPS://api.test.example:8443", false},
      {"", false},
  };
  for (const auto& [api_base, allowed] : cases) EXPECT_EQ(is_allowed_api_base(api_base, BASE), allowed) << api_base;
}

TEST(SignInPieces, RequestTargets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /cb/x?code=1 HTTP/1.1\r\nHost: a\r\n", "/cb/x?code=1"},
      {"GET  \t /a   HTTP/1.1", "/a"},
      {"GET", ""},
      {"", ""},
      {"GET\n/cb/x HTTP/1.1", ""},             // the target must be on the first line
      {"GET\u00a0/nbsp HTTP/1.1\n", "/nbsp"},  // Unicode white space separates words too
      {"GET /a\u2003b HTTP/1.1\n", "/a"},
  };
  for (const auto& [text, target] : cases) EXPECT_EQ(request_target(text), target) << text;
}

TEST(SignInPieces, CallbackCodes) {
  const std::string cb = "/cb/" + STATE;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {cb + "?code=abc", "abc"},
      {cb + "?state=x&code=abc&code=def", "abc"},
      {cb + "?code", std::nullopt},
      {cb + "?codes=1&xcode=2&code=3", "3"},
      {cb + "?flag&code=a=b", "a=b"},
      {cb + "?code=", std::nullopt},
      {cb + "?code=&code=second", std::nullopt},  // the first "code" piece decides
      {cb + "?scope=email", std::nullopt},
      {cb, std::nullopt},
      {cb + "/?code=abc", std::nullopt},
      {"/cb/?code=abc", std::nullopt},
      {"/cb/" + STATE.substr(1) + "?code=abc", std::nullopt},
      {"/cb/" + STATE + "x?code=abc", std::nullopt},
      {"/CB/" + STATE + "?code=abc", std::nullopt},
      {"/favicon.ico", std::nullopt},
      {cb + "?code=a%2Fb+c", "a/b c"},
      {cb + "?code=50%", "50%"},
      {cb + "?code=%zz1", "%zz1"},
      {cb + "?code=%4", "%4"},
      {cb + "?code=%4a%4A", "JJ"},
      {cb + "?code=%ff%41",
       "\xEF\xBF\xBD"
       "A"},
      {cb + "?code=%e2%82", "\xEF\xBF\xBD"},
      {cb + "?code=%00", std::string(1, '\0')},
      {cb + "?code=%2", "%2"},
  };
  for (const auto& [target, code] : cases) EXPECT_EQ(callback_code(target, STATE), code) << target;
}

TEST(SignInPieces, TheReplyAndTheAddress) {
  const std::string page(CALLBACK_PAGE);
  EXPECT_EQ(callback_reply(), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_NE(page.find("<title>Veloran</title>"), std::string::npos);
  EXPECT_NE(page.find("<h2>You can close this tab and return to Veloran.</h2>"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  // The product's sign-in returns to 8788, the one port the backend sends the browser back to.
  EXPECT_EQ(sign_in_url(BASE, LoopbackOptions{}.port, STATE),
            std::string(BASE) + "/api/v1/auth/google?returnTo=http%3A%2F%2F127.0.0.1%3A8788%2Fcb%2F" + STATE +
                "&role=astrologer");
  // Another port, of every width, is named the same way.
  for (const std::uint16_t port : std::initializer_list<std::uint16_t>{1, 80, 50123, 65535}) {
    EXPECT_EQ(sign_in_url(BASE, port, STATE), std::string(BASE) +
                                                  "/api/v1/auth/google?returnTo=http%3A%2F%2F127.0.0.1%3A" +
                                                  std::to_string(port) + "%2Fcb%2F" + STATE + "&role=astrologer");
  }
}

// ---------------------------------------------------------------------------------------------
// The whole sign-in on a port of the test's own, 8788 kept busy.

class SignIn : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_fixed.busy()) << "the product's port must stay busy while the cases run";
    const char* path = std::getenv("PATH");
    m_path = path != nullptr ? path : "";
    fs::create_directories(bin());
    fs::create_symlink(VL_TEST_BROWSER_PATH, bin() / "xdg-open");
    ::setenv("PATH", (bin().string() + ":" + m_path).c_str(), 1);
    ::setenv("VL_TEST_BROWSER_PLAN", (m_dir.path() / "plan").c_str(), 1);
    ::setenv("VL_TEST_BROWSER_LOG", log_path().c_str(), 1);
    ::unsetenv("VL_TEST_BROWSER_LINGER_MS");
  }
  void TearDown() override { ::setenv("PATH", m_path.c_str(), 1); }

  // A sign-in on the case's own port.
  LoopbackOptions options() const {
    LoopbackOptions options;
    options.port = m_port;
    return options;
  }
  // Whether the case's port can be bound now (as the next sign-in would bind it).
  bool port_free() const { return test::loopback_port_free(m_port); }
  std::string bind_failed() const { return "could not bind " + std::to_string(m_port) + ": Address already in use"; }

  fs::path bin() const { return m_dir.path() / "bin"; }
  fs::path log_path() const { return m_dir.path() / "browser.log"; }
  void plan(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(m_dir.path() / "plan", text);
  }
  std::vector<std::string> log(const std::string& kind) const {
    std::vector<std::string> found;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(kind + " ")) found.push_back(line.substr(kind.size() + 1));
    }
    return found;
  }
  // Waits for the browser to finish its plan.
  bool browser_done(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(log_path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("\ndone\n") != std::string::npos || text.find("lingering\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  test::BusyLoopbackPort m_fixed{SIGN_IN_PORT};
  const std::uint16_t m_port = test::free_loopback_port();
  TempDir m_dir;
  std::string m_path;
};

std::string escaped_reply() {
  std::string out;
  for (char c : callback_reply()) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const std::string GET_END = " HTTP/1.1\\r\\nHost: 127.0.0.1:8788\\r\\nAccept: */*\\r\\n\\r\\n";

TEST_F(SignIn, CallbacksThatAreIgnoredAndTheOneThatCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // plan lines; the last one carries the code
    std::string code;
  };
  const std::string valid = "send GET /cb/{state}?code=the-code" + GET_END;
  const std::vector<Case> cases = {
      {"direct", {valid}, "the-code"},
      {"favicon first", {"send GET /favicon.ico" + GET_END, valid}, "the-code"},
      {"another state", {"send GET /cb/{other}?code=stolen" + GET_END, valid}, "the-code"},
      {"a trailing slash", {"send GET /cb/{state}/?code=slash" + GET_END, valid}, "the-code"},
      {"no code", {"send GET /cb/{state}?state=x" + GET_END, valid}, "the-code"},
      {"an empty code", {"send GET /cb/{state}?code=&code=late" + GET_END, valid}, "the-code"},
      {"an empty request", {"send ", valid}, "the-code"},
      {"not a request at all", {"send \\x00\\xff\\xfe garbage", valid}, "the-code"},
      {"plus and percent", {"send GET /cb/{state}?code=a%2Fb+c%zz1%ff+50%" + GET_END}, "a/b c%zz1\xEF\xBF\xBD 50%"},
      {"the first code piece", {"send GET /cb/{state}?state=x&code=abc&code=def" + GET_END}, "abc"},
      {"a request line in two writes", {"split GET /cb/{state}?co\tde=split" + GET_END}, "split"},
      {"no line feed at all", {"send GET /cb/{state}?code=bare HTTP/1.1"}, "bare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    plan(c.requests);
    LoopbackOptions options = this->options();
    options.deadline = std::chrono::seconds(30);
    const auto result = run_oauth_loopback(BASE, options);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.code);
    ASSERT_TRUE(browser_done());
    const auto urls = log("url");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_TRUE(std::regex_match(urls[0], std::regex("https://api\\.test\\.example:8443/api/v1/auth/google\\?returnTo="
                                                     "http%3A%2F%2F127\\.0\\.0\\.1%3A" +
                                                     std::to_string(m_port) +
                                                     "%2Fcb%2F[A-Za-z0-9_-]{43}"
                                                     "&role=astrologer")))
        << urls[0];
    // Every request got the whole page, the ignored ones too.
    const auto replies = log("reply");
    EXPECT_EQ(replies.size(), c.requests.size());
    for (const auto& reply : replies) EXPECT_EQ(reply, escaped_reply());
    EXPECT_TRUE(port_free());
  }
}

TEST_F(SignIn, SilentConnectionsAheadOfTheCallbackHoldNothingUp) {
  // Browsers open speculative connections that stay silent, and any local program can open them
  // on purpose. Each connection has its own 5 s read budget; a listener that served them one at a
  // time would make the callback wait at least 5 s per silent one ahead of it. Served side by side,
  // the callback is answered as soon as it arrives: 1 s leaves a loaded 2-core machine under
  // AddressSanitizer a wide margin and is still far below a single read budget. 70 is more than
  // the listener keeps: the oldest silent ones make room.
  for (const int silent : {0, 1, 8, 30, 70}) {
    SCOPED_TRACE(std::to_string(silent) + " silent connections");
    fs::remove(log_path());
    plan({"idle " + std::to_string(silent), "send GET /cb/{state}?code=after-silence" + GET_END});
    LoopbackOptions options = this->options();
    options.deadline = std::chrono::seconds(60);
    const auto result = run_oauth_loopback(BASE, options);
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "after-silence");
    ASSERT_TRUE(browser_done());
    ASSERT_EQ(log("idle"), std::vector<std::string>{std::to_string(silent)});
    const auto sent = log("sent-at");
    ASSERT_EQ(sent.size(), 1u);
    const std::chrono::steady_clock::time_point sent_at{std::chrono::nanoseconds(std::stoll(sent[0]))};
    EXPECT_LT(answered - sent_at, std::chrono::seconds(1));
    const auto replies = log("reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], escaped_reply());
    EXPECT_TRUE(port_free());
  }
}

TEST_F(SignIn, FailuresReleaseThePort) {
  // The port taken by someone else: nothing is opened. The product's own port (kept busy by the
  // fixture) is reported as 8788, a port of the caller's by its number.
  {
    plan({"send GET /cb/{state}?code=x" + GET_END});
    const auto fixed = run_oauth_loopback(BASE);
    ASSERT_FALSE(fixed.has_value());
    EXPECT_EQ(fixed.error(), "could not bind 8788: Address already in use");
    const test::BusyLoopbackPort taken(m_port);
    ASSERT_TRUE(taken.busy());
    const auto own = run_oauth_loopback(BASE, options());
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error(), bind_failed());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(log("url").empty()) << "no browser is asked while the port is busy";
  }
  // No opener anywhere on PATH.
  {
    ::setenv("PATH", (m_dir.path() / "empty").c_str(), 1);
    const auto result = run_oauth_loopback(BASE, options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "could not open the system browser");
    EXPECT_TRUE(port_free());
    ::setenv("PATH", (bin().string() + ":" + m_path).c_str(), 1);
  }
  // A browser that never comes back, with a short deadline.
  {
    plan({"send GET /favicon.ico" + GET_END});
    LoopbackOptions options = this->options();
    options.deadline = std::chrono::milliseconds(800);
    const auto result = run_oauth_loopback(BASE, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "timed out");
    EXPECT_TRUE(port_free());
  }
  // The application stopping ends the wait.
  {
    fs::remove(log_path());
    plan({});
    std::stop_source stop;
    LoopbackOptions options = this->options();
    options.stop = stop.get_token();
    auto waiting = std::async(std::launch::async, [&] { return run_oauth_loopback(BASE, options); });
    ASSERT_TRUE(browser_done());
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto result = waiting.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("oauth task failed: ")) << result.error();
    EXPECT_TRUE(port_free());
  }
}

TEST_F(SignIn, ABrowserThatOutlivesTheSignInHoldsNoListener) {
  ::setenv("VL_TEST_BROWSER_LINGER_MS", "8000", 1);
  plan({"send GET /cb/{state}?code=first" + GET_END});
  const auto result = run_oauth_loopback(BASE, options());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "first");
  ASSERT_TRUE(browser_done());
  const auto pids = log("pid");
  ASSERT_EQ(pids.size(), 1u);
  const pid_t browser = std::stoi(pids[0]);
  EXPECT_EQ(::kill(browser, 0), 0) << "the browser still runs";
  // It was started with nothing of ours but its standard streams, and the port is free again.
  for (const auto& fd : log("fd")) EXPECT_EQ(fd.find("socket:"), std::string::npos) << fd;
  EXPECT_TRUE(port_free());

  // A second sign-in now works while the first browser lives on.
  ::unsetenv("VL_TEST_BROWSER_LINGER_MS");
  plan({"send GET /cb/{state}?code=second" + GET_END});
  const auto again = run_oauth_loopback(BASE, options());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, "second");
  ::kill(browser, SIGTERM);
}

TEST_F(SignIn, ASecondSignInWhileOneWaitsCannotBind) {
  plan({"sleep 1500", "send GET /cb/{state}?code=the-first" + GET_END});
  auto first = std::async(std::launch::async, [this] { return run_oauth_loopback(BASE, options()); });
  // The first one is bound once its browser has been asked.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log("url").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto second = run_oauth_loopback(BASE, options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), bind_failed());
  const auto result = first.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "the-first");
  EXPECT_EQ(log("url").size(), 1u);
}

}  // namespace
}  // namespace vl::host
