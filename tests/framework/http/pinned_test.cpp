// A client pinned to one server (the engine's kind): its roots alone, redirects as answers, https
// only, HTTP/1.1 with no header of its own beyond Host, a timeout over each whole exchange, and
// the announced body length. The same requests from a page's client show what the pinning
// changes.
#include "fetch_fixture.hpp"

#include <algorithm>
#include <set>

namespace vl::fw::http::testing {
namespace {

// Fixture that adds a second client to FetchTest's own, built from the same runtime and roots but
// with all five Pinning flags on; fetch_all, inherited from FetchTest, stays the page's client the
// tests compare against.
class PinnedFetch : public FetchTest {
protected:
  PinnedFetch() : m_pinned(std::make_unique<FetchClient>(m_runtime, pinned_options(m_roots))) {}
  // Resetting in the destructor body makes the pinned client go before anything of FetchTest,
  // including the m_runtime it was built on, is torn down.
  ~PinnedFetch() override { m_pinned.reset(); }

  // The pinned options carry the given roots, no cookie jar, and every Pinning flag set.
  static ClientOptions pinned_options(std::shared_ptr<const TrustRoots> roots) {
    return ClientOptions{
        .roots = std::move(roots), .cookies = nullptr, .pinning = Pinning{true, true, true, true, true}};
  }

  // A whole exchange through `client`.
  static std::expected<Fetched, FetchError> run(FetchClient& client, const std::vector<UrlScope>& scopes,
                                                FetchRequest request) {
    // Each exchange runs under the label "engine": fetch registers the request and yields its id,
    // send returns the head, and read_body is called until a piece reports done; the first error
    // at any step ends the exchange with that error.
    auto rid = client.fetch("engine", scopes, std::move(request));
    if (!rid) return std::unexpected(rid.error());
    auto head = client.send("engine", *rid);
    if (!head) return std::unexpected(head.error());
    // The head is kept, and the body and the piece count start empty; `chunks` counts every read,
    // including a possible empty last piece.
    Fetched out{std::move(*head), {}, 0};
    for (;;) {
      auto chunk = client.read_body("engine", *rid);
      if (!chunk) return std::unexpected(chunk.error());
      out.body += chunk->bytes;
      ++out.chunks;
      if (chunk->done) return out;
    }
  }

  // Names are lowered so the comparison ignores case, and the set drops repeated names; each entry
  // is bound by copy, so `headers` itself is left as it is.
  static std::set<std::string> lower_names(const Headers& headers) {
    std::set<std::string> out;
    for (auto [name, value] : headers) {
      // The cast to unsigned char keeps std::tolower away from negative char values, which it does
      // not accept.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      out.insert(name);
    }
    return out;
  }

  std::unique_ptr<FetchClient> m_pinned;
};

TEST_F(PinnedFetch, RedirectsAreAnswersAndOnlyTheNamedHeadersAreSent) {
  auto s = server([](const HttpRequest& r, Reply& reply) {
    // "/moved" answers 302 with a JSON body; every other target, "/post" included, answers 200
    // "target".
    if (r.target == "/moved") {
      reply.send(302, {{"Location", "/target"}}, R"({"moved":true})");
    } else {
      reply.send(200, {}, "target");
    }
  });
  const std::string large(256 * 1024, 'x');
  struct Case {
    const char* name;
    FetchRequest request;
    long status;
    std::string body;
    std::set<std::string> headers_seen;  // by the server, names in lower case
  };
  // The POST case expects exactly host, content-type, authorization and content-length, so no
  // Expect or other header is sent with the 256 KiB body.
  const std::vector<Case> cases = {
      {"a redirect", {"GET", s->origin() + "/moved", {}, {}}, 302, R"({"moved":true})", {"host"}},
      {"a large body, held back for no 100 Continue",
       {"POST", s->origin() + "/post", {{"content-type", "application/json"}, {"authorization", "Bearer t"}}, large},
       200,
       "target",
       {"host", "content-type", "authorization", "content-length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One more request per case means only the first hop reached the server: following the 302
    // would have added a request for "/target".
    const std::size_t before = s->request_count();
    auto got = run(*m_pinned, scope_of(*s), c.request);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->response.status, c.status);
    EXPECT_EQ(got->body, c.body);
    ASSERT_EQ(s->request_count(), before + 1) << "the redirect was followed";
    // The last request the server logged is the one this case sent.
    const HttpRequest seen = s->requests().back();
    EXPECT_EQ(lower_names(seen.headers), c.headers_seen);
    if (c.request.body) {
      EXPECT_EQ(seen.body, *c.request.body);
    }
  }
  // A page's client follows the redirect and sends libcurl's Accept.
  auto page = fetch_all(scope_of(*s), get(s->origin() + "/moved"));
  // The page's client follows the redirect, so it gets "target" rather than the JSON of the 302.
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_EQ(page->body, "target");
  EXPECT_TRUE(s->requests().back().has_header("Accept"));
}

TEST_F(PinnedFetch, OnlyHttpsToAServerOfItsOwnRoots) {
  auto s = server([](const HttpRequest&, Reply& reply) { reply.send(200, {}, "ok"); });
  test::TestCa stranger("Stranger");
  // A client pinned to the roots of a CA other than the one the fixture's server uses.
  FetchClient strangers(m_runtime,
                        pinned_options(std::make_shared<const TrustRoots>(*TrustRoots::from_pem(stranger.ca_pem()))));
  // A client pinned to an empty set of roots.
  FetchClient nothing(m_runtime, pinned_options(std::make_shared<const TrustRoots>()));
  const std::string http = "http://127.0.0.1:" + std::to_string(s->port()) + "/";
  // One scope allows both the https origin and the plain http address on the same port, so a
  // refusal of http comes from the pinning, not from the scope.
  const std::vector<UrlScope> both = {UrlScope{{s->origin() + "/*", http + "*"}, {}}};
  struct Case {
    const char* name;
    FetchClient* client;
    std::string url;
    bool answered;
  };
  const Case cases[] = {
      {"its own roots", m_pinned.get(), s->origin() + "/", true},
      {"plain http", m_pinned.get(), http, false},
      {"another CA's root", &strangers, s->origin() + "/", false},
      {"no root at all", &nothing, s->origin() + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = s->request_count();
    auto got = run(*c.client, both, {"GET", c.url, {}, {}});
    EXPECT_EQ(got.has_value(), c.answered) << (got ? got->body : got.error().text());
    // A refused case must leave the server's count unchanged: nothing reached its handler.
    EXPECT_EQ(s->request_count(), before + (c.answered ? 1u : 0u));
  }
}

TEST_F(PinnedFetch, OneTimeoutOverTheWholeExchangeAndTheAnnouncedLength) {
  auto s = server([](const HttpRequest& r, Reply& reply) {
    if (r.target == "/announced") {
      reply.send(200, {}, std::string(5000, 'a'));
    } else if (r.target == "/unannounced") {
      // No length: the body ends with the connection.
      reply.close_connection();
      reply.head(200, {});
      reply.write(std::string(3000, 'b'));
    } else if (r.target == "/late-head") {
      // Waiting 1500 ms outlasts the 200 ms and 0 ms limits below.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      reply.send(200, {}, "late");
    } else if (r.target == "/late-body") {
      // Announces 8 bytes but sends only 4, then stalls before the rest, so the head arrives in
      // time and only the body overruns the limit.
      reply.head(200, {{"Content-Length", "8"}});
      reply.write("half");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      reply.write("half");
    }
  });
  struct Case {
    const char* path;
    std::chrono::milliseconds timeout;
    bool answered;
    std::optional<std::uint64_t> length{};
    std::size_t bytes = 0;
  };
  const Case cases[] = {
      {"/announced", std::chrono::milliseconds(10'000), true, 5000, 5000},
      {"/unannounced", std::chrono::milliseconds(10'000), true, std::nullopt, 3000},
      {"/late-head", std::chrono::milliseconds(200), false},
      {"/late-body", std::chrono::milliseconds(200), false},
      // libcurl takes 0 for "no limit"; a used-up limit is never that.
      {"/late-head", std::chrono::milliseconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::to_string(c.timeout.count()) + " ms");
    FetchRequest request{"GET", s->origin() + c.path, {}, {}};
    // With 200 ms, "/late-body" fails although its head came in time, which shows the limit covers
    // reading the body and not just the head.
    request.hop_timeout = c.timeout;
    auto got = run(*m_pinned, scope_of(*s), request);
    ASSERT_EQ(got.has_value(), c.answered) << (got ? got->body : got.error().text());
    // Failed cases stop here; their length and bytes fields are never read.
    if (!got) continue;
    // "/announced" reports 5000 as its length; "/unannounced" has none and still delivers all 3000
    // bytes.
    EXPECT_EQ(got->response.content_length, c.length);
    EXPECT_EQ(got->body.size(), c.bytes);
  }
  // After every case, the timed-out ones included, the pinned client holds no open request.
  EXPECT_EQ(m_pinned->open_requests(), 0u);
}

}  // namespace
}  // namespace vl::fw::http::testing
