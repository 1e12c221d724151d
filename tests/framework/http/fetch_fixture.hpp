#pragma once
// A fetch client trusting a CA made for the test, and loopback HTTPS servers with certificates
// from that CA.
#include "limits.hpp"
#include "vl/fw/http/fetch.hpp"
#include "vl/test/https_server.hpp"
#include "vl/test/test_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vl::fw::http::testing {

using test::Headers;
using test::HttpRequest;
using test::HttpsServer;
using test::Reply;

// Loopback requests must go straight to the test's servers, whatever proxy the machine sets. Run
// before main, while the process has a single thread.
inline const bool g_no_proxy = [] {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  return true;
}();

// A whole fetch as a page makes it: create, send, read the body to the end.
struct Fetched {
  FetchResponse response;
  std::string body;
  std::size_t chunks = 0;
};

class FetchTest : public ::testing::Test {
protected:
  FetchTest()
      : m_roots(std::make_shared<const TrustRoots>(*TrustRoots::from_pem(m_ca.ca_pem()))),
        m_jar(std::make_shared<const CookieJar>()),
        m_client(std::make_unique<FetchClient>(m_runtime, ClientOptions{m_roots, m_jar})) {}

  ~FetchTest() override {
    m_client.reset();
    m_runtime.stop();
  }

  std::unique_ptr<HttpsServer> server(test::Handler handler, int send_buffer = 0) {
    return std::make_unique<HttpsServer>(m_ca.issue(), std::move(handler), send_buffer);
  }

  static std::vector<UrlScope> scope_of(const HttpsServer& s) { return {UrlScope{{s.origin() + "/*"}, {}}}; }

  std::expected<Fetched, FetchError> fetch_all(const std::vector<UrlScope>& scopes, FetchRequest request,
                                               std::string_view webview = "main") {
    auto rid = m_client->fetch(webview, scopes, std::move(request));
    if (!rid) return std::unexpected(rid.error());
    auto head = m_client->send(webview, *rid);
    if (!head) return std::unexpected(head.error());
    Fetched out{std::move(*head), {}, 0};
    for (;;) {
      auto chunk = m_client->read_body(webview, *rid);
      if (!chunk) return std::unexpected(chunk.error());
      EXPECT_LE(chunk->bytes.size(), BODY_CHUNK_MAX_BYTES);
      out.body += chunk->bytes;
      ++out.chunks;
      if (chunk->done) return out;
    }
  }

  static FetchRequest get(std::string url, Headers headers = {}) {
    return {"GET", std::move(url), std::move(headers), {}};
  }

  // Waits until `done()` holds, at most `limit`.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  test::TestCa m_ca;
  Runtime m_runtime{2};
  std::shared_ptr<const TrustRoots> m_roots;
  std::shared_ptr<const CookieJar> m_jar;
  std::unique_ptr<FetchClient> m_client;
};

inline std::string error_text(const FetchError& e) { return e.text(); }

}  // namespace vl::fw::http::testing
