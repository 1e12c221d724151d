// The fetch core: scopes, redirects, headers, cookies, cancelling, bounded body streaming and
// request ids, against real loopback HTTPS servers.
#include "fetch_fixture.hpp"

#include "capabilities.hpp"
#include "vl/fw/ipc/permissions.hpp"
#include "vl/json/quoted.hpp"
#include "vl/shell/config/deployment.hpp"

#include <atomic>
#include <future>
#include <set>

namespace vl::fw::http::testing {
namespace {

// The scopes the compiled-in permission table gives "plugin:http|fetch" from each kind of window.
std::vector<UrlScope> window_scopes(std::size_t grant_index) {
  // The table is built once, on the first call, and kept for every later test in the process. The
  // grant's scope is a key into command_scopes, and the returned list holds that single scope
  // entry.
  static auto table = shell::build_permission_table();
  const CommandGrant& grant = table->allowed.at("plugin:http|fetch").at(grant_index);
  return {table->command_scopes.at(*grant.scope)};
}

// Each address is tried against both windows' scopes. Only fetch is called, which creates the
// request without sending it, so the check happens at creation. Allowed requests are cancelled at
// once, and open_requests at the end shows neither branch left one behind.
TEST_F(FetchTest, ScopeTableOfBothWindows) {
  const std::string api(shell::deployment::API_HOST);
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://" + api + "/api/v1/auth/login", true},
      {"https://" + api + "/", true},
      {"https://" + api, true},
      {"https://" + api + "/api/v1/astrology/astrologer/earnings?x=1#top", true},
      {"HTTPS://" + api + "/x", true},          // scheme in capitals
      {"https://" + api + ":443/x", true},      // the default port written
      {"https://" + api + "/a/../../b", true},  // dot segments go before the check
      {"https://" + api + ":8443/x", false},    // another port
      {"http://" + api + "/x", false},          // another scheme
      {"wss://" + api + "/x", false},
      {"ftp://" + api + "/x", false},
      {"https://user@" + api + "/x", false},           // a user name
      {"https://user:secret@" + api + "/x", false},    // and a password
      {"https://:secret@" + api + "/x", false},        // a password alone
      {"https://@" + api + "/x", false},               // an empty user part
      {"https://" + api + "@evil.example/", false},    // the host is evil.example
      {"https://" + api + "\\@evil.example/", false},  // read as a user name by the parser we use
      {"https://evil.example#@" + api + "/", false},
      {"https://evil.example/?https://" + api + "/", false},
      {"https://" + api + ".evil.example/", false},
      {"https://" + api + "./", false},  // a trailing dot is another name
      {"https://evil.example/https://" + api + "/", false},
      {" https://" + api + "/", false},  // white space before the address
      {"https://" + api + "/\r\nX-Injected: 1", false},
      {std::string("https://") + api + std::string("/\0x", 3), false},
      {"https:" + api + "/", false},  // no authority
      {"/api/v1/auth/login", false},  // not absolute
      {"", false},
      {"https://127.0.0.1/", false},
  };
  // Grant 0 belongs to the call window and grant 1 to the main window. The sizes below pin how
  // many patterns each has, so a change to the compiled-in table fails here before any case runs.
  const std::vector<UrlScope> call = window_scopes(0);
  const std::vector<UrlScope> main = window_scopes(1);
  ASSERT_EQ(call.front().allow.size(), 3u);
  ASSERT_EQ(main.front().allow.size(), 9u);
  for (const auto& c : cases) {
    for (const auto* scopes : {&call, &main}) {
      SCOPED_TRACE(c.url + (scopes == &call ? " from call-1" : " from main"));
      auto rid = m_client->fetch(scopes == &call ? "call-1" : "main", *scopes, get(c.url));
      if (c.allowed) {
        ASSERT_TRUE(rid.has_value()) << rid.error().text();
        EXPECT_TRUE(m_client->cancel(scopes == &call ? "call-1" : "main", *rid).has_value());
      } else {
        ASSERT_FALSE(rid.has_value());
        // Every refusal is OutOfScope, whichever rule the address breaks: port, scheme, user part,
        // host, control bytes or a relative form. The error JSON quotes the address exactly as the
        // page gave it.
        EXPECT_EQ(rid.error().kind, FetchError::Kind::OutOfScope);
        // The address as given, cited.
        EXPECT_EQ(rid.error().json(), json::quoted("address not allowed by the fetch scope: ", c.url, ""));
      }
    }
  }
  EXPECT_EQ(m_client->open_requests(), 0u);
}

// A scope that names a port matches only that port number. A written 08443 is the same number and
// 84430 is not, while a scope without a port stands for 443, whether the URL writes it or not.
TEST_F(FetchTest, ScopesWithAPortMatchThatPortOnly) {
  const std::vector<UrlScope> scopes = {UrlScope{{"https://api.example:8443/*"}, {}}};
  const std::vector<UrlScope> default_port = {UrlScope{{"https://api.example/*"}, {}}};
  struct Case {
    const std::vector<UrlScope>* scopes;
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {&scopes, "https://api.example:8443/a", true},       {&scopes, "https://api.example:08443/a", true},
      {&scopes, "https://api.example/a", false},           {&scopes, "https://api.example:443/a", false},
      {&scopes, "https://api.example:84430/a", false},     {&default_port, "https://api.example:443/a", true},
      {&default_port, "https://api.example:0443/a", true}, {&default_port, "https://api.example:8443/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto rid = m_client->fetch("main", *c.scopes, get(c.url));
    EXPECT_EQ(rid.has_value(), c.allowed);
    // Allowed requests are cancelled so they do not hold a slot of the bounded open-request count.
    if (rid) (void)m_client->cancel("main", *rid);
  }
}

// Server a echoes the target it received. The fetch normalises the address before the check and
// then requests that same address. /x/../y/./z?q=1#frag loses its dot segments and its fragment,
// so both response.url and the path the server saw are /y/z?q=1.
TEST_F(FetchTest, TheAddressThatPassedIsTheAddressRequested) {
  auto a = server([](const HttpRequest& r, Reply& reply) { reply.send(200, {}, r.target); });
  auto b = server([](const HttpRequest&, Reply& reply) { reply.send(200, {}, "b"); });
  const std::string port = std::to_string(a->port());
  auto got = fetch_all(scope_of(*a), get(a->origin() + "/x/../y/./z?q=1#frag"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->response.status, 200);
  EXPECT_EQ(got->response.url, a->origin() + "/y/z?q=1");
  EXPECT_EQ(got->body, "/y/z?q=1");
  // Texts another parser might read as an address on `a`: refused, and nothing reaches `b`.
  for (const std::string& url : {"https://127.0.0.1:" + port + "\\@127.0.0.1:" + std::to_string(b->port()) + "/",
                                 "https://127.0.0.1:" + port + "@127.0.0.1:" + std::to_string(b->port()) + "/"}) {
    // Each text puts a's origin before a backslash or @ and b's origin after it. Both are refused
    // at creation.
    SCOPED_TRACE(url);
    auto rid = m_client->fetch("main", scope_of(*a), get(url));
    ASSERT_FALSE(rid.has_value());
    EXPECT_EQ(rid.error().kind, FetchError::Kind::OutOfScope);
  }
  // No connection to b and a single request to a, the normalised fetch above, show that the
  // refused texts reached neither server.
  EXPECT_EQ(b->connections(), 0u);
  EXPECT_EQ(a->request_count(), 1u);
}

// Redirect targets by path: "/hops/N" sends N more redirects before the answer.
void redirecting(const HttpRequest& r, Reply& reply) {
  // Reads the count after the six characters of /hops/. /hops/3 answers 302 to /hops/2, then
  // /hops/1, then /hops/0, which answers 200: four requests in all. The relative Location keeps
  // every hop on the same server, and any other path answers 404.
  if (r.target.starts_with("/hops/")) {
    int left = std::stoi(r.target.substr(6));
    if (left == 0) {
      reply.send(200, {}, "arrived");
    } else {
      reply.send(302, {{"Location", "/hops/" + std::to_string(left - 1)}}, "");
    }
    return;
  }
  reply.send(404, {}, "");
}

// N hops take N+1 requests and end at /hops/0. Ten redirects are followed. At eleven or forty the
// client stops after the first request and ten followed redirects, so the server count grows by
// eleven either way.
TEST_F(FetchTest, RedirectsAreFollowedInScopeUpToTen) {
  auto s = server(redirecting);
  struct Case {
    int hops;
    bool arrives;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{10, true}, Case{11, false}, Case{40, false}}) {
    SCOPED_TRACE(c.hops);
    // The server counts requests across all cases, so each case measures its own share as a
    // difference.
    std::size_t before = s->request_count();
    auto got = fetch_all(scope_of(*s), get(s->origin() + "/hops/" + std::to_string(c.hops)));
    if (c.arrives) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->response.url, s->origin() + "/hops/0");
      EXPECT_EQ(got->body, "arrived");
      EXPECT_EQ(s->request_count() - before, static_cast<std::size_t>(c.hops) + 1);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "fetch request failed: too many redirects");
      // The first request and ten redirects followed; the eleventh is not.
      EXPECT_EQ(s->request_count() - before, 11u);
    }
  }
  EXPECT_EQ(m_client->open_requests(), 0u);
}

TEST_F(FetchTest, EveryHopIsCheckedBeforeItIsRequested) {
  auto outside = server([](const HttpRequest&, Reply& reply) { reply.send(200, {}, "outside"); });
  // The location the inside server answers with changes between cases. The mutex guards it because
  // the handler runs on a server thread while the test writes it.
  std::string location;
  std::mutex mutex;
  auto inside = server([&](const HttpRequest& r, Reply& reply) {
    if (r.target == "/go") {
      std::lock_guard lock(mutex);
      reply.send(302, {{"Location", location}}, "");
    } else {
      reply.send(200, {}, "inside");
    }
  });
  const std::string in_port = std::to_string(inside->port());
  const std::string out = outside->origin();
  struct Case {
    std::string location;
    std::string refused_address;  // empty: followed
  };
  const std::vector<Case> cases = {
      {out + "/x", out + "/x"},
      {"//127.0.0.1:" + std::to_string(outside->port()) + "/y", out + "/y"},
      {"http://127.0.0.1:" + in_port + "/z", "http://127.0.0.1:" + in_port + "/z"},
      {"https://user@127.0.0.1:" + in_port + "/u", "https://user@127.0.0.1:" + in_port + "/u"},
      {"https://127.0.0.1:" + in_port + "@127.0.0.1:" + std::to_string(outside->port()) + "/w",
       "https://127.0.0.1:" + in_port + "@127.0.0.1:" + std::to_string(outside->port()) + "/w"},
      {"/fine", ""},
      {"https://127.0.0.1:" + in_port + "/also-fine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    {
      std::lock_guard lock(mutex);
      location = c.location;
    }
    auto got = fetch_all(scope_of(*inside), get(inside->origin() + "/go"));
    if (c.refused_address.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->body, "inside");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "address not allowed by the fetch scope: " + c.refused_address);
    }
  }
  // The outside server never saw a connection, so each hop is checked before it is connected, not
  // after its answer.
  EXPECT_EQ(outside->connections(), 0u);
  EXPECT_EQ(m_client->open_requests(), 0u);
}

TEST_F(FetchTest, RedirectsChangeMethodAndCredentialsAsABrowserDoes) {
  auto other = server([](const HttpRequest& r, Reply& reply) { reply.send(200, {}, r.method); });
  // /status/NNN answers status NNN with a Location of /there, or of the other origin's /there when
  // the character after the code is x. Every other path answers with its method, a space and its
  // body.
  auto s = server([&](const HttpRequest& r, Reply& reply) {
    if (r.target.starts_with("/status/")) {
      std::string status = r.target.substr(8, 3);
      // Index 11 is the first character after /status/ and three digits, as in /status/307x.
      std::string where = r.target.size() > 11 && r.target[11] == 'x' ? other->origin() + "/there" : "/there";
      reply.send(std::stoi(status), {{"Location", where}}, "");
    } else {
      reply.send(200, {}, r.method + " " + r.body);
    }
  });
  const std::vector<UrlScope> scopes = {UrlScope{{s->origin() + "/*", other->origin() + "/*"}, {}}};
  struct Case {
    std::string method;
    int status;
    std::string arrives;  // method and body the target saw
  };
  // 301, 302 and 303 turn a POST into a GET without a body, and 303 does so for PUT too. 302 keeps
  // a PUT, and 307 and 308 keep both method and body. An answer of GET followed by a space means
  // the body was empty.
  const std::vector<Case> cases = {
      {"POST", 301, "GET "},      {"POST", 302, "GET "},      {"POST", 303, "GET "},    {"PUT", 303, "GET "},
      {"POST", 307, "POST data"}, {"POST", 308, "POST data"}, {"PUT", 302, "PUT data"}, {"DELETE", 307, "DELETE data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    auto got = fetch_all(scopes, FetchRequest{c.method,
                                              s->origin() + "/status/" + std::to_string(c.status),
                                              {{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}},
                                              std::string("data")});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->body, c.arrives);
    // Redirects to /there stay on s, so its last request is the hop after the redirect.
    const HttpRequest last = s->requests().back();
    EXPECT_EQ(last.header("Authorization"), "Bearer t");  // same origin: kept
    // Content-Type goes with the body: it stays only where the method and body were kept.
    EXPECT_EQ(last.has_header("Content-Type"), c.arrives != "GET ");
  }
  // Another origin in scope: the Authorization header stays behind.
  auto got = fetch_all(scopes, FetchRequest{"GET", s->origin() + "/status/307x", {{"Authorization", "Bearer t"}}, {}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The hop to the other origin carried no Authorization, though the first request to s did.
  ASSERT_EQ(other->request_count(), 1u);
  EXPECT_FALSE(other->requests()[0].has_header("Authorization"));
  EXPECT_TRUE(s->requests().back().has_header("Authorization"));
}

TEST_F(FetchTest, CookiesLiveInTheJarAcrossCallsAndHops) {
  // /login sets a Secure HttpOnly session cookie on a 302 to /echo, and /theme sets a second
  // cookie on a 200. /echo answers with the Cookie header it received.
  auto s = server([](const HttpRequest& r, Reply& reply) {
    if (r.target == "/login") {
      reply.send(302, {{"Set-Cookie", "sid=s3cr3t; Path=/; Secure; HttpOnly"}, {"Location", "/echo"}}, "");
    } else if (r.target == "/theme") {
      reply.send(200, {{"Set-Cookie", "theme=dark; Path=/"}, {"X-Other", "1"}}, "ok");
    } else {
      reply.send(200, {}, r.header("Cookie"));
    }
  });
  // A cookie set on a redirect is sent on the next hop.
  auto first = fetch_all(scope_of(*s), get(s->origin() + "/login"));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->body, "sid=s3cr3t");
  // A cookie from a response the page sees: the page is not shown it, the jar keeps it.
  auto second = fetch_all(scope_of(*s), get(s->origin() + "/theme"));
  ASSERT_TRUE(second.has_value());
  // Set-Cookie is filtered out of the headers handed to the page, yet the jar still took the
  // cookie, as /echo shows below.
  for (const auto& [name, value] : second->response.headers) EXPECT_NE(name, "Set-Cookie");
  EXPECT_EQ(second->response.headers.size(), 2u);  // X-Other and Content-Length
  // Another call, from another window: the same jar.
  auto third = fetch_all(scope_of(*s), get(s->origin() + "/echo"), "call-1");
  ASSERT_TRUE(third.has_value());
  std::set<std::string> cookies;
  // The order of cookies in the header is not pinned, so the header is split at "; " into a set.
  // "sid=s3cr3t; theme=dark" gives sid=s3cr3t and theme=dark, and the last piece has no separator,
  // which ends the loop.
  for (std::string_view rest = third->body; !rest.empty();) {
    auto semi = rest.find("; ");
    cookies.emplace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 2);
  }
  EXPECT_EQ(cookies, (std::set<std::string>{"sid=s3cr3t", "theme=dark"}));
  // A client with a jar of its own shares nothing with this one.
  FetchClient other(m_runtime, ClientOptions{m_roots, std::make_shared<const CookieJar>()});
  auto rid = other.fetch("main", scope_of(*s), get(s->origin() + "/echo"));
  ASSERT_TRUE(other.send("main", *rid).has_value());
  EXPECT_EQ(other.read_body("main", *rid)->bytes, "");
}

// Every case puts one bad item next to the allowed X-Fine header, so the refusal comes from that
// item alone. Forbidden header names match in any letter case (cookie, TRANSFER-ENCODING), and so
// do forbidden methods (track). Names with spaces, colons, control bytes, a zero byte, non-ASCII
// letters, or no characters at all are refused, as are values holding CR, LF or a zero byte.
TEST_F(FetchTest, RefusedMethodsAndHeadersSendNothing) {
  auto s = server([](const HttpRequest&, Reply& reply) { reply.send(200, {}, ""); });
  const std::string url = s->origin() + "/x";
  struct Case {
    std::string method;
    std::string name;
    std::string value;
    FetchError::Kind kind;
  };
  using K = FetchError::Kind;
  const std::vector<Case> cases = {
      {"GET", "Host", "evil.example", K::InvalidHeader},
      {"GET", "cookie", "sid=forged", K::InvalidHeader},
      {"POST", "Content-Length", "1", K::InvalidHeader},
      {"POST", "TRANSFER-ENCODING", "chunked", K::InvalidHeader},
      {"GET", "Connection", "close", K::InvalidHeader},
      {"GET", "X-A", "a\r\nX-B: b", K::InvalidHeader},
      {"GET", "X-A", "a\nb", K::InvalidHeader},
      {"GET", "X-A", "a\rb", K::InvalidHeader},
      {"GET", "X-A", std::string("a\0b", 3), K::InvalidHeader},
      {"GET", "X A", "v", K::InvalidHeader},
      {"GET", "X:A", "v", K::InvalidHeader},
      {"GET", "X\r\nA", "v", K::InvalidHeader},
      {"GET", std::string("X\0A", 3), "v", K::InvalidHeader},
      {"GET", "", "v", K::InvalidHeader},
      {"GET", "Ünicode", "v", K::InvalidHeader},
      {"GET POST", "X-A", "v", K::InvalidMethod},
      {"GE\r\nT", "X-A", "v", K::InvalidMethod},
      {"", "X-A", "v", K::InvalidMethod},
      {"TRACE", "X-A", "v", K::InvalidMethod},
      {"track", "X-A", "v", K::InvalidMethod},
      {"CONNECT", "X-A", "v", K::InvalidMethod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.name + ": " + c.value);
    auto rid =
        m_client->fetch("main", scope_of(*s), FetchRequest{c.method, url, {{"X-Fine", "1"}, {c.name, c.value}}, {}});
    ASSERT_FALSE(rid.has_value());
    EXPECT_EQ(rid.error().kind, c.kind);
    // The error JSON is a fixed text that cites neither the method nor the header.
    EXPECT_EQ(rid.error().json(),
              c.kind == K::InvalidHeader ? "\"invalid request header\"" : "\"invalid request method\"");
  }
  // No connection was made, because every refusal came at creation.
  EXPECT_EQ(s->connections(), 0u);
  EXPECT_EQ(m_client->open_requests(), 0u);

  // What passes arrives as written: an empty value, a token method of the page's own, tabs.
  auto got =
      fetch_all(scope_of(*s),
                FetchRequest{"PROPFIND", url, {{"X-Empty", ""}, {"X-Tab", "a\tb"}, {"authorization", "Bearer t"}}, {}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const HttpRequest seen = s->requests().back();
  EXPECT_EQ(seen.method, "PROPFIND");
  // An empty value is sent as a header that is present with no value, not dropped.
  EXPECT_TRUE(seen.has_header("X-Empty"));
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_EQ(seen.header("X-Tab"), "a\tb");
  // The page may set authorization itself, in lowercase, and it reaches the server.
  EXPECT_EQ(seen.header("Authorization"), "Bearer t");
}

// Cancel frees the id before anything is sent. The loop runs twice to show that send, read_body
// and a repeated cancel keep answering UnknownId.
TEST_F(FetchTest, CancelBeforeSendingSendsNothing) {
  auto s = server([](const HttpRequest&, Reply& reply) { reply.send(200, {}, "x"); });
  auto rid = m_client->fetch("main", scope_of(*s), get(s->origin() + "/"));
  ASSERT_TRUE(rid.has_value());
  EXPECT_TRUE(m_client->cancel("main", *rid).has_value());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m_client->send("main", *rid).error().kind, FetchError::Kind::UnknownId);
    EXPECT_EQ(m_client->read_body("main", *rid).error().kind, FetchError::Kind::UnknownId);
    EXPECT_EQ(m_client->cancel("main", *rid).error().kind, FetchError::Kind::UnknownId);
  }
  EXPECT_EQ(s->connections(), 0u);
  EXPECT_EQ(m_client->open_requests(), 0u);
}

TEST_F(FetchTest, CancelWhileSendingAndWhileReading) {
  // The /slow handler blocks on this future, holding its answer so that send is still waiting when
  // cancel comes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> endless_ended{false};
  auto s = server([&](const HttpRequest& r, Reply& reply) {
    if (r.target == "/slow") {
      released.wait();
      reply.send(200, {}, "late");
      return;
    }
    // An endless body, until the peer goes.
    reply.head(200, {});
    reply.close_connection();
    const std::string piece(64 * 1024, 'e');
    // write fails once the client has gone, which ends the loop and sets the flag the test waits
    // for.
    while (reply.write(piece)) {
    }
    endless_ended = true;
  });

  // While sending: the server holds its answer back.
  auto rid = m_client->fetch("main", scope_of(*s), get(s->origin() + "/slow"));
  ASSERT_TRUE(rid.has_value());
  // send blocks until the head arrives, so it runs on its own thread. Waiting for the server's
  // request count makes sure the request is in flight before the cancel.
  auto sending = std::async(std::launch::async, [&] { return m_client->send("main", *rid); });
  ASSERT_TRUE(eventually([&] { return s->request_count() == 1; }));
  EXPECT_TRUE(m_client->cancel("main", *rid).has_value());
  // A bounded wait turns a send that never returns into a failure instead of a hung test.
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = sending.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "fetch request failed: the request was cancelled");
  // A cancel during send also removes the id.
  EXPECT_EQ(m_client->read_body("main", *rid).error().kind, FetchError::Kind::UnknownId);
  // Lets the held /slow handler answer and return.
  release.set_value();

  // While reading an endless body: cancelling ends the transfer, the server sees it go.
  auto body = m_client->fetch("main", scope_of(*s), get(s->origin() + "/endless"));
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(m_client->send("main", *body).has_value());
  // One chunk read shows the transfer is under way, and the endless handler is still writing,
  // before the cancel.
  ASSERT_TRUE(m_client->read_body("main", *body).has_value());
  EXPECT_FALSE(endless_ended);
  EXPECT_TRUE(m_client->cancel("main", *body).has_value());
  EXPECT_EQ(m_client->read_body("main", *body).error().kind, FetchError::Kind::UnknownId);
  // The server's write fails once the client drops the transfer, so the flag turns true within the
  // wait.
  EXPECT_TRUE(eventually([&] { return endless_ended.load(); }));
  EXPECT_EQ(m_client->open_requests(), 0u);
}

TEST_F(FetchTest, BodyIsReadInBoundedChunksToDone) {
  constexpr std::size_t TOTAL = 48u * 1024u * 1024u;
  // Each byte depends on its offset. i*7 steps through the letters and i/4099 shifts them, so a
  // piece placed at the wrong offset reads differently. pattern(0) is a and pattern(1) is h.
  auto pattern = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4099) % 26); };
  // The last argument sets the server's send buffer to 64 KiB. /empty answers 204 with no body.
  // Every other path sends 48 MiB in 64 KiB pieces and stops when a write fails.
  auto s = server(
      [&](const HttpRequest& r, Reply& reply) {
        if (r.target == "/empty") {
          reply.send(204, {}, "");
          return;
        }
        reply.head(200, {{"Content-Length", std::to_string(TOTAL)}});
        std::string piece(64 * 1024, '\0');
        for (std::size_t at = 0; at < TOTAL; at += piece.size()) {
          for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern(at + i);
          if (!reply.write(piece)) return;
        }
      },
      64 * 1024);

  auto rid = m_client->fetch("main", scope_of(*s), get(s->origin() + "/big"));
  ASSERT_TRUE(rid.has_value());
  auto head = m_client->send("main", *rid);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  // The page does not read: the transfer stops far short of the body, held by the client's
  // bounded buffer (and what the kernel buffers on the way).
  std::uint64_t last = 0;
  auto settled_since = std::chrono::steady_clock::now();
  for (auto until = settled_since + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::uint64_t now = s->bytes_written();
    if (now != last) {
      last = now;
      settled_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - settled_since > std::chrono::milliseconds(500)) {
      break;
    }
  }
  // One buffer of the client's and what the kernel holds on both sides (about 1.4 MiB here).
  EXPECT_LT(last, 12u * 1024u * 1024u) << "the transfer did not wait for the page";

  // Reads until the done chunk, checking each chunk against the size bound and every byte against
  // the pattern by its absolute offset.
  std::size_t at = 0;
  std::size_t chunks = 0;
  bool done = false;
  while (!done) {
    auto chunk = m_client->read_body("main", *rid);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
    ASSERT_LE(chunk->bytes.size(), BODY_CHUNK_MAX_BYTES);
    for (std::size_t i = 0; i < chunk->bytes.size(); ++i) {
      if (chunk->bytes[i] != pattern(at + i)) FAIL() << "byte " << at + i << " differs";
    }
    at += chunk->bytes.size();
    ++chunks;
    done = chunk->done;
  }
  EXPECT_EQ(at, TOTAL);
  // With each chunk at most BODY_CHUNK_MAX_BYTES, 48 MiB needs at least TOTAL divided by that
  // bound in chunks.
  EXPECT_GE(chunks, TOTAL / BODY_CHUNK_MAX_BYTES);
  // After the done chunk the request is gone.
  EXPECT_EQ(m_client->read_body("main", *rid).error().kind, FetchError::Kind::UnknownId);

  // An empty body is one piece: nothing, done.
  auto empty = m_client->fetch("main", scope_of(*s), get(s->origin() + "/empty"));
  ASSERT_TRUE(m_client->send("main", *empty).has_value());
  auto only = m_client->read_body("main", *empty);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->bytes, "");
  EXPECT_TRUE(only->done);
  // Both requests ended on their done chunk, so none stays open.
  EXPECT_EQ(m_client->open_requests(), 0u);
}

// Fifty fresh ids are all distinct and non-zero, and they stay below 2^53 so a JSON number carries
// them exactly.
TEST_F(FetchTest, RequestIdsAreRandomAndBoundToTheirWebview) {
  auto s = server([](const HttpRequest&, Reply& reply) { reply.send(200, {{"X-A", "1"}}, "body"); });
  std::set<RequestId> ids;
  for (int i = 0; i < 50; ++i) {
    auto rid = m_client->fetch("main", scope_of(*s), get(s->origin() + "/"));
    ASSERT_TRUE(rid.has_value());
    EXPECT_NE(*rid, 0u);
    EXPECT_LT(*rid, RequestId{1} << 53);
    ids.insert(*rid);
    (void)m_client->cancel("main", *rid);
  }
  EXPECT_EQ(ids.size(), 50u);

  auto rid = m_client->fetch("main", scope_of(*s), get(s->origin() + "/"));
  ASSERT_TRUE(rid.has_value());
  // Another webview, one differing only in letter case, and an empty name all get the same
  // unknown-id answer as an id that exists nowhere. None of these calls sends anything.
  for (const char* other : {"call-1", "Main", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(m_client->send(other, *rid).error().json(), "\"unknown fetch request id\"");
    EXPECT_EQ(m_client->read_body(other, *rid).error().kind, FetchError::Kind::UnknownId);
    EXPECT_EQ(m_client->cancel(other, *rid).error().kind, FetchError::Kind::UnknownId);
  }
  EXPECT_EQ(m_client->send("main", *rid + 1).error().kind, FetchError::Kind::UnknownId);
  EXPECT_EQ(s->connections(), 0u);
  // The creator still holds it, untouched.
  ASSERT_TRUE(m_client->send("main", *rid).has_value());
  EXPECT_EQ(m_client->send("main", *rid).error().text(), "fetch request failed: the request was already sent");
  EXPECT_EQ(m_client->read_body("call-1", *rid).error().kind, FetchError::Kind::UnknownId);
  EXPECT_EQ(m_client->read_body("main", *rid)->bytes, "body");
  // A webview that goes takes its requests with it.
  auto left = m_client->fetch("call-2", scope_of(*s), get(s->origin() + "/"));
  ASSERT_TRUE(left.has_value());
  // forget_webview drops every request that webview held.
  m_client->forget_webview("call-2");
  EXPECT_EQ(m_client->send("call-2", *left).error().kind, FetchError::Kind::UnknownId);
}

TEST_F(FetchTest, TransportFailuresAnswerTheReasonAndFreeTheRequest) {
  // /hangup closes with no answer, and /huge-head sends three 90 KiB headers, about 270 KiB of
  // head. Every other path promises 100 bytes, sends five and closes.
  auto s = server([](const HttpRequest& r, Reply& reply) {
    if (r.target == "/hangup") {
      reply.close_connection();  // no answer at all
      return;
    }
    if (r.target == "/huge-head") {
      reply.head(200, {{"X-Big", std::string(90 * 1024, 'h')},
                       {"X-Big", std::string(90 * 1024, 'h')},
                       {"X-Big", std::string(90 * 1024, 'h')},
                       {"Content-Length", "0"}});
      return;
    }
    reply.head(200, {{"Content-Length", "100"}});
    reply.write("short");
    reply.close_connection();
  });
  // A closed port: nothing listens.
  int closed_port = 0;
  {
    auto gone = server([](const HttpRequest&, Reply&) {});
    closed_port = gone->port();
  }
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string url;
    std::vector<UrlScope> scopes;
    bool at_send;  // fails at send, else while reading
  };
  // The first three cases fail at send and the truncated body fails while reading. fetch_all
  // covers both, and each failure must free its request.
  const std::vector<Case> cases = {
      {nowhere + "/", {UrlScope{{nowhere + "/*"}, {}}}, true},
      {s->origin() + "/hangup", scope_of(*s), true},
      {s->origin() + "/huge-head", scope_of(*s), true},
      {s->origin() + "/truncated", scope_of(*s), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = fetch_all(c.scopes, get(c.url));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, FetchError::Kind::Failed);
    EXPECT_TRUE(got.error().text().starts_with("fetch request failed: ")) << got.error().text();
    // detail holds the reason after the prefix, and here it must be more than three characters.
    EXPECT_GT(got.error().detail.size(), 3u);
    EXPECT_EQ(m_client->open_requests(), 0u);
  }
}

TEST_F(FetchTest, StoppingTheRuntimeAnswersEveryWaiter) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds its answer, so send is still waiting when the runtime stops.
  auto s = server([&](const HttpRequest&, Reply& reply) {
    released.wait();
    reply.send(200, {}, "late");
  });
  auto rid = m_client->fetch("main", scope_of(*s), get(s->origin() + "/"));
  auto sending = std::async(std::launch::async, [&] { return m_client->send("main", *rid); });
  ASSERT_TRUE(eventually([&] { return s->request_count() == 1; }));
  // Stopping the runtime answers the pending send with the closing reason, and fetch then refuses
  // new requests with the same text.
  m_runtime.stop();
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sending.get().error().text(), "fetch request failed: the application is closing");
  EXPECT_EQ(m_client->fetch("main", scope_of(*s), get(s->origin() + "/")).error().text(),
            "fetch request failed: the application is closing");
  // Lets the held handler return.
  release.set_value();
}

TEST_F(FetchTest, ManyRequestsAtOnceEachGetTheirOwnAnswer) {
  // Path /n is answered with header X-N: n and a body of "n," repeated to at least 300 KiB.
  auto s = server([](const HttpRequest& r, Reply& reply) {
    const std::string n = r.target.substr(1);
    std::string body;
    while (body.size() < 300 * 1024) body += n + ",";
    reply.send(200, {{"X-N", n}}, body);
  });
  // Twelve threads each make six fetches from their own webview. n is t*100+i, so thread 3's third
  // fetch asks for /302, and every n is distinct.
  constexpr int THREADS = 12;
  constexpr int EACH = 6;
  std::vector<std::future<int>> runs;
  for (int t = 0; t < THREADS; ++t) {
    runs.push_back(std::async(std::launch::async, [&, t] {
      int good = 0;
      for (int i = 0; i < EACH; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        const std::string webview = "call-" + std::to_string(t);
        auto got = fetch_all(scope_of(*s), get(s->origin() + "/" + n), webview);
        // A fetch counts as good only if its first header and both ends of its body carry its own
        // n, so an answer crossed with another request's is caught.
        if (!got || got->response.headers.empty() || got->response.headers[0].second != n) continue;
        if (got->body.size() < 300 * 1024 || !got->body.starts_with(n + ",") || !got->body.ends_with("," + n + ",")) {
          continue;
        }
        ++good;
      }
      return good;
    }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get(), EACH);
  // Seventy-two requests reached the server, and none stayed open.
  EXPECT_EQ(s->request_count(), static_cast<std::size_t>(THREADS * EACH));
  EXPECT_EQ(m_client->open_requests(), 0u);
}

TEST_F(FetchTest, OpenRequestsAreBounded) {
  auto s = server([](const HttpRequest&, Reply& reply) { reply.send(200, {}, ""); });
  std::vector<RequestId> ids;
  // Created but unsent requests each hold a slot. With all MAX_OPEN_REQUESTS taken the next fetch
  // is refused, and cancelling one frees a slot.
  for (std::size_t i = 0; i < MAX_OPEN_REQUESTS; ++i) {
    auto rid = m_client->fetch("main", scope_of(*s), get(s->origin() + "/"));
    ASSERT_TRUE(rid.has_value());
    ids.push_back(*rid);
  }
  EXPECT_EQ(m_client->fetch("main", scope_of(*s), get(s->origin() + "/")).error().text(),
            "fetch request failed: too many open requests");
  ASSERT_TRUE(m_client->cancel("main", ids.back()).has_value());
  EXPECT_TRUE(m_client->fetch("main", scope_of(*s), get(s->origin() + "/")).has_value());
}

// A native client may bound a transfer that stops moving, and a native request the time one hop
// takes; a page's client has neither, so a server that thinks before it answers still answers.
TEST_F(FetchTest, StallAndHopTimeoutsEndTransfersThatNeverFinish) {
  // Set at the end so any handler still pausing returns promptly, since pause checks it every 10
  // ms.
  std::atomic<bool> stop{false};
  auto pause = [&](int ms) {
    for (int waited = 0; waited < ms && !stop; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // /silent sends nothing for ten seconds, and /trickle writes its promised 100 bytes one at a
  // time. Any other path waits 1.5 s before a full answer.
  auto s = server([&](const HttpRequest& request, Reply& reply) {
    if (request.target == "/silent") {
      pause(10'000);
    } else if (request.target == "/trickle") {
      // Five bytes a second: never stalled, never done within the hop's time.
      reply.head(200, {{"Content-Length", "100"}});
      for (int i = 0; i < 100 && !stop && reply.write("x"); ++i) pause(200);
    } else {
      pause(1500);
      reply.send(200, {}, "thought about it");
    }
  });
  struct Case {
    std::string path;
    std::optional<std::chrono::seconds> stall;
    std::optional<std::chrono::milliseconds> hop;
    std::string reason;  // found in the failure; empty: the fetch succeeds
  } cases[] = {
      {"/silent", std::chrono::seconds(1), std::nullopt, "Operation too slow"},
      {"/trickle", std::chrono::seconds(1), std::chrono::milliseconds(1000), "timed out"},
      {"/slow", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case gets its own client carrying its stall limit and no cookie jar, while the hop
    // limit rides on the request.
    FetchClient client(m_runtime, ClientOptions{m_roots, nullptr, c.stall});
    FetchRequest request = get(s->origin() + c.path);
    request.hop_timeout = c.hop;
    auto rid = client.fetch("main", scope_of(*s), std::move(request));
    ASSERT_TRUE(rid.has_value());
    std::string failure;
    if (auto head = client.send("main", *rid); !head) {
      failure = head.error().text();
    } else {
      for (;;) {
        auto chunk = client.read_body("main", *rid);
        if (!chunk) {
          failure = chunk.error().text();
          break;
        }
        if (chunk->done) break;
      }
    }
    if (c.reason.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_TRUE(failure.starts_with("fetch request failed: ")) << failure;
      EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    }
    // Whether the failure came at send or while reading, the request was freed.
    EXPECT_EQ(client.open_requests(), 0u);
  }
  stop = true;
}

}  // namespace
}  // namespace vl::fw::http::testing
