// TLS of the fetch core: the extra roots are what lets a test CA's server in, host names are
// checked, and a roots text holding anything but certificates is refused.
#include "fetch_fixture.hpp"

namespace vl::fw::http::testing {
namespace {

TEST(TrustRoots, OnlyCertificatesAreTaken) {
  test::TestCa one("One");
  test::TestCa two("Two");
  const std::string key = test::TestCa().issue().key_pem;
  struct Case {
    std::string name;
    std::string pem;
    std::optional<std::size_t> roots;  // none: refused
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"blank", " \n\t\r\n", 0},
      {"one", one.ca_pem(), 1},
      {"two with text around", "# deployment roots\n" + one.ca_pem() + "\nsecond:\n" + two.ca_pem(), 2},
      {"no block", "not a certificate\n", std::nullopt},
      {"a private key", one.ca_pem() + key, std::nullopt},
      {"broken base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", std::nullopt},
      {"not DER inside", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", std::nullopt},
      {"cut short", one.ca_pem().substr(0, one.ca_pem().size() / 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto roots = TrustRoots::from_pem(c.pem);
    ASSERT_EQ(roots.has_value(), c.roots.has_value()) << (roots ? "" : roots.error());
    if (roots) {
      EXPECT_EQ(roots->size(), *c.roots);
    } else {
      EXPECT_TRUE(roots.error().starts_with("extra root certificates: ")) << roots.error();
      EXPECT_EQ(roots.error().find("PRIVATE KEY-----"), std::string::npos);
    }
  }
}

TEST_F(FetchTest, TheExtraRootsDecideTrust) {
  auto trusted = server([](const HttpRequest&, Reply& reply) { reply.send(200, {}, "ok"); });
  // A server whose certificate names another host, from the same CA.
  auto misnamed = std::make_unique<HttpsServer>(m_ca.issue({"DNS:other.example"}),
                                                [](const HttpRequest&, Reply& reply) { reply.send(200, {}, "no"); });
  // A server of another CA.
  test::TestCa stranger("Stranger");
  auto foreign = std::make_unique<HttpsServer>(stranger.issue(),
                                               [](const HttpRequest&, Reply& reply) { reply.send(200, {}, "no"); });

  auto ok = fetch_all(scope_of(*trusted), get(trusted->origin() + "/"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->body, "ok");

  for (const HttpsServer* s : {misnamed.get(), foreign.get()}) {
    auto refused = fetch_all(scope_of(*s), get(s->origin() + "/"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FetchError::Kind::Failed);
    EXPECT_EQ(s->request_count(), 0u);
  }

  // The system's bundle alone does not know the test CA.
  FetchClient bundle_only(m_runtime, ClientOptions{nullptr, nullptr});
  auto rid = bundle_only.fetch("main", scope_of(*trusted), get(trusted->origin() + "/"));
  ASSERT_TRUE(rid.has_value());
  auto head = bundle_only.send("main", *rid);
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(head.error().text().starts_with("fetch request failed: ")) << head.error().text();
  EXPECT_EQ(trusted->request_count(), 1u);
  EXPECT_EQ(bundle_only.open_requests(), 0u);

  // Roots of two CAs: both servers are trusted.
  auto both = std::make_shared<const TrustRoots>(*TrustRoots::from_pem(m_ca.ca_pem() + stranger.ca_pem()));
  FetchClient two(m_runtime, ClientOptions{both, nullptr});
  for (const HttpsServer* s : {trusted.get(), foreign.get()}) {
    auto r = two.fetch("main", scope_of(*s), get(s->origin() + "/"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(two.send("main", *r).has_value());
    (void)two.cancel("main", *r);
  }
}

}  // namespace
}  // namespace vl::fw::http::testing
