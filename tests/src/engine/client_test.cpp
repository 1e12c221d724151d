// Talking to the engine, against the stand-in started through core/os with this process's token
// and TLS identity: the identity challenge in every answer mode, the health answers, a server that
// is not our engine, the client cache, the request proxy's admission, statuses, bodies and limits,
// and an engine replaced while a request is in flight. Each case reads the stand-in's own log to
// see what reached it.
#include "standin.hpp"

#include "client.hpp"
#include "endpoint.hpp"
#include "proxy.hpp"
#include "ready.hpp"
#include "tls_identity.hpp"
#include "token.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/token.hpp"
#include "vl/engine/commands.hpp"
#include "vl/engine/errors.hpp"
#include "vl/engine/limits.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/headless.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/memory/pool.hpp"
#include "vl/test/json.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using vl::test::TempDir;

constexpr auto START_TIMEOUT = 20s;

std::string error_of(EngineError error) { return answer_error(error).json; }

// The error of a check, or nothing when it passed.
std::optional<EngineError> failure(const std::expected<EngineHealth, EngineError>& checked) {
  if (checked) return std::nullopt;
  return checked.error();
}

std::string fresh_nonce() {
  auto nonce = crypto::generate_state_nonce();
  EXPECT_TRUE(nonce);
  return nonce ? *nonce : std::string();
}

using vl::test::parse_json;

// A JSON string of exactly `bytes` bytes of text, quotes included.
std::string json_string_of(std::size_t bytes) {
  std::string text(bytes, 'a');
  text.front() = '"';
  text.back() = '"';
  return text;
}

class EngineExchange : public testing::Test {
protected:
  EngineExchange() : m_where(standin::install(m_tmp.path())) {
    auto built = fw::Builder().build(fw::Context{}, std::make_unique<fw::HeadlessBackend>());
    if (!built) throw std::runtime_error(built.error());
    m_app = std::move(*built);
  }
  ~EngineExchange() override {
    m_cache.reset();
    m_engine.reset();
  }

  // Starts the stand-in (with `control`), reads its ready line and publishes its port as a new
  // generation of the test's endpoint.
  void start(std::string_view control = "{}") {
    standin::write_control(m_where, control);
    auto running = standin::Running::start(m_where, init_engine_token(), generate_engine_tls_identity());
    ASSERT_TRUE(running) << running.error();
    m_engine.emplace(std::move(*running));
    auto phase = m_engine->read_ready_phase(START_TIMEOUT);
    EngineReadyWatch watch;
    for (const auto& line : phase.lines) watch.offer(line);
    ASSERT_NE(watch.accepted(), 0) << m_engine->drain_stderr();
    m_port = watch.accepted();
    publish(m_port);
  }

  // A new launch that publishes `port` (0: none).
  void publish(std::uint16_t port) {
    const std::uint64_t generation = m_endpoint.begin_generation(*m_app);
    if (port != 0) m_endpoint.publish(*m_app, generation, port);
  }

  void mode(std::string_view control) { standin::write_control(m_where, control); }

  EngineLink link() { return EngineLink{m_endpoint, *m_cache, m_app->runtime()}; }
  // A cache of its own: the next exchange builds a client and challenges the engine.
  void fresh_cache() { m_cache = std::make_unique<EngineClientCache>(); }
  EngineClientCache::State cache_state() {
    const auto now = m_endpoint.snapshot();
    return m_cache->state_of(now.generation, now.port);
  }

  std::expected<EngineHealth, EngineError> health(Budget budget = HEALTH_BUDGET) {
    return check_engine_health(link(), budget, init_engine_token(), fresh_nonce(), m_endpoint.snapshot());
  }

  // As the page calls it: the body's value, and the argument text that holds the body as the page
  // wrote it.
  fw::Answer post(std::string_view endpoint, std::string_view body_json, std::optional<std::uint64_t> timeout_ms = {}) {
    const json::Document body = parse_json(body_json);
    std::string arguments = R"({ "endpoint": )" + json::quoted_whole(endpoint) + R"(, "body": )";
    arguments.append(body_json).append(timeout_ms ? R"(, "timeoutMs": )" + std::to_string(*timeout_ms) : "");
    arguments += " }";
    return engine_post_with(link(), endpoint, body, timeout_ms, arguments);
  }

  // Requests that reached the stand-in, of one area ("challenge", "health", "proxy", "status").
  std::size_t requests_of(std::string_view area) {
    std::size_t n = 0;
    for (const auto& record : standin::log_events(m_where, "request")) {
      if (record["area"] == area) ++n;
    }
    return n;
  }
  std::size_t all_requests() { return standin::log_events(m_where, "request").size(); }

  TempDir m_tmp;
  standin::Install m_where;
  std::unique_ptr<fw::App> m_app;
  EngineEndpoint m_endpoint;
  std::unique_ptr<EngineClientCache> m_cache = std::make_unique<EngineClientCache>();
  std::optional<standin::Running> m_engine;
  std::uint16_t m_port = 0;
};

// ---------------------------------------------------------------------------------------------
// The identity challenge

TEST_F(EngineExchange, TheChallengeInEveryAnswerMode) {
  start();
  using State = EngineClientCache::State;
  constexpr EngineError too_large = EngineError::identity_response_too_large;
  constexpr EngineError unreadable = EngineError::identity_response_unreadable;
  struct Case {
    const char* challenge;             // the stand-in's challenge area
    std::optional<EngineError> error;  // none: the engine passes, and its health is read
  };
  const std::vector<Case> cases = {
      {R"("normal")", std::nullopt},
      {R"("wrong-proof")", EngineError::identity_proof_mismatch},
      // Its proof is right, but it says it is not ready.
      {R"("ok-false")", EngineError::identity_proof_mismatch},
      {R"("proof-padded")", EngineError::identity_proof_mismatch},
      {R"("missing-ok")", EngineError::identity_response_invalid},
      {R"("missing-proof")", EngineError::identity_response_invalid},
      {R"("duplicate-ok")", EngineError::identity_response_invalid},
      {R"("duplicate-proof")", EngineError::identity_response_invalid},
      {R"("trailing-text")", EngineError::identity_response_invalid},
      {R"("not-json")", EngineError::identity_response_invalid},
      {R"({"mode":"normal","body":"{\"ok\":true,\"proof\":1}"})", EngineError::identity_response_invalid},
      {R"("body-8192")", std::nullopt},
      {R"({"mode":"body-8192","chunked":true})", std::nullopt},
      {R"("body-8193")", too_large},
      {R"({"mode":"body-8193","chunked":true})", too_large},
      {R"({"mode":"normal","truncate":true})", unreadable},
      {R"("status-403")", EngineError::identity_challenge_rejected},
      {R"("status-500")", EngineError::identity_challenge_rejected},
      {R"("status-302")", EngineError::identity_challenge_rejected},
      // Later than the challenge's own limit (1.5 s), though well inside the health budget.
      {R"("slow")", EngineError::identity_challenge_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    mode(std::string(R"({"challenge":)") + c.challenge + "}");
    fresh_cache();
    const std::size_t health_before = requests_of("health");
    auto checked = health();
    if (!c.error) {
      ASSERT_TRUE(checked) << error_text(checked.error());
      EXPECT_TRUE(checked->ok);
      EXPECT_EQ(cache_state(), State::Verified);
      EXPECT_EQ(requests_of("health"), health_before + 1);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
      // A failed challenge empties the entry, and nothing more is asked of that engine.
      EXPECT_EQ(cache_state(), State::Empty);
      EXPECT_EQ(requests_of("health"), health_before);
    }
  }
}

TEST_F(EngineExchange, TheChallengeParametersAreCheckedBeforeAnythingIsSent) {
  start();
  auto built = build_engine_client(m_app->runtime(), m_port, generate_engine_tls_identity().certificate_pem);
  ASSERT_TRUE(built);
  const std::string good = fresh_nonce();
  const crypto::SecretBytes empty_token;
  struct Case {
    const char* name;
    std::string nonce;
    Budget budget;
    bool token;
    std::uint16_t port;
    std::optional<EngineError> error;  // none: passes
  };
  const std::vector<Case> cases = {
      {"a fresh nonce", good, 1s, true, m_port, std::nullopt},
      {"22 bytes", std::string(22, 'a'), 1s, true, m_port, std::nullopt},
      {"128 bytes", std::string(128, '_'), 1s, true, m_port, std::nullopt},
      {"21 bytes", std::string(21, 'a'), 1s, true, m_port, EngineError::identity_parameters_rejected},
      {"129 bytes", std::string(129, 'a'), 1s, true, m_port, EngineError::identity_parameters_rejected},
      {"a plus sign", good.substr(0, 30) + "+", 1s, true, m_port, EngineError::identity_parameters_rejected},
      {"a padding sign", good + "=", 1s, true, m_port, EngineError::identity_parameters_rejected},
      {"an ampersand", good + "&x", 1s, true, m_port, EngineError::identity_parameters_rejected},
      {"no budget", good, Budget::zero(), true, m_port, EngineError::identity_parameters_rejected},
      {"no token", good, 1s, false, m_port, EngineError::identity_parameters_rejected},
      {"port 0", good, 1s, true, 0, EngineError::identity_parameters_rejected},
      // The snapshot names another port than the one asked for.
      {"another port", good, 1s, true, static_cast<std::uint16_t>(m_port + 1), EngineError::endpoint_changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = requests_of("challenge");
    auto verified =
        verify_engine_identity(m_endpoint, m_endpoint.snapshot(), c.budget, **built, engine_base_url(m_port),
                               c.token ? init_engine_token() : empty_token, c.nonce, c.port);
    EXPECT_EQ(verified ? std::nullopt : std::optional(verified.error()), c.error);
    EXPECT_EQ(requests_of("challenge"), before + (c.error ? 0u : 1u));
  }
  EXPECT_FALSE(nonce_has_invalid_char("azAZ09-_"));
  for (std::string_view bad : {"a b", "a/b", "a.b", "a%41", "\xc3\xa9"})
    EXPECT_TRUE(nonce_has_invalid_char(bad)) << bad;
}

TEST_F(EngineExchange, OnlyOurEngineOverTlsGetsARequest) {
  const auto stranger = create_engine_tls_identity();
  ASSERT_TRUE(stranger);
  struct Case {
    const char* name;
    std::string control;
  };
  const std::vector<Case> cases = {
      {"a certificate of another identity", R"({"process":"wrong-certificate","wrongCertPem":)" +
                                                json::quoted_whole(stranger->certificate_pem) + R"(,"wrongKeyPem":)" +
                                                json::quoted_whole(stranger->private_key_pem.view()) + "}"},
      {"plain HTTP", R"({"process":"plain-http"})"},
      {"a handshake that never ends", R"({"process":"stall-handshake"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.control);
    fresh_cache();
    auto checked = health(500ms);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), EngineError::identity_challenge_failed);
    EXPECT_EQ(cache_state(), EngineClientCache::State::Empty);
    // Nor does a proxied request get through to it.
    EXPECT_EQ(post("/api/echo", "{}", 500).json, error_of(EngineError::identity_challenge_failed));
    EXPECT_EQ(all_requests(), 0u);
    m_engine.reset();
    std::filesystem::remove(m_where.log);
  }
}

// ---------------------------------------------------------------------------------------------
// Health

TEST_F(EngineExchange, HealthAnswers) {
  start();
  using State = EngineClientCache::State;
  const std::string too_large = error_of(EngineError::health_response_too_large);
  const std::string unreadable = error_of(EngineError::health_response_unreadable);
  struct Case {
    const char* health;  // the stand-in's health area
    std::string answer;  // the command's answer: a value, or an error
    State after;         // the cache entry after the check
  };
  const std::vector<Case> cases = {
      {R"("normal")", R"({"ok":true,"ephemerisPresent":false})", State::Verified},
      {R"("ok-false")", R"({"ok":false,"ephemerisPresent":false})", State::Verified},
      {R"("ok-only")", R"({"ok":true})", State::Verified},
      {R"("ephemeris-null")", R"({"ok":true})", State::Verified},
      {R"({"mode":"raw","body":"{\"ephemerisPresent\":true,\"ok\":true,\"other\":[1]}"})",
       R"({"ok":true,"ephemerisPresent":true})", State::Verified},
      {R"("body-8192")", R"({"ok":true})", State::Verified},
      {R"({"mode":"body-8192","chunked":true})", R"({"ok":true})", State::Verified},
      // A refused or unreadable answer keeps the entry; no answer or a failed read empties it.
      {R"("empty-object")", error_of(EngineError::health_response_invalid), State::Verified},
      {R"("ok-string")", error_of(EngineError::health_response_invalid), State::Verified},
      {R"("duplicate-ok")", error_of(EngineError::health_response_invalid), State::Verified},
      {R"("trailing-text")", error_of(EngineError::health_response_invalid), State::Verified},
      {R"("not-json")", error_of(EngineError::health_response_invalid), State::Verified},
      {R"({"mode":"raw","body":"{\"ok\":true,\"ephemerisPresent\":\"yes\"}"})",
       error_of(EngineError::health_response_invalid), State::Verified},
      {R"("status-503")", error_of(EngineError::health_rejected), State::Verified},
      {R"("status-301")", error_of(EngineError::health_rejected), State::Verified},
      {R"("body-8193")", too_large, State::Empty},
      {R"({"mode":"body-8193","chunked":true})", too_large, State::Empty},
      {R"({"mode":"normal","truncate":true})", unreadable, State::Empty},
      {R"({"mode":"normal","chunked":true,"bodyDelayMs":5000})", unreadable, State::Empty},
      {R"({"mode":"slow","delayMs":5000})", error_of(EngineError::health_failed), State::Empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health);
    // A verified client first, so that the case is the health request alone.
    mode("{}");
    fresh_cache();
    ASSERT_TRUE(health());
    mode(std::string(R"({"health":)") + c.health + "}");
    const fw::Answer answer = engine_health_with(link());
    EXPECT_EQ(answer.json, c.answer);
    EXPECT_EQ(answer.ok, c.answer.front() == '{');
    EXPECT_EQ(cache_state(), c.after);
  }
}

TEST_F(EngineExchange, TheCommandsAnswerWithoutAnEngine) {
  // No engine published yet.
  EXPECT_EQ(engine_health_with(link()).json, error_of(EngineError::unavailable));
  EXPECT_EQ(post("/api/echo", "{}").json, error_of(EngineError::unavailable));
  start();
  EXPECT_EQ(all_requests(), 0u);
  // The engine ends: its port is withdrawn, and nothing is tried.
  m_engine.reset();
  publish(0);
  EXPECT_EQ(engine_health_with(link()).json, error_of(EngineError::unavailable));
  EXPECT_EQ(post("/api/echo", "{}").json, error_of(EngineError::unavailable));
}

// ---------------------------------------------------------------------------------------------
// The cache

TEST_F(EngineExchange, OneChallengePerEngineAndAnotherAfterAFailedExchange) {
  start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(health());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(post("/api/echo", "{}").ok);
  EXPECT_EQ(requests_of("challenge"), 1u);
  EXPECT_EQ(requests_of("health"), 3u);

  // An exchange without an answer: the next one challenges again.
  mode(R"({"health":{"mode":"slow","delayMs":3000}})");
  EXPECT_EQ(failure(health(300ms)), EngineError::health_failed);
  mode("{}");
  ASSERT_TRUE(health());
  EXPECT_EQ(requests_of("challenge"), 2u);
  // A rejected answer does not.
  mode(R"({"health":"status-500"})");
  EXPECT_EQ(failure(health()), EngineError::health_rejected);
  mode("{}");
  ASSERT_TRUE(health());
  EXPECT_EQ(requests_of("challenge"), 2u);

  // A new launch on the same port is another engine: challenged again.
  publish(m_port);
  ASSERT_TRUE(health());
  EXPECT_EQ(requests_of("challenge"), 3u);
}

TEST_F(EngineExchange, TheCacheTouchesOnlyItsOwnEntry) {
  start();
  const std::string& certificate = generate_engine_tls_identity().certificate_pem;
  EngineClientCache cache;
  const std::uint16_t P = m_port;
  const auto P1 = static_cast<std::uint16_t>(m_port + 1);
  using State = EngineClientCache::State;
  auto first = cache.cached_engine_client(m_app->runtime(), 1, P, certificate);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->verified);
  cache.mark_engine_client_verified(1, P);
  auto again = cache.cached_engine_client(m_app->runtime(), 1, P, certificate);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->verified);
  EXPECT_EQ(again->client, first->client);
  // A newer engine replaces the entry; a late mark or invalidation for the old one changes nothing.
  auto newer = cache.cached_engine_client(m_app->runtime(), 2, P, certificate);
  ASSERT_TRUE(newer);
  EXPECT_NE(newer->client, first->client);
  cache.mark_engine_client_verified(1, P);
  EXPECT_EQ(cache.state_of(2, P), State::Unverified);
  cache.mark_engine_client_verified(2, P);
  cache.invalidate_engine_client(1, P);
  cache.invalidate_engine_client(2, P1);
  EXPECT_EQ(cache.state_of(2, P), State::Verified);
  cache.invalidate_engine_client(2, P);
  EXPECT_EQ(cache.state_of(2, P), State::Empty);
  // A certificate that cannot be read builds nothing and leaves the entry as it was.
  ASSERT_TRUE(cache.cached_engine_client(m_app->runtime(), 3, P, certificate));
  for (std::string_view bad : {"", "not a certificate"}) {
    auto refused = cache.cached_engine_client(m_app->runtime(), 4, P, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError::client_not_created);
    EXPECT_EQ(cache.state_of(3, P), State::Unverified);
  }
  // The first client still works for whoever holds it, though the cache has let it go.
  const std::size_t before = requests_of("health");
  auto held = first->client->send({"GET", engine_base_url(m_port) + "/api/health", {}, std::nullopt, 5s});
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->status(), 200);
  EXPECT_EQ(requests_of("health"), before + 1);
}

TEST_F(EngineExchange, ConcurrentRequestsEachGetTheirOwnAnswer) {
  start();
  constexpr int N = 12;
  std::vector<std::future<fw::Answer>> answers;
  for (int i = 0; i < N; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return post("/api/echo", R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(50'000, 'p') + "\"}");
    }));
  }
  for (int i = 0; i < N; ++i) {
    const fw::Answer answer = answers[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
    const json::Document doc = parse_json(answer.json);
    const json::Document sent = parse_json(doc["body"]["body"].as_string());
    EXPECT_EQ(sent["n"], i);
  }
  // Each may have challenged the unverified engine, none more than once.
  EXPECT_GE(requests_of("challenge"), 1u);
  EXPECT_LE(requests_of("challenge"), static_cast<std::size_t>(N));
  EXPECT_EQ(requests_of("proxy"), static_cast<std::size_t>(N));
}

// ---------------------------------------------------------------------------------------------
// The request proxy

TEST(EnginePath, TheEndpointRule) {
  struct Case {
    std::string_view endpoint;
    bool allowed;
  };
  const Case cases[] = {
      {"/api/chart", true},
      {"/api/v1/chart-2/natal_x.json", true},
      {"/api/.../x", true},
      {"/api/a", true},
      {"/api/", false},
      {"/api", false},
      {"/api//chart", false},
      {"/api/chart/", false},
      {"/api/./chart", false},
      {"/api/../chart", false},
      {"/api/chart/..", false},
      {"/api/a b", false},
      {"/api/caf\xc3\xa9", false},
      {"/api/chart?x=1", false},
      {"/api/chart#x", false},
      {"/api/ch%61rt", false},
      {"/api/a\\b", false},
      {"/API/chart", false},
      {"/Api/chart", false},
      {"api/chart", false},
      {"/other/chart", false},
      {"https://127.0.0.1/api/chart", false},
      {"", false},
      {std::string_view("/api/a\0b", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_engine_path(c.endpoint), c.allowed) << c.endpoint;
}

TEST_F(EngineExchange, TheTimeoutIsOneToSixHundredThousandMilliseconds) {
  start();
  ASSERT_TRUE(health());  // verified, so the tiny budget below meets the request itself
  struct Case {
    std::optional<std::uint64_t> timeout_ms;
    std::vector<std::string> answers;  // any of these errors; empty: an answer of the engine
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {600'000, {}},
      {0, {error_of(EngineError::request_timeout_invalid)}},
      {600'001, {error_of(EngineError::request_timeout_invalid)}},
      {UINT64_MAX, {error_of(EngineError::request_timeout_invalid)}},
      // A budget of 1 ms for an answer 300 ms away: accepted, and used up.
      {1, {error_of(EngineError::request_timed_out), error_of(EngineError::request_failed)}},
  };
  mode(R"({"proxy":{"mode":"normal","delayMs":300}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms ? std::to_string(*c.timeout_ms) : "absent");
    const fw::Answer answer = post("/api/echo", "{}", c.timeout_ms);
    if (c.answers.empty()) {
      EXPECT_TRUE(answer.ok) << answer.json;
    } else {
      EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), answer.json), c.answers.end()) << answer.json;
    }
  }
  // An invalid endpoint is refused before the timeout is looked at.
  EXPECT_EQ(post("/api/", "{}", 0).json, error_of(EngineError::request_refused));
}

TEST_F(EngineExchange, TheRequestAsTheEngineReceivesIt) {
  start();
  const fw::Answer answer = post("/api/echo", R"({"b":[1,2.0,-3],"a":"\u00e9\n"} )");
  ASSERT_TRUE(answer.ok) << answer.json;
  const json::Document doc = parse_json(answer.json);
  ASSERT_TRUE(answer.json.starts_with(R"({"status":200,"body":{)")) << answer.json.substr(0, 60);
  const json::Value& echo = doc["body"];
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/api/echo");
  EXPECT_EQ(echo["authorization"], "valid");
  // The body as compact JSON of the value (members in the value's order).
  EXPECT_EQ(echo["body"], "{\"a\":\"\xc3\xa9\\n\",\"b\":[1,2.0,-3]}");
  std::set<std::string> names;
  for (const auto& header : echo["headers"].items()) {
    std::string name(header[0].as_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    names.insert(name);
    if (name == "content-type") {
      EXPECT_EQ(header[1], "application/json");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "authorization", "content-length"}));
  const auto logged = standin::log_events(m_where, "request");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back()["httpVersion"], "1.1");
  // The token never comes back in an answer, a log or an error.
  const std::string token(init_engine_token().view());
  EXPECT_EQ(answer.json.find(token), std::string::npos);
  EXPECT_EQ(test::read_file(m_where.log).find(token), std::string::npos);
}

TEST_F(EngineExchange, TheBodyGoesOutAsCompactJsonOfItsValue) {
  start();
  // However the page wrote it, the engine receives the compact text of the value: the page's own
  // bytes where they are that text already, the value written anew where they are not.
  const std::vector<std::string> bodies = {
      R"({"a":[1,2.0,-3,1e+21],"b":{"":null,"c":"\"\n\u001f"}})",
      "[\"\xc3\xa9\xe2\x82\xac\"]",
      "\"text\"",
      "12",
      "null",
      R"({"b":1,"a":2})",
      R"({"a": [1, 2]})",
      R"({"a":1.50,"b":1E5,"c":-0,"d":0.1e1})",
      R"(["\/","\u0041","\u00e9","\u001F","\b","\u0008"])",
      "[1,\n2]",
      R"({"\u0062":1,"a":{"y":2,"x":1}})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const fw::Answer answer = post("/api/echo", body);
    ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
    const json::Document echo = parse_json(answer.json);
    EXPECT_EQ(echo["body"]["body"], json::encode_json_value(parse_json(body)).value());
  }
}

TEST_F(EngineExchange, TheAnswerCarriesTheEnginesBodyAsCompactJsonOfItsValue) {
  start();
  ASSERT_TRUE(health());
  // What every answer's bytes have always been: the status, then the body read as a value and
  // written compactly; or, when it does not read, the error. Texts already in that compact form
  // come out the same as those that are not.
  const auto expected = [](long status, std::string_view text) {
    auto value = json::read_json(text);
    if (!value) return error_of(EngineError::response_not_json);
    std::string out;
    EXPECT_TRUE(json::ObjectWriter(out)
                    .unsigned_integer("status", static_cast<std::uint64_t>(status))
                    .value("body", *value)
                    .finish());
    return out;
  };
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    long status = 200;
    bool chunked = false;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,2.0,-3,1e+21,1.5e-7],"b":{"":null,"c":"\"\\\n\u001f"},"d":true})"},
      {R"({"a":[1,2.0,-3,1e+21,1.5e-7],"b":{"":null,"c":"\"\\\n\u001f"},"d":true})", 200, true},
      {"\"\x7f\"", 200, true},
      {R"("\u007f")"},
      {R"({"error":"not found"})", 404},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", 500},
      {"0"},
      {"-0"},
      {"2.0"},
      {"1.50"},
      {"1E5"},
      {"18446744073709551616"},
      {"[]"},
      {"{}"},
      {R"({"b":1,"a":2})"},
      {R"({"a":1,"a":2})"},
      {"{\"a\": 1}"},
      {" {}"},
      {"{}\n"},
      {R"(["\/","\u0041","\u001F","\u0008"])"},
      {R"({"\u001f":1," ":2})"},
      {R"({" ":2,"\u001f":1})"},
      {nested(127)},
      {nested(128)},
      {"\"\xff\""},
      {"\"\xed\xa0\x80\""},
      {""},
      {"[1,]"},
      {"{}x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    mode(R"({"proxy":{"mode":"raw","status":)" + std::to_string(c.status) + R"(,"chunked":)" +
         (c.chunked ? "true" : "false") + R"(,"bodyBase64":")" + crypto::encode_base64(c.text) + "\"}}");
    const fw::Answer answer = post("/api/echo", "{}");
    EXPECT_EQ(answer.json, expected(c.status, c.text));
    EXPECT_EQ(answer.ok, answer.json.front() == '{');
  }
}

TEST_F(EngineExchange, EveryStatusIsPassedOnAndOnlyJsonIsAnAnswer) {
  start();
  ASSERT_TRUE(health());
  struct Case {
    std::string endpoint;
    std::string proxy;   // the stand-in's proxy area (for /api/echo)
    std::string answer;  // exact, or an error
  };
  const std::vector<Case> cases = {
      {"/api/status/200", "normal", R"({"status":200,"body":{"status":200}})"},
      {"/api/status/404", "normal", R"({"status":404,"body":{"status":404}})"},
      {"/api/status/500", "normal", R"({"status":500,"body":{"status":500}})"},
      {"/api/status/503", "normal", R"({"status":503,"body":{"status":503}})"},
      // A redirect is an answer like any other; the address it names is never asked.
      {"/api/status/302", "normal", R"({"status":302,"body":{"status":302}})"},
      {"/api/status/307", "normal", R"({"status":307,"body":{"status":307}})"},
      {"/api/echo", R"({"mode":"redirect","status":303,"location":"/api/status/200"})",
       R"({"status":303,"body":{"redirected":true}})"},
      {"/api/status/204", "normal", error_of(EngineError::response_not_json)},
      {"/api/echo", R"("not-json")", error_of(EngineError::response_not_json)},
      {"/api/echo", R"({"mode":"raw","status":500,"body":"oops"})", error_of(EngineError::response_not_json)},
      {"/api/echo", R"({"mode":"raw","status":200,"body":"{\"z\":1,\"a\":{\"y\":null,\"b\":1.50}} \n"})",
       R"({"status":200,"body":{"a":{"b":1.5,"y":null},"z":1}})"},
      {"/api/echo", R"({"mode":"raw","status":200,"body":"{\"a\":1,\"a\":2}"})",
       error_of(EngineError::response_not_json)},
      {"/api/missing", "normal", R"({"status":404,"body":{"error":"not found"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.proxy);
    mode(R"({"proxy":)" + (c.proxy == "normal" ? std::string(R"("normal")") : c.proxy) + "}");
    const std::size_t before = all_requests();
    const fw::Answer answer = post(c.endpoint, "{}");
    EXPECT_EQ(answer.json, c.answer);
    EXPECT_EQ(answer.ok, c.answer.front() == '{');
    EXPECT_EQ(all_requests(), before + 1) << "one request, never a second for a redirect";
  }
  // An answer that is not JSON keeps the client; the next request needs no challenge.
  EXPECT_EQ(requests_of("challenge"), 1u);
}

TEST_F(EngineExchange, BodiesUpToSixtyFourMebibytesBothWays) {
  start();
  const std::size_t LIMIT = PROXY_BODY_MAX_BYTES;
  struct Case {
    const char* name;
    std::string proxy;  // the stand-in's proxy area
    std::size_t request_bytes;
    std::optional<EngineError> error;  // none: answered 200
    bool sent = true;
  };
  const std::vector<Case> cases = {
      {"a request body of exactly the limit", R"("digest")", LIMIT, std::nullopt},
      {"a request body one byte over", R"("digest")", LIMIT + 1, EngineError::request_body_too_large, false},
      {"an announced answer of exactly the limit", R"({"mode":"large","bytes":)" + std::to_string(LIMIT) + "}", 2,
       std::nullopt},
      {"a chunked answer of exactly the limit",
       R"({"mode":"large","chunked":true,"chunkBytes":1048576,"bytes":)" + std::to_string(LIMIT) + "}", 2,
       std::nullopt},
      {"an announced answer one byte over", R"({"mode":"large","bytes":)" + std::to_string(LIMIT + 1) + "}", 2,
       EngineError::response_too_large},
      {"a chunked answer one byte over",
       R"({"mode":"large","chunked":true,"chunkBytes":1048576,"bytes":)" + std::to_string(LIMIT + 1) + "}", 2,
       EngineError::response_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode(R"({"proxy":)" + c.proxy + "}");
    const std::size_t before = requests_of("proxy");
    const fw::Answer answer = post("/api/echo", json_string_of(c.request_bytes));
    if (!c.error) {
      ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
      const json::Document doc = parse_json(answer.json);
      EXPECT_EQ(doc["status"], 200);
      if (c.request_bytes > 2) {
        EXPECT_EQ(doc["body"]["bodyBytes"], c.request_bytes);
      } else {
        EXPECT_EQ(doc["body"].as_string().size(), LIMIT - 2);
      }
    } else {
      EXPECT_EQ(answer.json, error_of(*c.error));
    }
    EXPECT_EQ(requests_of("proxy"), before + (c.sent ? 1u : 0u));
  }
}

// vl-harness gives every answer back once it has written it (memory::keep_text), as done here.
// The next large answer is read into that buffer rather than into fresh memory, and carries its
// own bytes alone, whatever answer the buffer held before.
TEST_F(EngineExchange, AGivenBackAnswerHoldsTheNextLargeAnswerAndNothingElse) {
  start();
  ASSERT_TRUE(health());
  // What earlier tests kept is taken out and let go, so that there is room to keep.
  for (std::size_t i = 0; i < memory::KEPT_COUNT; ++i) (void)memory::take_text(memory::KEPT_MIN_BYTES);
  constexpr std::size_t MIB = 1024 * 1024;
  const auto large = [](std::size_t bytes) { return R"({"mode":"large","bytes":)" + std::to_string(bytes) + "}"; };
  const auto answer_of = [](std::size_t bytes) { return R"({"status":200,"body":)" + json_string_of(bytes) + "}"; };
  struct Case {
    const char* name;
    std::string proxy;     // the stand-in's proxy area
    std::string expected;  // the exact answer
    bool reused = true;    // in the buffer the last large answer was given back in
  };
  const std::vector<Case> cases = {
      {"a large answer", large(3 * MIB), answer_of(3 * MIB), false},
      {"a smaller one after it", large(2 * MIB), answer_of(2 * MIB)},
      {"one not in compact form, written anew from its value",
       R"({"mode":"raw","status":200,"body":" )" + json::quoted_whole(json_string_of(MIB + 5)).substr(1) + "}",
       answer_of(MIB + 5)},
  };
  const char* last = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode(R"({"proxy":)" + c.proxy + "}");
    fw::Answer answer = post("/api/echo", "{}");
    EXPECT_TRUE(answer.json == c.expected) << answer.json.size() << " bytes: " << answer.json.substr(0, 80);
    if (c.reused) {
      EXPECT_EQ(static_cast<const void*>(answer.json.data()), static_cast<const void*>(last));
    }
    last = answer.json.data();
    memory::keep_text(std::move(answer.json));
  }
}

TEST_F(EngineExchange, SlowAndBrokenAnswersWithinTheBudget) {
  start();
  constexpr EngineError unreadable = EngineError::response_unreadable;
  struct Case {
    const char* proxy;
    std::uint64_t timeout_ms;
    std::optional<EngineError> error;  // none: answered
  };
  const std::vector<Case> cases = {
      {R"("slow-headers")", 10'000, std::nullopt},
      {R"("slow-headers")", 500, EngineError::request_failed},
      {R"({"mode":"slow-body","chunkBytes":16})", 10'000, std::nullopt},
      {R"({"mode":"slow-body","chunkBytes":16})", 500, unreadable},
      {R"({"mode":"chunked","chunkBytes":16,"bodyDelayMs":2000})", 500, unreadable},
      {R"("truncated")", 10'000, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxy) + " in " + std::to_string(c.timeout_ms) + " ms");
    mode("{}");
    ASSERT_TRUE(health());  // verified: the budget is the request's alone
    mode(std::string(R"({"proxy":)") + c.proxy + "}");
    const fw::Answer answer = post("/api/echo", "{}", c.timeout_ms);
    if (!c.error) {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(cache_state(), EngineClientCache::State::Verified);
    } else {
      EXPECT_EQ(answer.json, error_of(*c.error));
      // No answer, or a body that could not be read: the next exchange challenges again.
      EXPECT_EQ(cache_state(), EngineClientCache::State::Empty);
    }
  }
}

TEST_F(EngineExchange, AnEngineReplacedDuringARequestEndsIt) {
  start();
  ASSERT_TRUE(health());
  struct Case {
    const char* name;
    std::string control;
    bool health;
  };
  const std::vector<Case> cases = {
      {"while the request waits for its head", R"({"proxy":{"mode":"normal","delayMs":1500}})", false},
      {"while the body comes", R"({"proxy":{"mode":"normal","bodyDelayMs":1500,"chunkBytes":16}})", false},
      {"during a health check", R"({"health":{"mode":"normal","delayMs":1500}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verified first: the request is the only one the engine gets.
    mode("{}");
    ASSERT_TRUE(health());
    mode(c.control);
    const std::size_t before = all_requests();
    // Either way the answer the page would get.
    auto pending = std::async(std::launch::async, [this, &c] {
      if (!c.health) return post("/api/echo", "{}").json;
      const auto failed = failure(health());
      return failed ? error_of(*failed) : std::string("healthy");
    });
    // Once the engine has the request, a new launch takes over (here on the same port: only the
    // generation moves).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (all_requests() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    publish(m_port);
    const std::string got = pending.get();
    EXPECT_EQ(got, error_of(EngineError::endpoint_changed));
  }
}

}  // namespace
}  // namespace vl::engine
