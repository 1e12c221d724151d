// The engine launch inside the real application: a private copy of vl-harness with the stand-in
// engine installed beside it (the `vl-engine` program, resources/engine-runtime/engine.cjs),
// driven through its line protocol. What the page is told (its scripts, `engine_base`), what the
// engine was started with (its start log, its certificate read back with OpenSSL), the ready-line
// modes, the ephemeris choices, and the exit under each process mode with no engine left behind.
#include "certificate_checks.hpp"
#include "standin.hpp"

#include "tls_identity.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vl::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::TempDir;

constexpr auto WAIT = 30s;

const std::string SETUP_BASE = "delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = 'in-process';";
const std::string IN_PROCESS = R"(delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = "in-process";)";
std::string https_script(std::uint16_t port) {
  return R"(delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = "https://127.0.0.1:)" +
         std::to_string(port) + R"(";)";
}
std::string base_answer(std::uint16_t port) {
  if (port == 0) return R"({"base":"in-process","port":0})";
  return R"({"base":"https://127.0.0.1:)" + std::to_string(port) + R"(","port":)" + std::to_string(port) + "}";
}

// Polls `done` until it holds or the wait is over.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + WAIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A private copy of vl-harness; `engine` also installs the stand-in beside it.
struct AppCopy {
  explicit AppCopy(bool engine = true) {
    harness = tmp.path() / "vl-harness";
    fs::copy_file(VL_HARNESS_PATH, harness);
    fs::permissions(harness, fs::perms::owner_all);
    if (engine) where = standin::install(tmp.path());
  }
  TempDir tmp;
  fs::path harness;
  std::optional<standin::Install> where;
};

// One run of the copy, every line it prints kept.
class Session {
public:
  Session(const AppCopy& copy, std::map<std::string, std::string> env = {}, std::vector<std::string> args = {})
      : m_client(test::HarnessClient::Options{copy.harness.string(), copy.tmp.path() / "run", std::move(env),
                                              std::move(args)}) {
    m_ready = wait_for([](const json::Value& line) { return line["event"] == "ready"; });
  }

  bool ready() const { return m_ready; }

  // Sends `request` with the next id and waits for its answer.
  json::Document request(std::string request_json) {
    const std::uint64_t id = ++m_id;
    request_json.insert(1, R"("id":)" + std::to_string(id) + ",");
    m_client.send_raw(request_json);
    json::Document answer;
    if (!wait_for([&](const json::Value& line) {
          if (line["id"] != id) return false;
          answer = json::Document::copy_of(line);
          return true;
        }))
      ADD_FAILURE() << "no answer to " << request_json << "; stderr: " << m_client.stderr_text();
    return answer;
  }

  // The exact text of the value or error that answered `request` (an invocation).
  std::string answer_text(std::string request_json) {
    const json::Document answer = request(std::move(request_json));
    const std::string& line = m_lines.back();
    const auto text = json::member_text(line, answer["ok"] == true ? "value" : "error");
    EXPECT_TRUE(text) << line;
    return text ? std::string(*text) : std::string("?");
  }

  // The exact text `engine_base` answered.
  std::string engine_base() {
    json::Document answer = request(R"({"op":"invoke","cmd":"engine_base","args":{}})");
    EXPECT_EQ(answer["ok"], true);
    return json::encode_json_value(answer["value"]).value_or("?");
  }

  std::vector<std::string> evals() {
    json::Document answer = request(R"({"op":"evals","webview":"main"})");
    std::vector<std::string> out;
    for (const auto& script : answer["evals"].items()) out.emplace_back(script.as_string());
    return out;
  }

  // Asks for exit `code` and reads to the end of the output; the wait status.
  int exit(int code) {
    m_client.send_raw(R"({"op":"exit","code":)" + std::to_string(code) + "}");
    while (auto line = m_client.next_line(WAIT)) m_lines.push_back(std::move(*line));
    const int status = m_client.wait_exit();
    m_stderr += m_client.stderr_text();
    return status;
  }

  // What it wrote on its standard error so far.
  std::string errors() {
    m_stderr += m_client.stderr_text();
    return m_stderr;
  }

  // Everything printed so far, on both outputs.
  std::string transcript() {
    m_stderr += m_client.stderr_text();
    std::string all;
    for (const auto& line : m_lines) all += line + "\n";
    return all + m_stderr;
  }

private:
  bool wait_for(const std::function<bool(const json::Value&)>& match) {
    while (auto line = m_client.next_line(WAIT)) {
      m_lines.push_back(*line);
      auto parsed = json::read_json(*line);
      if (parsed && match(*parsed)) return true;
    }
    return false;
  }

  test::HarnessClient m_client;
  std::vector<std::string> m_lines;
  std::string m_stderr;
  std::uint64_t m_id = 0;
  bool m_ready = false;
};

// The first log record of `event`, waited for.
json::Document logged(const standin::Install& where, std::string_view event) {
  std::vector<json::Document> found;
  EXPECT_TRUE(eventually([&] { return !(found = standin::log_events(where, event)).empty(); }))
      << "the stand-in never logged " << event;
  return found.empty() ? json::Document() : std::move(found.front());
}

std::uint16_t listening(const standin::Install& where, std::string_view role) {
  for (const auto& record : standin::log_events(where, "listening")) {
    if (record["role"] == role) return static_cast<std::uint16_t>(record["port"].as_u64());
  }
  ADD_FAILURE() << "no " << role << " server";
  return 0;
}

// The variables of a running process, from /proc (readable by our own user).
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> out;
  std::istringstream raw(test::read_file("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(raw, entry, '\0');) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::string sha256_hex(std::string_view text) { return crypto::to_hex(crypto::sha256(text)); }

class EngineApp : public testing::Test {
protected:
  // Our own VL_EPHE_PATH would reach the application: each case sets it itself or not at all.
  void SetUp() override { ::unsetenv("VL_EPHE_PATH"); }
};

// ---------------------------------------------------------------------------------------------

TEST_F(EngineApp, TheEngineStartsByTheContractAndThePageFollowsItsPort) {
  AppCopy copy;
  const standin::Install& where = *copy.where;
  const fs::path gate = copy.tmp.path() / "gate";
  standin::write_control(where, R"({"readyGate":)" + json::quoted_whole(gate.string()) + "}");
  Session app(copy);
  ASSERT_TRUE(app.ready());

  // Started, and held before its ready line: the page has the in-process base, twice over.
  const json::Document start = logged(where, "start");
  logged(where, "ready-gate-waiting");
  EXPECT_EQ(app.engine_base(), base_answer(0));
  EXPECT_EQ(app.evals(), (std::vector<std::string>{SETUP_BASE, IN_PROCESS}));

  // One argument, the script; its folder as the working folder; the seven variables.
  const auto pid = static_cast<pid_t>(start["pid"].as_u64());
  ASSERT_EQ(start["args"].size(), 1u);
  EXPECT_EQ(start["args"][0], where.script.string());
  EXPECT_EQ(fs::path(std::string(start["cwd"].as_string())), fs::canonical(where.script_dir));
  const json::Value& env = start["env"];
  EXPECT_EQ(env["VL_EPHE_PATH"], "C:/Veloran/sweph200");
  EXPECT_EQ(env["VL_ENGINE_PORT"], "0");
  EXPECT_EQ(env["VL_ENGINE_DEV"], "0");
  EXPECT_EQ(env["NODE_OPTIONS"], "--max-old-space-size=4096");
  EXPECT_EQ(env["VL_ENGINE_TOKEN"]["length"], 43);
  EXPECT_EQ(env["VL_ENGINE_TOKEN"]["urlSafe"], true);
  EXPECT_EQ(env["VL_ENGINE_TLS_KEY"]["pkcs8"], true);
  EXPECT_EQ(env["VL_ENGINE_TLS_KEY"]["matchesCert"], true);
  const std::string certificate(env["VL_ENGINE_TLS_CERT"].as_string());
  cert_check::expect_engine_certificate(certificate);

  // The secrets as the engine holds them (our own user may read its environment): the log's
  // digests are of these, and neither reaches the application's output.
  auto secrets = environment_of(pid);
  const std::string token = secrets["VL_ENGINE_TOKEN"];
  const std::string key = secrets["VL_ENGINE_TLS_KEY"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(env["VL_ENGINE_TOKEN"]["sha256"], sha256_hex(token));
  EXPECT_EQ(env["VL_ENGINE_TLS_KEY"]["sha256"], sha256_hex(key));
  {
    auto parsed = cert_check::read_key(crypto::SecretBytes::from_text(key));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(X509_check_private_key(cert_check::read_cert(certificate).get(), parsed.get()), 1);
  }

  // Let it announce: the https base, on the port it listens on, served with the identity it was
  // given.
  test::write_file(gate, "");
  const std::uint16_t port = [&] {
    logged(where, "ready-phase");
    return listening(where, "primary");
  }();
  ASSERT_TRUE(eventually([&] { return app.engine_base() == base_answer(port); })) << app.engine_base();
  standin::Request health;
  health.trusted_pem = certificate;
  const standin::Response answer = standin::exchange(port, health);
  EXPECT_EQ(answer.status, 200) << answer.error;

  // It ends: the base goes back to in-process.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return app.engine_base() == base_answer(0); }));
  EXPECT_EQ(app.evals(), (std::vector<std::string>{SETUP_BASE, IN_PROCESS, https_script(port), IN_PROCESS}));

  const int status = app.exit(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string transcript = app.transcript();
  EXPECT_EQ(transcript.find(token), std::string::npos) << "the token reached the application's output";
  std::istringstream key_lines(key);
  for (std::string line; std::getline(key_lines, line);) {
    if (line.empty() || line.starts_with("-----")) continue;
    EXPECT_EQ(transcript.find(line), std::string::npos) << "a line of the private key reached the output";
  }
}

TEST_F(EngineApp, EveryReadyLineModeAsThePageSeesIt) {
  struct Case {
    const char* mode;
    bool own_line_taken;  // else the confirming line that follows it is
  };
  const Case cases[] = {
      {"normal", true},           {"absent", false},         {"no-space", false},
      {"extra-key", false},       {"string-port", false},    {"port-70000", false},
      {"trailing-text", false},   {"port-zero-first", true}, {"crlf", true},
      {"stderr-only", false},     {"second-port", true},     {"long-line", true},
      {"long-line-no-lf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AppCopy copy;
    const standin::Install& where = *copy.where;
    // After the mode's output, a good line for a second server: the page ends on the mode's own
    // port exactly when its line was taken.
    standin::write_control(where, std::string(R"({"ready":")") + c.mode + R"(","confirmLine":true})");
    Session app(copy);
    ASSERT_TRUE(app.ready());
    const auto pid = static_cast<pid_t>(logged(where, "start")["pid"].as_u64());
    logged(where, "ready-phase");
    const std::uint16_t expected = listening(where, c.own_line_taken ? "primary" : "second");
    // Its output is all written; its end comes after all of it, and takes the base back.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return app.evals().size() >= 4; })) << app.errors();
    EXPECT_EQ(app.evals(), (std::vector<std::string>{SETUP_BASE, IN_PROCESS, https_script(expected), IN_PROCESS}));
    EXPECT_EQ(app.engine_base(), base_answer(0));
    const int status = app.exit(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(EngineApp, TheEphemerisPathBesideTheScriptThenOurVariableThenTheFixedText) {
  enum class Entry { None, Folder, File };
  struct Case {
    const char* name;
    Entry entry;
    std::optional<std::string> variable;
    std::string expected;  // "<ephe>" stands for resources/engine-ephe of the copy
  };
  const Case cases[] = {
      {"a folder, over the variable", Entry::Folder, "/from/our/variable", "<ephe>"},
      {"a plain file, over the variable", Entry::File, "/from/our/variable", "<ephe>"},
      {"the variable", Entry::None, "/from/our/variable", "/from/our/variable"},
      {"neither", Entry::None, std::nullopt, "C:/Veloran/sweph200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppCopy copy;
    const fs::path ephe = copy.tmp.path() / "resources" / "engine-ephe";
    if (c.entry == Entry::Folder) fs::create_directories(ephe);
    if (c.entry == Entry::File) test::write_file(ephe, "x");
    std::map<std::string, std::string> env;
    if (c.variable) env["VL_EPHE_PATH"] = *c.variable;
    Session app(copy, env);
    ASSERT_TRUE(app.ready());
    const json::Document start = logged(*copy.where, "start");
    EXPECT_EQ(start["env"]["VL_EPHE_PATH"], c.expected == "<ephe>" ? ephe.string() : c.expected);
    const int status = app.exit(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(EngineApp, ExitLeavesNoEngineUnderEveryProcessMode) {
  const auto wrong = create_engine_tls_identity();
  ASSERT_TRUE(wrong);
  struct Case {
    const char* name;
    std::string control;
    const char* wait_event;  // what the stand-in has logged before the exit is asked for
  };
  const std::vector<Case> cases = {
      {"exit after a while", R"({"process":"exit-after","exitAfterMs":300,"exitCode":5})", "exit"},
      {"stop listening", R"({"process":"stop-listening"})", "stop-listening"},
      {"stall the handshake", R"({"process":"stall-handshake"})", "ready-phase"},
      {"wrong certificate",
       R"({"process":"wrong-certificate","wrongCertPem":)" + json::quoted_whole(wrong->certificate_pem) +
           R"(,"wrongKeyPem":)" + json::quoted_whole(wrong->private_key_pem.view()) + "}",
       "ready-phase"},
      {"plain http", R"({"process":"plain-http"})", "ready-phase"},
      {"ignore SIGTERM", R"({"process":"ignore-sigterm"})", "ready-phase"},
      {"a grandchild holds its output", R"({"process":"grandchild-stdout","grandchildMs":120000})", "ready-phase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppCopy copy;
    const standin::Install& where = *copy.where;
    standin::write_control(where, c.control);
    Session app(copy);
    ASSERT_TRUE(app.ready());
    const auto pid = static_cast<pid_t>(logged(where, "start")["pid"].as_u64());
    logged(where, c.wait_event);
    std::optional<pid_t> grandchild;
    if (auto records = standin::log_events(where, "grandchild"); !records.empty()) {
      grandchild = static_cast<pid_t>(records[0]["grandchildPid"].as_u64());
    }
    const int status = app.exit(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << app.errors();
    EXPECT_TRUE(standin::wait_gone(pid, WAIT)) << "the engine outlived the application";
    if (grandchild) {
      // Not ours to end: the engine's own child, which the exit did not wait for.
      ::kill(*grandchild, SIGKILL);
      EXPECT_TRUE(standin::wait_gone(*grandchild, WAIT));
    }
  }
}

TEST_F(EngineApp, ACopyWithoutTheSidecarKeepsTheInProcessBase) {
  struct Case {
    const char* name;
    bool script;
  };
  for (const Case& c : {Case{"a script but no sidecar", true}, Case{"neither", false}}) {
    SCOPED_TRACE(c.name);
    AppCopy copy(false);
    if (c.script) {
      fs::create_directories(copy.tmp.path() / "resources" / "engine-runtime");
      fs::copy_file(standin::script_path(), copy.tmp.path() / "resources" / "engine-runtime" / "engine.cjs");
    }
    Session app(copy);
    ASSERT_TRUE(app.ready());
    EXPECT_EQ(app.evals(), (std::vector<std::string>{SETUP_BASE, IN_PROCESS}));
    EXPECT_EQ(app.engine_base(), base_answer(0));
    const int status = app.exit(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// ---------------------------------------------------------------------------------------------
// Health, requests and supervision inside the application

// The exact text the command answered, value or error.
std::string invoke(Session& app, std::string_view cmd, std::string_view args, std::string_view webview = "main") {
  return app.answer_text(R"({"op":"invoke","cmd":")" + std::string(cmd) + R"(","args":)" + std::string(args) +
                         R"(,"webview":")" + std::string(webview) + R"("})");
}

std::size_t requests_of(const standin::Install& where, std::string_view area) {
  std::size_t n = 0;
  for (const auto& record : standin::log_events(where, "request")) n += record["area"] == area;
  return n;
}

// A development tree or a test keeps the engine elsewhere: the harness's options say where, and
// nothing beside the executable is needed. A wrong option ends the harness before anything starts.
TEST_F(EngineApp, TheHarnessFindsTheEngineWhereItsOptionsSay) {
  AppCopy copy(false);
  const standin::Install where = standin::install(copy.tmp.path() / "elsewhere");
  {
    Session app(copy, {},
                {"--sidecar-dir", where.root.string(), "--resource-dir", (where.root / "resources").string()});
    ASSERT_TRUE(app.ready()) << app.transcript();
    logged(where, "ready-phase");
    const std::uint16_t port = listening(where, "primary");
    EXPECT_TRUE(eventually([&] { return app.engine_base() == base_answer(port); })) << app.transcript();
    EXPECT_EQ(app.exit(0), 0);
  }
  const std::vector<std::vector<std::string>> wrong = {
      {"--resources", "x"}, {"--resource-dir"}, {"--sidecar-dir", ""}, {"--sidecar-dir", "x", "-v", "--", "-v"}};
  for (const auto& args : wrong) {
    SCOPED_TRACE(args.front());
    test::HarnessClient run({.program = copy.harness.string(), .root = copy.tmp.path() / "wrong", .args = args});
    EXPECT_FALSE(run.next_line(WAIT)) << "the harness printed a line";
    const int status = run.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(run.stderr_text().find("usage: vl-harness"), std::string::npos) << run.stderr_text();
  }
}

TEST_F(EngineApp, HealthAndRequestsReachThePublishedEngineOnly) {
  // First without an engine at all.
  {
    AppCopy bare(false);
    Session app(bare);
    ASSERT_TRUE(app.ready());
    EXPECT_EQ(invoke(app, "engine_health", "{}"), R"("Engine sidecar is unavailable")");
    EXPECT_EQ(invoke(app, "engine_post", R"({"endpoint":"/api/echo","body":{}})"),
              R"("Engine sidecar is unavailable")");
    EXPECT_EQ(app.exit(0), 0);
  }
  AppCopy copy;
  const standin::Install& where = *copy.where;
  Session app(copy);
  ASSERT_TRUE(app.ready());
  const std::uint16_t port = [&] {
    logged(where, "ready-phase");
    return listening(where, "primary");
  }();
  ASSERT_TRUE(eventually([&] { return app.engine_base() == base_answer(port); }));

  EXPECT_EQ(invoke(app, "engine_health", "{}"), R"({"ok":true,"ephemerisPresent":false})");
  const std::string echoed = invoke(app, "engine_post", R"({"endpoint":"/api/echo","body":{"x":[1,"y"]}})");
  const auto echo = json::read_json(echoed);
  ASSERT_TRUE(echo) << echoed;
  EXPECT_EQ((*echo)["status"], 200);
  EXPECT_EQ((*echo)["body"]["authorization"], "valid");
  EXPECT_EQ((*echo)["body"]["body"], R"({"x":[1,"y"]})");
  // A body the page did not write compactly goes out as the compact text of its value.
  const std::string rewritten =
      invoke(app, "engine_post", R"({ "body" : {"y": 1.50, "x": [1, "\u0079"]}, "endpoint": "/api/echo" })");
  const auto again = json::read_json(rewritten);
  ASSERT_TRUE(again) << rewritten;
  EXPECT_EQ((*again)["body"]["body"], R"({"x":[1,"y"],"y":1.5})");
  EXPECT_EQ(invoke(app, "engine_post", R"({"endpoint":"/api/status/500","body":null,"timeoutMs":null})"),
            R"({"status":500,"body":{"status":500}})");
  // The harness gives each large answer back once written and the next is read into its buffer: a
  // smaller answer after a larger one carries its own bytes alone.
  for (const std::size_t bytes : {std::size_t{3} << 20, std::size_t{2} << 20}) {
    standin::write_control(where, R"({"proxy":{"mode":"large","bytes":)" + std::to_string(bytes) + "}}");
    const std::string got = invoke(app, "engine_post", R"({"endpoint":"/api/echo","body":{}})");
    EXPECT_TRUE(got == R"({"status":200,"body":")" + std::string(bytes - 2, 'a') + "\"}")
        << got.size() << " bytes: " << got.substr(0, 80);
  }
  standin::write_control(where, "{}");

  // The arguments as the framework reads them, then the command's own checks.
  struct Case {
    const char* args;
    std::string answer;  // exact, or (ending in "*") a prefix
  };
  const std::vector<Case> cases = {
      {R"({"endpoint":"/api/echo","body":{},"timeoutMs":1.5})",
       "\"invalid args `timeoutMs` for command `engine_post`: *"},
      {R"({"endpoint":"/api/echo","body":{},"timeoutMs":-1})",
       "\"invalid args `timeoutMs` for command `engine_post`: *"},
      {R"({"endpoint":"/api/echo"})", "\"invalid args `body` for command `engine_post`: *"},
      {R"({"body":{}})", "\"invalid args `endpoint` for command `engine_post`: *"},
      {R"({"endpoint":"/api/echo","body":{},"timeoutMs":0})", R"("Engine request timeout is invalid")"},
      {R"({"endpoint":"/api/echo","body":{},"timeoutMs":600001})", R"("Engine request timeout is invalid")"},
      {R"({"endpoint":"/api/../echo","body":{}})", R"("Engine request is not allowed")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string got = invoke(app, "engine_post", c.args);
    if (c.answer.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.answer.substr(0, c.answer.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }

  // A call window is refused before anything reaches the engine.
  const std::size_t before = standin::log_events(where, "request").size();
  ASSERT_EQ(app.request(R"({"op":"window-open","label":"call-1","url":"index.html"})")["ok"], true);
  EXPECT_EQ(invoke(app, "engine_health", "{}", "call-1"), R"("Engine health request is not allowed")");
  EXPECT_EQ(invoke(app, "engine_post", R"({"endpoint":"/api/echo","body":{}})", "call-1"),
            R"("Engine request is not allowed")");
  EXPECT_EQ(standin::log_events(where, "request").size(), before);
  // The commands and the supervisor shared one client: the engine proved itself once.
  EXPECT_EQ(requests_of(where, "challenge"), 1u);
  EXPECT_EQ(app.exit(0), 0);
}

TEST_F(EngineApp, NoProxyAndNoOtherTrustWhateverTheEnvironmentSays) {
  const std::uint16_t dead = [] {
    // A port bound and let go: nothing listens on it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  const auto stranger = create_engine_tls_identity();
  ASSERT_TRUE(stranger);
  struct Case {
    const char* name;
    bool wrong_certificate;
    std::map<std::string, std::string> env;
    std::string health;
  };
  TempDir bundle;
  const fs::path stranger_pem = bundle.path() / "bundle.pem";
  test::write_file(stranger_pem, stranger->certificate_pem);
  const std::vector<Case> cases = {
      {"a dead proxy in every proxy variable",
       false,
       {{"HTTPS_PROXY", proxy}, {"https_proxy", proxy}, {"ALL_PROXY", proxy}, {"all_proxy", proxy}},
       R"({"ok":true,"ephemerisPresent":false})"},
      // The engine serves another identity, and the environment names that identity as a trusted
      // bundle everywhere a TLS library might look.
      {"an engine of another identity that the environment trusts",
       true,
       {{"SSL_CERT_FILE", stranger_pem.string()},
        {"CURL_CA_BUNDLE", stranger_pem.string()},
        {"SSL_CERT_DIR", bundle.path().string()}},
       R"("Engine identity challenge failed")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppCopy copy;
    const standin::Install& where = *copy.where;
    if (c.wrong_certificate) {
      standin::write_control(where, R"({"process":"wrong-certificate","wrongCertPem":)" +
                                        json::quoted_whole(stranger->certificate_pem) + R"(,"wrongKeyPem":)" +
                                        json::quoted_whole(stranger->private_key_pem.view()) + "}");
    }
    Session app(copy, c.env);
    ASSERT_TRUE(app.ready());
    logged(where, "ready-phase");
    const std::uint16_t port = listening(where, "primary");
    ASSERT_TRUE(eventually([&] { return app.engine_base() == base_answer(port); }));
    EXPECT_EQ(invoke(app, "engine_health", "{}"), c.health);
    if (c.wrong_certificate) {
      EXPECT_TRUE(standin::log_events(where, "request").empty());
    }
    EXPECT_EQ(app.exit(0), 0);
  }
}

TEST_F(EngineApp, AnEngineThatNeverAnnouncesIsRestartedAfterThePause) {
  AppCopy copy;
  const standin::Install& where = *copy.where;
  standin::write_control(where, R"({"ready":"absent"})");
  Session app(copy);
  ASSERT_TRUE(app.ready());
  const json::Document first = logged(where, "start");
  // The supervisor's first pass finds no port; the second, a pause later, restarts the engine.
  std::vector<json::Document> starts;
  ASSERT_TRUE(eventually([&] { return (starts = standin::log_events(where, "start")).size() >= 2; }));
  const auto first_pid = static_cast<pid_t>(first["pid"].as_u64());
  EXPECT_NE(starts[1]["pid"], first["pid"]);
  EXPECT_TRUE(standin::wait_gone(first_pid, WAIT)) << "the first engine was not killed";
  // Not before the pause between the two passes (5 s), less what starting the runtime takes.
  EXPECT_GE(starts[1]["t"].as_u64() - first["t"].as_u64(), 4000u);
  EXPECT_EQ(app.exit(0), 0);
}

}  // namespace
}  // namespace vl::engine
