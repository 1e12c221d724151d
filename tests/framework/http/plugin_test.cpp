// The fetch plugin's page commands through the real bridge of a headless application, against a
// loopback HTTPS server: the answers' exact shapes, a body read to its end in pieces, the jar
// across calls, a redirect out of scope with nothing requested there, and ids bound to webviews.
#include "vl/crypto/base64.hpp"
#include "vl/json/reader.hpp"
#include "vl/test/fetch_app.hpp"
#include "vl/test/https_server.hpp"
#include "vl/test/test_ca.hpp"

#include <gtest/gtest.h>

namespace vl::test {
namespace {

constexpr std::size_t BODY_BYTES = 2u * 1024u * 1024u + 12345u;

std::string fetch_args(const std::string& url) {
  return R"({"request":{"method":"GET","url":")" + url + R"(","headers":[["X-Probe","1"]],"body":null}})";
}

std::uint64_t rid_of(const PageAnswer& answer) {
  EXPECT_TRUE(answer.ok) << answer.json;
  auto doc = json::read_json(answer.json);
  if (!doc || doc->size() != 1) return 0;
  return json::get_u64((*doc)["rid"]).value_or(0);
}

std::string by_id(std::uint64_t rid) { return R"({"rid":)" + std::to_string(rid) + "}"; }

TEST(FetchPlugin, PageCommandsThroughTheBridge) {
  TestCa ca;
  std::string body(BODY_BYTES, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
  HttpsServer server(ca.issue(), [&](const HttpRequest& request, Reply& reply) {
    if (request.target == "/login") {
      reply.send(200, {{"Set-Cookie", "session=s3cret; Path=/; Secure; HttpOnly"}, {"X-Kind", "login"}}, "ok");
    } else if (request.target == "/away") {
      reply.send(302, {{"Location", "https://evil.example/stolen"}}, "");
    } else {
      reply.send(200, {{"X-Kind", "body"}}, body);
    }
  });
  const std::string origin = server.origin();
  fw::http::ClientOptions options{
      std::make_shared<const fw::http::TrustRoots>(*fw::http::TrustRoots::from_pem(ca.ca_pem())),
      std::make_shared<const fw::http::CookieJar>()};
  with_fetch_app(origin, std::move(options), [&](fw::App& app, fw::HeadlessBackend&) {
    // The head of the final response, exactly; the jar keeps the cookie and the page never sees it.
    const std::uint64_t login = rid_of(page_invoke(app, "plugin:http|fetch", fetch_args(origin + "/login")));
    auto head = page_invoke(app, "plugin:http|fetch_send", by_id(login));
    ASSERT_TRUE(head.ok) << head.json;
    EXPECT_EQ(head.json, R"({"status":200,"url":")" + origin +
                             R"(/login","headers":[["X-Kind","login"],["Content-Length","2"]]})");
    // The two bytes may reach the reader before the transfer's end does: then the end follows as an
    // empty last piece.
    auto rest = page_invoke(app, "plugin:http|fetch_read_body", by_id(login));
    if (rest.json == R"({"chunk":"b2s=","done":false})") {
      rest = page_invoke(app, "plugin:http|fetch_read_body", by_id(login));
      EXPECT_EQ(rest.json, R"({"chunk":"","done":true})");
    } else {
      EXPECT_EQ(rest.json, R"({"chunk":"b2s=","done":true})");
    }
    // Read to the end, the request is freed.
    EXPECT_EQ(page_invoke(app, "plugin:http|fetch_cancel_body", by_id(login)).json, R"("unknown fetch request id")");

    // A large body from the call window: pieces of at most 1 MiB, together the whole body, and the
    // session cookie the main window's call received goes with it.
    const std::uint64_t rid = rid_of(page_invoke(app, "plugin:http|fetch", fetch_args(origin + "/body"), "call-1"));
    EXPECT_EQ(page_invoke(app, "plugin:http|fetch_send", by_id(rid), "main").json, R"("unknown fetch request id")");
    ASSERT_TRUE(page_invoke(app, "plugin:http|fetch_send", by_id(rid), "call-1").ok);
    std::string got;
    for (int pieces = 0;; ++pieces) {
      ASSERT_LT(pieces, 64);
      auto piece = page_invoke(app, "plugin:http|fetch_read_body", by_id(rid), "call-1");
      ASSERT_TRUE(piece.ok) << piece.json.substr(0, 200);
      auto doc = json::read_json(piece.json);
      ASSERT_TRUE(doc.has_value());
      auto bytes = crypto::decode_base64((*doc)["chunk"].as_string());
      ASSERT_TRUE(bytes.has_value());
      EXPECT_LE(bytes->size(), 1024u * 1024u);
      got.append(bytes->begin(), bytes->end());
      if ((*doc)["done"].as_bool()) break;
    }
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);

    // A redirect that leaves the scope: the hop's address, and nothing asked of it.
    const std::uint64_t away = rid_of(page_invoke(app, "plugin:http|fetch", fetch_args(origin + "/away")));
    EXPECT_EQ(page_invoke(app, "plugin:http|fetch_send", by_id(away)).json,
              R"("address not allowed by the fetch scope: https://evil.example/stolen")");
    EXPECT_EQ(page_invoke(app, "plugin:http|fetch_cancel", by_id(away)).json, R"("unknown fetch request id")");
    // The loopback origin with another port is outside the scope the grants carry.
    auto other = page_invoke(app, "plugin:http|fetch", fetch_args("https://127.0.0.1:1/x"));
    EXPECT_EQ(other.json, R"("address not allowed by the fetch scope: https://127.0.0.1:1/x")");
  });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Cookie"), "");
  EXPECT_EQ(requests[1].header("Cookie"), "session=s3cret");
  EXPECT_EQ(requests[1].header("X-Probe"), "1");
  EXPECT_EQ(requests[2].target, "/away");
}

}  // namespace
}  // namespace vl::test
