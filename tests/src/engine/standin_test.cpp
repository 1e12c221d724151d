// The stand-in engine, started through core/os the way a launch starts an engine, with this
// process's token and TLS identity: its ready line read by the engine's reader, HTTPS trusting only
// that identity, the identity proof checked with our own HMAC and readiness label, its start log,
// and every misbehaviour mode the engine tests rely on.
#include "standin.hpp"

#include "launch.hpp"
#include "ready.hpp"
#include "tls_identity.hpp"
#include "token.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/crypto/token.hpp"
#include "vl/engine/limits.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vl::engine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::Request;
using standin::Response;

constexpr auto START_TIMEOUT = 20s;

using vl::test::TempDir;

// Lowercases byte by byte, casting each char through unsigned char first, because std::tolower on
// a negative char value is undefined; header() relies on it to compare header names without regard
// to case.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of header `name` in an answer, or nothing.
std::optional<std::string> header(const Response& r, std::string_view name) {
  // Returns the value of the first header line whose text before its first colon, lowercased,
  // equals `name`, so `name` must already be lowercase. Lines without a colon are skipped. Only
  // leading spaces are stripped, so "Content-Length: 17" gives "17", and a value of only spaces
  // gives an empty string.
  for (const auto& line : r.headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != name) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
  return std::nullopt;
}

// If no nonce can be generated, a non-fatal failure is recorded and an empty string is returned,
// so the test goes on and then fails on the proof comparison instead of crashing.
std::string fresh_nonce() {
  auto nonce = crypto::generate_state_nonce();
  EXPECT_TRUE(nonce);
  return nonce ? *nonce : std::string();
}

// The proof an engine holding `token` must give for `nonce`: base64url of HMAC-SHA256 keyed by the
// token over the readiness label followed by the nonce.
std::string expected_proof(const crypto::SecretBytes& token, std::string_view nonce) {
  // The label comes first and the nonce is appended with no separator; changing that order or
  // adding a separator changes every MAC, and no engine proof would match.
  std::string message(READINESS_LABEL);
  message.append(nonce);
  const auto mac = crypto::hmac_sha256(
      token.span(),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  return crypto::encode_base64url(mac);
}

// The engine logs and echoes SHA-256 digests instead of secrets or large bodies, so tests compare
// those digests with this hex form of our own copy.
std::string sha256_hex(std::string_view text) { return crypto::to_hex(crypto::sha256(text)); }

// Each test gets a fresh temporary directory with the engine installed in it, so log files and
// control files never carry over between tests.
class Standin : public testing::Test {
protected:
  // m_where is built from m_tmp.path(). This works only because m_tmp is declared before m_where,
  // and members are initialised in declaration order.
  Standin() : m_where(standin::install(m_tmp.path())) {}

  // Later checks compare the engine's proof, log and certificate with what these return, so the
  // tests rely on repeated calls giving the same token and identity that start() passed on.
  const crypto::SecretBytes& token() const { return init_engine_token(); }
  const EngineTlsIdentity& identity() const { return generate_engine_tls_identity(); }

  // Starts the stand-in (after writing `control`, when given) and reads its ready phase.
  standin::Running start(std::string_view control = {}) {
    // The control file is written before launch so the engine reads it from the start. An empty
    // `control` writes nothing.
    if (!control.empty()) standin::write_control(m_where, control);
    auto running = standin::Running::start(m_where, token(), identity());
    // A failed start is thrown with its error text, which gtest reports as a test failure.
    if (!running) throw std::runtime_error(running.error());
    return std::move(*running);
  }

  // The port its primary server listens on, from its log.
  std::uint16_t listening_port(std::string_view role = "primary") {
    // Scans this install's "listening" log records and returns the first port logged for `role`.
    // If none is found, it records a failure and returns 0.
    for (const auto& record : standin::log_events(m_where, "listening")) {
      if (record["role"] == role) return static_cast<std::uint16_t>(record["port"].as_u64());
    }
    ADD_FAILURE() << "no " << role << " server in the log";
    return 0;
  }

  // Starts it in a well-behaved ready mode and answers the announced port.
  std::uint16_t start_ready(standin::Running& running) {
    // The ready-phase lines are fed to a fresh EngineReadyWatch, in the same way as a launch, so
    // the port returned is the one the real reader would accept. It is 0, with a failure recorded,
    // if the phase does not finish or nothing is accepted.
    auto phase = running.read_ready_phase(START_TIMEOUT);
    EXPECT_TRUE(phase.done) << running.drain_stderr();
    EngineReadyWatch watch;
    for (const auto& line : phase.lines) watch.offer(line);
    EXPECT_NE(watch.accepted(), 0) << running.drain_stderr();
    return watch.accepted();
  }

  Response get(std::uint16_t port, std::string path, long timeout_ms = 10000) {
    Request r;
    r.path = std::move(path);
    // The only certificate trusted is the engine identity's, so a reply proves the server holds
    // that identity.
    r.trusted_pem = identity().certificate_pem;
    r.timeout_ms = timeout_ms;
    return standin::exchange(port, r);
  }

  Response post(std::uint16_t port, std::string path, std::string body, bool with_token = true) {
    Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    r.trusted_pem = identity().certificate_pem;
    r.headers = {"content-type: application/json"};
    // With `with_token` false the authorization header is left out, which the proxy tests use to
    // get a 401.
    if (with_token) r.headers.push_back("authorization: Bearer " + std::string(token().view()));
    return standin::exchange(port, r);
  }

  TempDir m_tmp;
  standin::Install m_where;
};

// ---------------------------------------------------------------------------------------------
// The well-behaved engine

TEST_F(Standin, AnnouncesItsPortAndProvesTheTokenOverTlsTrustedByItsCertificateAlone) {
  auto engine = start();
  const std::uint16_t port = start_ready(engine);
  // The announced port must be the one the primary server logs as its listening port, not just any
  // well-formed port.
  ASSERT_EQ(port, listening_port());

  const std::string nonce = fresh_nonce();
  Response challenge = get(port, "/api/readyz?nonce=" + nonce);
  ASSERT_TRUE(challenge.ok) << challenge.error;
  EXPECT_EQ(challenge.status, 200);
  auto body = json::read_json(challenge.body);
  ASSERT_TRUE(body) << challenge.body;
  EXPECT_EQ((*body)["ok"], true);
  EXPECT_EQ((*body)["proof"], expected_proof(token(), nonce));
  // A proof computed for a different nonce must not match, which shows the answer depends on the
  // nonce rather than being fixed.
  EXPECT_NE((*body)["proof"], expected_proof(token(), fresh_nonce()));
  EXPECT_LE(challenge.body.size(), 8192u);

  Response health = get(port, "/api/health");
  ASSERT_TRUE(health.ok) << health.error;
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"ephemerisPresent":false})");

  Response echo = post(port, "/api/echo", R"({"a":[1,2.5,"x"]})");
  ASSERT_TRUE(echo.ok) << echo.error;
  EXPECT_EQ(echo.status, 200);
  auto echoed = json::read_json(echo.body);
  ASSERT_TRUE(echoed) << echo.body;
  EXPECT_EQ((*echoed)["method"], "POST");
  EXPECT_EQ((*echoed)["path"], "/api/echo");
  EXPECT_EQ((*echoed)["authorization"], "valid");
  EXPECT_EQ((*echoed)["body"], R"({"a":[1,2.5,"x"]})");
  // 17 is the byte count of {"a":[1,2.5,"x"]}: seventeen characters, all ASCII.
  EXPECT_EQ((*echoed)["bodyBytes"], 17);
  // The echo names the headers as sent, without the bearer token.
  EXPECT_NE(echo.body.find(R"(["content-type","application/json"])"), std::string::npos) << echo.body;
  // The token must not appear anywhere in the echo, including in the header list it returns.
  EXPECT_EQ(echo.body.find(token().view()), std::string::npos);

  Response teapot = post(port, "/api/status/418", "{}");
  ASSERT_TRUE(teapot.ok) << teapot.error;
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, R"({"status":418})");

  // Trusting another certificate, or nothing, the same engine is refused before any request.
  const auto stranger = create_engine_tls_identity();
  ASSERT_TRUE(stranger);
  Request other;
  other.trusted_pem = stranger->certificate_pem;
  Response refused = standin::exchange(port, other);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.curl_code, 60) << refused.error;  // CURLE_PEER_FAILED_VERIFICATION
  other.trusted_pem.clear();
  EXPECT_FALSE(standin::exchange(port, other).ok);
  // Four requests are logged: readyz, health, echo and status/418. The two refused connections
  // fail during the TLS handshake and never become requests.
  EXPECT_EQ(standin::log_events(m_where, "request").size(), 4u);
}

TEST_F(Standin, LogsItsStartWithTheContractVariablesButNeverTheSecrets) {
  // A directory passed as the fourth start argument becomes VL_EPHE_PATH, and health then reports
  // ephemerisPresent as true.
  const fs::path ephe = m_tmp.path() / "resources" / "engine-ephe";
  fs::create_directories(ephe);
  auto running = standin::Running::start(m_where, token(), identity(), ephe.string());
  ASSERT_TRUE(running) << running.error();
  const std::uint16_t port = start_ready(*running);
  Response health = get(port, "/api/health");
  EXPECT_EQ(health.body, R"({"ok":true,"ephemerisPresent":true})");

  auto starts = standin::log_events(m_where, "start");
  ASSERT_EQ(starts.size(), 1u);
  const json::Value& s = starts[0];
  EXPECT_EQ(s["pid"], static_cast<std::uint64_t>(running->pid()));
  ASSERT_EQ(s["args"].size(), 1u);
  EXPECT_EQ(s["args"][0], m_where.script.string());
  // The logged working directory is compared with the canonical script directory, so symlinks in
  // the temporary path do not cause a mismatch.
  EXPECT_EQ(fs::path(std::string(s["cwd"].as_string())), fs::canonical(m_where.script_dir));
  const json::Value& env = s["env"];
  EXPECT_EQ(env["VL_EPHE_PATH"], ephe.string());
  EXPECT_EQ(env["VL_ENGINE_PORT"], "0");
  EXPECT_EQ(env["VL_ENGINE_DEV"], "0");
  EXPECT_EQ(env["NODE_OPTIONS"], "--max-old-space-size=4096");
  EXPECT_EQ(env["VL_ENGINE_TLS_CERT"], identity().certificate_pem);
  // The token is logged only as its length, its character class and its SHA-256. Comparing that
  // digest with our own token proves the engine received this token without its text being
  // written.
  EXPECT_EQ(env["VL_ENGINE_TOKEN"]["length"], 43);
  EXPECT_EQ(env["VL_ENGINE_TOKEN"]["urlSafe"], true);
  EXPECT_EQ(env["VL_ENGINE_TOKEN"]["sha256"], sha256_hex(token().view()));
  EXPECT_EQ(env["VL_ENGINE_TLS_KEY"]["pkcs8"], true);
  EXPECT_EQ(env["VL_ENGINE_TLS_KEY"]["matchesCert"], true);
  EXPECT_EQ(env["VL_ENGINE_TLS_KEY"]["sha256"], sha256_hex(identity().private_key_pem.view()));

  // No line of the log holds the token or any line of the key's body.
  std::ifstream in(m_where.log);
  // The whole log is read as one string so that each secret can be searched for anywhere in it.
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find(token().view()), std::string::npos);
  std::istringstream key_lines{std::string(identity().private_key_pem.view())};
  for (std::string line; std::getline(key_lines, line);) {
    // The PEM armour lines are skipped because they hold no key material. Each remaining base64
    // line of the key body must be absent from the log.
    if (line.starts_with("-----")) continue;
    EXPECT_EQ(log.find(line), std::string::npos) << "the log holds a line of the private key";
  }
  // Only the permission bits are compared, and they must be exactly owner read and write.
  EXPECT_EQ(fs::status(m_where.log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// ---------------------------------------------------------------------------------------------
// Ready-line modes, read by the engine's own reader

TEST_F(Standin, ReadyLineModesAsTheReaderSeesThem) {
  struct Case {
    const char* mode;
    // For the modes marked true, the accepted port must equal the primary server's logged port.
    // For all other modes it must be 0.
    bool published;           // the reader accepts the primary server's port
    std::size_t dropped = 0;  // lines over the reader's cap
    bool on_stderr = false;   // the ready line went to standard error
  };
  const Case cases[] = {
      {"normal", true},
      {"absent", false},
      {"no-space", false},
      {"extra-key", false},
      {"string-port", false},
      {"port-70000", false},
      {"trailing-text", false},
      {"port-zero-first", true},
      {"crlf", true},
      {"stderr-only", false, 0, true},
      {"second-port", true},
      {"long-line", true, 1},
      {"long-line-no-lf", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ec;
    // The log is removed before each case so that listening_port reads only this start's records.
    // The error_code overload ignores a missing file.
    fs::remove(m_where.log, ec);
    // longLineBytes makes the long-line modes emit a 200000-byte line, which is larger than the
    // 65536-byte cap passed below. That line is dropped and counted once in phase.dropped.
    auto engine = start(std::string(R"({"ready":")") + c.mode + R"(","longLineBytes":200000})");
    auto phase = engine.read_ready_phase(START_TIMEOUT, 65536);
    ASSERT_TRUE(phase.done) << engine.drain_stderr();
    EXPECT_EQ(phase.dropped, c.dropped);
    EngineReadyWatch watch;
    std::size_t offered = 0;
    for (const auto& line : phase.lines) {
      // offered counts the lines for which offer() returns a port.
      if (watch.offer(line)) ++offered;
    }
    const std::uint16_t primary = listening_port();
    EXPECT_EQ(watch.accepted(), c.published ? primary : 0);
    // In second-port mode a second server really listens and is announced. The watch keeps the
    // first port and ignores the other, so exactly one offer returns a port.
    if (std::string_view(c.mode) == "second-port") {
      // The second server is real and announced, and still not taken.
      EXPECT_NE(listening_port("second"), 0);
      EXPECT_NE(listening_port("second"), primary);
      EXPECT_EQ(offered, 1u);
    }
    const std::string err = engine.drain_stderr();
    // Only the stderr-only mode may put the ready prefix on standard error.
    EXPECT_EQ(err.find("VL_ENGINE_READY ") != std::string::npos, c.on_stderr) << err;
  }
}

// ---------------------------------------------------------------------------------------------
// Process modes

TEST_F(Standin, ExitAfterEndsWithTheGivenCode) {
  auto engine = start(R"({"process":"exit-after","exitAfterMs":300,"exitCode":7})");
  // The 7 checked below comes from exitCode in the control, about 300 ms after start.
  auto status = engine.wait_for(START_TIMEOUT);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

TEST_F(Standin, StopListeningKeepsTheProcessButRefusesConnections) {
  auto engine = start(R"({"process":"stop-listening","stopListeningAfterMs":0})");
  const std::uint16_t port = start_ready(engine);
  // The engine stops listening only after it is ready, so the loop polls the log for up to 200 ×
  // 10 ms, about 2 s, before it tries to connect.
  for (int i = 0; i < 200 && standin::log_events(m_where, "stop-listening").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  Response r = get(port, "/api/health");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.curl_code, 7) << r.error;  // CURLE_COULDNT_CONNECT
  // A wait that returns nothing within 200 ms means the process is still running.
  EXPECT_FALSE(engine.wait_for(200ms)) << "the process must stay";
}

TEST_F(Standin, StopListeningAtARequestDropsThatRequest) {
  auto engine = start();
  const std::uint16_t port = start_ready(engine);
  ASSERT_TRUE(get(port, "/api/health").ok);
  // The mode is switched while the engine is running, by rewriting the control file. The next
  // request is the one dropped, and every later one cannot connect.
  standin::write_control(m_where, R"({"process":"stop-listening"})");
  Response dropped = get(port, "/api/health");
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(get(port, "/api/health").curl_code, 7);
  EXPECT_EQ(standin::log_events(m_where, "request-dropped").size(), 1u);
  EXPECT_FALSE(engine.wait_for(100ms));
}

TEST_F(Standin, StallHandshakeTakesTheConnectionAndNeverAnswers) {
  auto engine = start(R"({"process":"stall-handshake"})");
  const std::uint16_t port = start_ready(engine);
  const auto begun = std::chrono::steady_clock::now();
  // The client timeout is 600 ms. The elapsed-time check below allows 50 ms of slack under that
  // timeout.
  Response r = get(port, "/api/health", 600);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.curl_code, 28) << r.error;  // CURLE_OPERATION_TIMEDOUT
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 550ms);
  EXPECT_EQ(standin::log_events(m_where, "stalled-connection").size(), 1u);
}

TEST_F(Standin, WrongCertificateIsRefusedByAClientTrustingOurs) {
  const auto wrong = create_engine_tls_identity();
  ASSERT_TRUE(wrong);
  std::string control = R"({"process":"wrong-certificate","wrongCertPem":)";
  // The wrong certificate and key are embedded in the control as JSON strings, and the engine
  // serves them instead of this process's identity.
  control += json::quoted_whole(wrong->certificate_pem);
  control += R"(,"wrongKeyPem":)";
  control += json::quoted_whole(wrong->private_key_pem.view());
  control += "}";
  auto engine = start(control);
  const std::uint16_t port = start_ready(engine);
  Response ours = get(port, "/api/health");
  EXPECT_FALSE(ours.ok);
  EXPECT_EQ(ours.curl_code, 60) << ours.error;
  // The handshake fails before any HTTP is exchanged, so no request record may appear.
  EXPECT_TRUE(standin::log_events(m_where, "request").empty()) << "a request reached the wrong engine";
  Request theirs;
  theirs.trusted_pem = wrong->certificate_pem;
  // A client that trusts the other certificate is answered normally. This shows the refusal above
  // comes only from the certificate mismatch.
  EXPECT_EQ(standin::exchange(port, theirs).status, 200);
}

TEST_F(Standin, PlainHttpAnswersNoTls) {
  auto engine = start(R"({"process":"plain-http"})");
  const std::uint16_t port = start_ready(engine);
  Response tls = get(port, "/api/health");
  EXPECT_FALSE(tls.ok);
  EXPECT_EQ(tls.curl_code, 35) << tls.error;  // CURLE_SSL_CONNECT_ERROR
  Request plain;
  // Plain HTTP to the same port gets the normal health body.
  plain.https = false;
  Response r = standin::exchange(port, plain);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"ephemerisPresent":false})");
}

TEST_F(Standin, SigtermEndsItUnlessTheModeIgnoresIt) {
  {
    auto engine = start();
    start_ready(engine);
    auto status = engine.signal_and_wait(SIGTERM, START_TIMEOUT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  }
  auto engine = start(R"({"process":"ignore-sigterm"})");
  start_ready(engine);
  // No status within 500 ms means the engine survived SIGTERM. SIGKILL then ends it, and the test
  // checks the signal in its status.
  EXPECT_FALSE(engine.signal_and_wait(SIGTERM, 500ms));
  EXPECT_EQ(standin::log_events(m_where, "sigterm-ignored").size(), 1u);
  auto status = engine.signal_and_wait(SIGKILL, START_TIMEOUT);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(Standin, AGrandchildHoldsStandardOutputAfterTheEngineEnds) {
  auto engine = start(R"({"process":"grandchild-stdout","grandchildMs":60000})");
  start_ready(engine);
  auto records = standin::log_events(m_where, "grandchild");
  ASSERT_EQ(records.size(), 1u);
  // The grandchild's pid comes from the engine's own log record. It is killed directly below,
  // because killing the engine does not reach it.
  const auto grandchild = static_cast<pid_t>(records[0]["grandchildPid"].as_u64());
  ASSERT_GT(grandchild, 0);

  ASSERT_TRUE(engine.signal_and_wait(SIGKILL, START_TIMEOUT));
  // The engine is gone and reaped, yet its output does not end: the grandchild still holds it.
  pollfd p{engine.stdout_fd().get(), POLLIN, 0};
  // A poll timeout of 0 after 300 ms means no data and no end of file: the grandchild still holds
  // the write end of the pipe.
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
  EXPECT_TRUE(standin::wait_gone(grandchild, 10s));
  // Once the grandchild is gone, the pipe becomes readable.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::uint8_t byte;
  // A read of 0 bytes is end of file. value_or(99) makes a failed read count as a mismatch rather
  // than as 0.
  EXPECT_EQ(os::read_some(engine.stdout_fd().get(), {&byte, 1}).value_or(99), 0u) << "end of output";
}

// ---------------------------------------------------------------------------------------------
// Challenge, health and proxy modes, switched through the control file on one running engine

class StandinModes : public Standin {
protected:
  void SetUp() override {
    // One engine is started per test and kept in an optional so that it can be built in SetUp.
    // After that, every case switches modes only by rewriting the control file.
    m_engine.emplace(start());
    m_port = start_ready(*m_engine);
  }
  void mode(std::string_view control) { standin::write_control(m_where, control); }

  std::optional<standin::Running> m_engine;
  std::uint16_t m_port = 0;
};

TEST_F(StandinModes, ChallengeModes) {
  // Expected is the correct proof, and Other is a different proof of the same length. Padded is
  // the correct proof with "=" appended, Absent means no proof member, and Unread means the body
  // failed strict JSON reading, so no proof is checked.
  enum class Proof { Expected, Other, Padded, Absent, Unread };
  struct Case {
    const char* control;
    long status;
    Proof proof;
    std::optional<bool> ok;  // nothing: no ok member
    std::size_t size = 0;    // 0: any
    // When set, the body must fail json::read_json with this error kind, and the case ends there.
    std::optional<json::ReadErrorKind> strict_error = std::nullopt;
    bool chunked = false;
    std::chrono::milliseconds at_least = 0ms;
  };
  const Case cases[] = {
      {R"({})", 200, Proof::Expected, true},
      {R"({"challenge":"wrong-proof"})", 200, Proof::Other, true},
      {R"({"challenge":"ok-false"})", 200, Proof::Expected, false},
      {R"({"challenge":"proof-padded"})", 200, Proof::Padded, true},
      {R"({"challenge":"status-403"})", 403, Proof::Expected, true},
      {R"({"challenge":"body-8192"})", 200, Proof::Expected, true, 8192},
      {R"({"challenge":"body-8193"})", 200, Proof::Expected, true, 8193},
      {R"({"challenge":{"mode":"size","bytes":100000}})", 200, Proof::Expected, true, 100000},
      {R"({"challenge":"missing-ok"})", 200, Proof::Expected, std::nullopt},
      {R"({"challenge":"missing-proof"})", 200, Proof::Absent, true},
      {R"({"challenge":"duplicate-ok"})", 200, Proof::Unread, std::nullopt, 0, json::ReadErrorKind::DuplicateKey},
      {R"({"challenge":"duplicate-proof"})", 200, Proof::Unread, std::nullopt, 0, json::ReadErrorKind::DuplicateKey},
      {R"({"challenge":"trailing-text"})", 200, Proof::Unread, std::nullopt, 0, json::ReadErrorKind::Syntax},
      {R"({"challenge":"not-json"})", 200, Proof::Unread, std::nullopt, 0, json::ReadErrorKind::Syntax},
      {R"({"challenge":{"mode":"slow","delayMs":400}})", 200, Proof::Expected, true, 0, std::nullopt, false, 400ms},
      {R"({"challenge":{"mode":"normal","chunked":true}})", 200, Proof::Expected, true, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    mode(c.control);
    const std::string nonce = fresh_nonce();
    const auto begun = std::chrono::steady_clock::now();
    Response r = get(m_port, "/api/readyz?nonce=" + nonce);
    ASSERT_TRUE(r.ok) << r.error;
    // at_least is 0 except in the slow mode, where the answer must take at least delayMs, that is
    // 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, c.at_least);
    EXPECT_EQ(r.status, c.status);
    if (c.size != 0) {
      EXPECT_EQ(r.body.size(), c.size);
    }
    // A chunked answer carries transfer-encoding chunked and no content-length; every other answer
    // carries a content-length.
    EXPECT_EQ(header(r, "transfer-encoding") == "chunked", c.chunked);
    EXPECT_EQ(header(r, "content-length").has_value(), !c.chunked);
    auto body = json::read_json(r.body);
    if (c.strict_error) {
      ASSERT_FALSE(body) << r.body;
      EXPECT_EQ(body.error().kind, *c.strict_error);
      continue;
    }
    ASSERT_TRUE(body) << r.body;
    const std::string proof = expected_proof(token(), nonce);
    if (c.ok) {
      EXPECT_EQ((*body)["ok"], *c.ok);
    } else {
      EXPECT_FALSE(body->contains("ok"));
    }
    switch (c.proof) {
      case Proof::Expected: EXPECT_EQ((*body)["proof"], proof); break;
      case Proof::Other:
        EXPECT_NE((*body)["proof"], proof);
        // The wrong proof still has the same length as a real one, so only its value differs.
        EXPECT_EQ((*body)["proof"].as_string().size(), 43u);
        break;
      case Proof::Padded: EXPECT_EQ((*body)["proof"], proof + "="); break;
      case Proof::Absent: EXPECT_FALSE(body->contains("proof")); break;
      case Proof::Unread: break;
    }
  }
}

TEST_F(StandinModes, HealthModes) {
  struct Case {
    const char* control;
    long status;
    std::string body;  // exact, unless size is given
    std::size_t size = 0;
  };
  const Case cases[] = {
      {R"({})", 200, R"({"ok":true,"ephemerisPresent":false})"},
      {R"({"health":"ok-false"})", 200, R"({"ok":false,"ephemerisPresent":false})"},
      {R"({"health":"ok-only"})", 200, R"({"ok":true})"},
      {R"({"health":"empty-object"})", 200, R"({})"},
      {R"({"health":"ephemeris-null"})", 200, R"({"ok":true,"ephemerisPresent":null})"},
      {R"({"health":"ok-string"})", 200, R"({"ok":"true"})"},
      {R"({"health":"duplicate-ok"})", 200, R"({"ok":true,"ok":true})"},
      {R"({"health":"trailing-text"})", 200, R"({"ok":true} x)"},
      {R"({"health":"not-json"})", 200, "not json"},
      {R"({"health":"status-500"})", 500, R"({"ok":true,"ephemerisPresent":false})"},
      {R"({"health":{"mode":"raw","status":503,"body":"{\"ok\":false}"}})", 503, R"({"ok":false})"},
      {R"({"health":"body-8192"})", 200, "", 8192},
      {R"({"health":"body-8193"})", 200, "", 8193},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    mode(c.control);
    Response r = get(m_port, "/api/health");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status);
    // For the padded sizes only the length is compared. The body must still parse with ok true, so
    // the padding sits inside valid JSON.
    if (c.size != 0) {
      EXPECT_EQ(r.body.size(), c.size);
      auto body = json::read_json(r.body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["ok"], true);
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(StandinModes, ProxyModesOnEcho) {
  const std::string sent = R"({"k":"v"})";
  const std::string echo_path = "/api/echo";
  {
    mode(R"({"proxy":"slow-headers"})");
    const auto begun = std::chrono::steady_clock::now();
    Response r = post(m_port, echo_path, sent);
    EXPECT_EQ(r.status, 200);
    // slow-headers must hold back the response for at least 2 s, yet still answer 200.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 2s);
  }
  {
    mode(R"({"proxy":{"mode":"slow-body","bodyDelayMs":500,"chunkBytes":10}})");
    const auto begun = std::chrono::steady_clock::now();
    Response r = post(m_port, echo_path, sent);
    EXPECT_EQ(r.status, 200);
    // The body is sent in 10-byte chunks after a 500 ms delay, and the echo must still hold the
    // whole request body.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 500ms);
    auto body = json::read_json(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["body"], sent);
  }
  {
    mode(R"({"proxy":"redirect"})");
    Response r = post(m_port, echo_path, sent);
    // The redirect is not followed, so the client sees the 302 and its location rather than the
    // target's answer.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(header(r, "location"), "/api/status/200");
    EXPECT_EQ(r.body, R"({"redirected":true})");
  }
  {
    mode(R"({"proxy":"chunked"})");
    Response r = post(m_port, echo_path, sent);
    EXPECT_EQ(header(r, "transfer-encoding"), "chunked");
    EXPECT_FALSE(header(r, "content-length"));
    EXPECT_TRUE(json::read_json(r.body));
  }
  for (const char* control : {R"({"proxy":{"mode":"large","bytes":1048577}})",
                              R"({"proxy":{"mode":"large","bytes":1048577,"chunked":true}})"}) {
    SCOPED_TRACE(control);
    mode(control);
    Response r = post(m_port, echo_path, sent);
    EXPECT_EQ(r.body.size(), 1048577u);
    // content-length is present only when the control does not ask for chunked. In both cases the
    // body must arrive whole as one JSON string.
    EXPECT_EQ(header(r, "content-length").has_value(),
              std::string_view(control).find("chunked") == std::string_view::npos);
    auto body = json::read_json(r.body);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->is_string());
  }
  {
    mode(R"({"proxy":"not-json"})");
    EXPECT_EQ(post(m_port, echo_path, sent).body, "not json");
    mode(R"({"proxy":"empty-204"})");
    Response r = post(m_port, echo_path, sent);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    mode(R"({"proxy":"truncated"})");
    r = post(m_port, echo_path, sent);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.curl_code, 18) << r.error;  // CURLE_PARTIAL_FILE
    mode(R"({"proxy":"status-500"})");
    r = post(m_port, echo_path, sent);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(json::read_json(r.body));
  }
  {
    // A large request body arrives whole; the digest form leaves its text out.
    mode(R"({"proxy":"digest"})");
    // The request body is 3 × 1024 × 1024 = 3145728 bytes of 'b' plus two quotes, so 3145730
    // bytes. The digest answer reports that size and its SHA-256 but not the text.
    const std::string big = "\"" + std::string(3 * 1024 * 1024, 'b') + "\"";
    Response r = post(m_port, echo_path, big);
    auto body = json::read_json(r.body);
    ASSERT_TRUE(body) << r.body.substr(0, 200);
    EXPECT_EQ((*body)["bodyBytes"], big.size());
    EXPECT_EQ((*body)["bodySha256"], sha256_hex(big));
    EXPECT_FALSE(body->contains("body"));
  }
  {
    // The bearer token is required unless the control lets requests through.
    mode(R"({})");
    // Under the empty control a request without the bearer token is refused with 401. requireToken
    // false lets it through, and the echo reports the authorization as absent.
    Response r = post(m_port, echo_path, sent, false);
    EXPECT_EQ(r.status, 401);
    mode(R"({"requireToken":false})");
    r = post(m_port, echo_path, sent, false);
    EXPECT_EQ(r.status, 200);
    auto body = json::read_json(r.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["authorization"], "absent");
  }
}

TEST_F(StandinModes, StatusRouteAnswersTheAskedStatus) {
  struct Case {
    int code;
    std::string body;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {200, R"({"status":200})", std::nullopt},      {204, "", std::nullopt},
      {302, R"({"status":302})", "/api/status/200"}, {404, R"({"status":404})", std::nullopt},
      {500, R"({"status":500})", std::nullopt},      {599, R"({"status":599})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each code is taken from the path. 204 has an empty body, and only 302 carries a location,
    // which points to /api/status/200.
    Response r = post(m_port, "/api/status/" + std::to_string(c.code), "{}");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.body, c.body) << c.code;
    EXPECT_EQ(header(r, "location"), c.location) << c.code;
  }
}

}  // namespace
}  // namespace vl::engine
