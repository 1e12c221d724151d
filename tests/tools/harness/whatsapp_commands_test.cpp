// The connector's page commands over the real application, one vl-harness per case, with the
// stand-in connector launched from a bundle of its own (--resource-dir and --sidecar-dir) into a
// fresh home: what the page is answered, what the connector is sent byte for byte (its log), what
// reaches the page as events, and what is left of the connector's processes afterwards.
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "standin.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
namespace standin = whatsapp::standin;
using namespace std::chrono_literals;

// The page-event name that events() and wait_event() match on. Page events under any other name
// are skipped, so other traffic on the protocol can never satisfy a wait.
constexpr std::string_view EVENT_NAME = "vl://whatsapp-event";

// Builds a JSON string literal from text, with quotes and escapes, in the form the harness writes
// a requestId. A failed append counts as a test failure rather than a throw, and whatever text was
// built is still returned.
std::string quoted_json(const std::string& text) {
  std::string out;
  EXPECT_TRUE(json::append_json_string(out, text));
  return out;
}

// The exact status answer, every field given.
std::string status_json(std::uint64_t generation, std::uint64_t last_event, std::string_view process,
                        std::string_view connector, bool handshake, bool session,
                        std::optional<std::string_view> error) {
  // Fields are joined in one fixed order, so comparing against the harness's answer also checks
  // key order. A missing error becomes bare null; an error code is put between quotes as it is, so
  // it must hold nothing JSON would escape. currentQr is always null, so this fits only states
  // with no QR shown. Example: status_json(1, 5, "running", "ready", true, true, nullopt) yields
  // ..."bridgeGeneration":1,"lastEventSequence":5,"processState":"running"...
  return R"({"supported":true,"bridgeGeneration":)" + std::to_string(generation) + R"(,"lastEventSequence":)" +
         std::to_string(last_event) + R"(,"processState":")" + std::string(process) + R"(","connectorState":")" +
         std::string(connector) + R"(","handshakeComplete":)" + (handshake ? "true" : "false") +
         R"(,"hasLocalSession":)" + (session ? "true" : "false") + R"(,"lastErrorCode":)" +
         (error ? "\"" + std::string(*error) + "\"" : std::string("null")) + R"(,"currentQr":null})";
}

// One application with the stand-in's bundle, driven line by line; every line it prints is kept.
class ConnectorApp {
public:
  // By the time this body runs, the member initializers have made the scratch folder, the control
  // folder and the bundle; the home is created here so that start() can use it as the harness
  // root.
  ConnectorApp() { fs::create_directories(home); }
  // Runs before the members are destroyed, so the control log under the scratch folder can still
  // be read here. The harness is killed first. Each connector named in the start log is then
  // polled up to 500 times at 10 ms, about five seconds, and killed if it is still alive.
  ~ConnectorApp() {
    if (client) client->signal(SIGKILL);
    // A stand-in the case left behind ends with its input; none may outlive the case by much.
    for (const auto& start : control.log_of("start")) {
      const pid_t pid = static_cast<pid_t>(start["pid"].as_u64());
      for (int i = 0; i < 500 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  // The application's data folder under the fresh home, keyed by the test identifier. Tests check
  // its mode and what is left in it.
  fs::path data() const { return home / "data" / VL_TEST_IDENTIFIER; }
  // Whether this folder exists decides the start path in these tests. With it, whatsapp_start
  // sends START; without it, the start answers VL-WA-LOCAL-RELINK.
  fs::path session() const { return data() / "whatsapp-auth" / "session-veloran"; }
  // Must be called before start(), so that the harness finds the session when it comes up.
  void make_session() const {
    fs::create_directories(session());
    // create_directories applies the process umask, so the data folder is narrowed to owner-only
    // access afterwards.
    fs::permissions(data(), fs::perms::owner_all);
  }

  void start() {
    HarnessClient::Options options{
        .program = VL_HARNESS_PATH,
        .root = home,
        .env = {{standin::CONTROL_ENV, control.dir().string()}},
        .args = {"--resource-dir", bundle.root.string(), "--sidecar-dir", bundle.root.string()}};
    client = std::make_unique<HarnessClient>(std::move(options));
    // Waits up to 60 s for the ready line, searching from transcript index 0, and attaches the
    // harness's standard error on failure. Because this function returns void, the assertion
    // returns from start() only.
    ASSERT_TRUE(client->wait_exact(R"({"event":"ready"})", 0, 60s)) << client->stderr_text();
  }

  // Sends an invocation from the main window (or `webview`); its id.
  std::uint64_t send(const std::string& cmd, const std::string& args = "{}") {
    // Ids start at 1 and grow by one per send on this object, so every answer can be found by its
    // id. The config request in the last test uses 900 directly, outside this counter.
    const std::uint64_t id = ++m_next_id;
    // cmd is placed between quotes unescaped and args is inserted as raw JSON text. No webview
    // field is written, so every invocation here comes from the main window.
    client->send_raw(R"({"op":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args +
                     "}");
    return id;
  }
  // The index in the transcript of the answer to `id`.
  std::size_t answer_at(std::uint64_t id, std::chrono::milliseconds timeout = 60s) {
    // The trailing comma keeps id 1 from also matching the answers to 10 or 11.
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    // The search starts at index 0, so an answer that has already arrived is found again at the
    // same index. This is why answer() and answer_at() can both be used for one id.
    auto at = client->wait_line([&](const std::string& l) { return l.starts_with(prefix); }, 0, timeout);
    // Throws instead of asserting so that functions returning a value still stop; gtest reports
    // the uncaught exception as the test's failure.
    if (!at) throw std::runtime_error("no answer to " + std::to_string(id) + ": " + client->stderr_text());
    return *at;
  }
  // The answer's "value" (ok) or "error" as its exact JSON text, with whether it was ok.
  std::pair<bool, std::string> answer(std::uint64_t id, std::chrono::milliseconds timeout = 60s) {
    const std::string& line = client->lines()[answer_at(id, timeout)];
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    // Compares exactly the ten characters after the id prefix. An answer that starts "ok":false,
    // fails this and is read as an error.
    const bool ok = line.compare(prefix.size(), 10, R"("ok":true,)") == 0;
    const std::string lead = prefix + (ok ? R"("ok":true,"value":)" : R"("ok":false,"error":)");
    // Cuts off the lead and the final closing brace, so {"id":3,"ok":true,"value":{"a":1}} gives
    // {"a":1}. An error keeps its quotes, e.g. "VL-WA-LOCAL-RELINK" quoted. This relies on value
    // or error being the last member.
    return {ok, line.substr(lead.size(), line.size() - lead.size() - 1)};
  }
  std::pair<bool, std::string> call(const std::string& cmd, const std::string& args = "{}",
                                    std::chrono::milliseconds timeout = 60s) {
    // Blocks until the answer comes. Tests that need two requests in flight at once use send() and
    // answer() separately instead.
    return answer(send(cmd, args), timeout);
  }
  std::string status() {
    // The status must succeed. Its exact text is then compared whole with status_json() or
    // searched for single fields.
    auto [ok, text] = call("whatsapp_status");
    EXPECT_TRUE(ok) << text;
    return text;
  }

  // The connector events the page received so far, as their payloads, with their transcript index.
  std::vector<std::pair<std::size_t, json::Document>> events() const {
    // Each call rescans the whole transcript, so the list only grows between calls and its indices
    // stay comparable with answer_at().
    std::vector<std::pair<std::size_t, json::Document>> out;
    const auto& lines = client->lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with(R"({"event":"page-event")")) continue;
      // Only page-event lines are parsed, and those come from the harness, so every one is
      // expected to read as JSON.
      auto line = json::read_json(lines[i]).value();
      // Unlike wait_event(), this keeps only events delivered to the main webview.
      if (line["name"].as_string() != EVENT_NAME || line["webview"].as_string() != "main") continue;
      out.emplace_back(i, line.share(line["payload"]));
    }
    return out;
  }
  // Waits until a connector event of `type` (and, given `also`, one it accepts) has reached the
  // page; the page event's payload.
  json::Document wait_event(std::string_view type, const std::function<bool(const json::Value&)>& also = {},
                            std::chrono::milliseconds timeout = 30s) {
    std::optional<json::Document> found;
    // The search starts at index 0, so an event that arrived before the call satisfies it. Two
    // waits for the same type both return the earliest matching event.
    auto at = client->wait_line(
        [&](const std::string& l) {
          if (!l.starts_with(R"({"event":"page-event")")) return false;
          auto line = json::read_json(l).value();
          if (line["name"].as_string() != EVENT_NAME) return false;
          const json::Value& event = line["payload"]["event"];
          if (event["type"].as_string() != type || (also && !also(event))) return false;
          // The payload is captured inside the predicate, in the same call that reports the match,
          // so found belongs to the line at the returned index.
          found = line.share(line["payload"]);
          return true;
        },
        0, timeout);
    // A missing index means the timeout passed. found is checked as well so that the move below
    // always has a value.
    if (!at || !found) throw std::runtime_error("no " + std::string(type) + " event");
    return std::move(*found);
  }

  // The lines the stand-in read, in order.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    // Each record holds the line exactly as the connector read it. Comparisons therefore check the
    // compact form with keys in sorted order (id, payload, type, v).
    for (const auto& record : control.log_of("frame")) out.emplace_back(record["line"].as_string());
    return out;
  }
  std::vector<pid_t> connector_pids() const {
    std::vector<pid_t> out;
    for (const auto& start : control.log_of("start")) out.push_back(static_cast<pid_t>(start["pid"].as_u64()));
    return out;
  }

  // The exit op; the harness's wait status.
  int exit_app() {
    // Input stays open, so the end must come from the exit op itself. If no exit comes within 60
    // s, the result is -1, and callers still apply WEXITSTATUS to it.
    client->send_raw(R"({"op":"exit","code":0})");
    auto status = client->wait_exit_for(60s);
    EXPECT_TRUE(status) << "the application did not end";
    return status.value_or(-1);
  }

  // Declaration order matters: the control folder, the bundle and the home all lie under scratch,
  // so scratch must be built first. Members are destroyed in reverse, so client is destroyed
  // before the folders are removed.
  TempDir scratch{"vl-wa-app"};
  standin::Control control{scratch.path() / "control"};
  standin::Bundle bundle = standin::install_bundle(scratch.path() / "bundle");
  fs::path home = scratch.path() / "home";
  std::unique_ptr<HarnessClient> client;

private:
  std::uint64_t m_next_id = 0;
};

// Aliveness is checked before the deadline, so a process that is already gone returns true at
// once, even with a zero limit. Otherwise it polls every 5 ms.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// With no session folder, the start is refused before any launch. The status stays at generation 0
// and the control log stays empty.
TEST(WhatsAppCommands, AStartWithoutASessionIsARelinkAndSpawnsNothing) {
  ConnectorApp app;
  app.start();
  EXPECT_EQ(app.call("whatsapp_start"), std::pair(false, std::string(R"("VL-WA-LOCAL-RELINK")")));
  EXPECT_EQ(app.status(), status_json(0, 0, "stopped", "disconnected", false, false, std::nullopt));
  EXPECT_TRUE(app.control.log().empty()) << "no connector was started";
  EXPECT_EQ(WEXITSTATUS(app.exit_app()), 0);
}

TEST(WhatsAppCommands, PairingLaunchesTheConnectorAndAnswersAfterItsHelloReachedThePage) {
  ConnectorApp app;
  app.start();
  // Sent without waiting for the answer, so that the answer's transcript index can be compared
  // with the HELLO event's index below.
  const std::uint64_t id = app.send("whatsapp_begin_pairing");
  EXPECT_EQ(app.answer(id),
            std::pair(true, std::string(R"({"accepted":true,"bridgeGeneration":1,"requestId":"native_1_1"})")));
  const std::size_t answered = app.answer_at(id);
  auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_LT(events[0].first, answered) << "the HELLO event reached the page before the answer";
  const auto& hello = events[0].second;
  EXPECT_EQ(json::get_u64(hello["bridgeGeneration"]), 1u);
  EXPECT_EQ(json::get_u64(hello["eventSequence"]), 1u);
  EXPECT_EQ(hello["event"]["type"].as_string(), "HELLO");

  // The connector as it was started: canonical paths, a group of its own, private folders.
  auto starts = app.control.log_of("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& argv = starts[0]["argv"];
  // argv[0] is not checked. The seven expected strings are compared against argv[1] to argv[7],
  // and canonical() resolves any links in the bundle paths.
  ASSERT_EQ(argv.items().size(), 8u);
  const std::vector<std::string> expected = {fs::canonical(app.bundle.script).string(),  "--app-data-root",
                                             fs::canonical(app.data()).string(),         "--browser-executable",
                                             fs::canonical(app.bundle.browser).string(), "--runtime-manifest",
                                             fs::canonical(app.bundle.manifest).string()};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(argv[i + 1].as_string(), expected[i]) << i;
  // A pgid equal to the pid means the connector leads its own process group. A ppid equal to the
  // harness's pid means the harness spawned it directly.
  EXPECT_EQ(starts[0]["pgid"].as_u64(), starts[0]["pid"].as_u64());
  EXPECT_EQ(starts[0]["ppid"].as_u64(), static_cast<std::uint64_t>(app.client->pid()));
  for (const fs::path& dir : {app.data(), app.data() / "whatsapp-auth", app.data() / "whatsapp-web-cache"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }

  // The pairing QR (the connector's answer to the frame), shown by the status while it lasts.
  auto qr = app.wait_event("QR_CHANGED");
  // Waiting for QR_CHANGED first ensures that the connector has already read the pairing frame.
  EXPECT_EQ(app.frames(), std::vector<std::string>{R"({"id":"native_1_1","payload":{},"type":"BEGIN_PAIRING","v":1})"});
  const std::string status = app.status();
  EXPECT_NE(status.find(R"("connectorState":"pairing")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("currentQr":{"qr":")" + std::string(qr["event"]["payload"]["qr"].as_string())),
            std::string::npos)
      << status;
  // Read before the exit, so the check below shows that the exit also ended the connector.
  const pid_t connector = app.connector_pids().at(0);
  EXPECT_EQ(WEXITSTATUS(app.exit_app()), 0);
  EXPECT_TRUE(gone_within(connector, 5s));
}

TEST(WhatsAppCommands, AStartWithASessionSendsExactlyTheStartFrame) {
  ConnectorApp app;
  app.make_session();
  app.start();
  // Across these tests, requestIds read native_<generation>_<count>. For example, native_1_2 is
  // the second frame of generation 1, and native_2_1 is the first frame after a new generation
  // begins.
  EXPECT_EQ(app.call("whatsapp_start"),
            std::pair(true, std::string(R"({"accepted":true,"bridgeGeneration":1,"requestId":"native_1_1"})")));
  (void)app.wait_event("STATE_CHANGED",
                       [](const json::Value& e) { return e["payload"]["state"].as_string() == "ready"; });
  // Waiting for the ready state above makes this frame list complete before it is compared.
  EXPECT_EQ(app.frames(), std::vector<std::string>{R"({"id":"native_1_1","payload":{},"type":"START","v":1})"});
  // HELLO, connecting, initial_sync, its progress, ready: numbered without gaps.
  auto events = app.events();
  // Five events, so the status's lastEventSequence of 5 below matches the last one.
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(json::get_u64(events[i].second["eventSequence"]), i + 1);
  EXPECT_EQ(app.status(), status_json(1, 5, "running", "ready", true, true, std::nullopt));
  // A second start joins the running connector: a START of the same generation.
  EXPECT_EQ(app.call("whatsapp_start"),
            std::pair(true, std::string(R"({"accepted":true,"bridgeGeneration":1,"requestId":"native_1_2"})")));
  // Still one start record: the second START went to the existing process.
  EXPECT_EQ(app.control.log_of("start").size(), 1u);
}

TEST(WhatsAppCommands, RendererCommandsReachTheConnectorAsCompactObjectsOrNothingIsWritten) {
  ConnectorApp app;
  app.make_session();
  app.start();
  ASSERT_TRUE(app.call("whatsapp_start").first);
  // The start answers once it has written START; the connector reads it in its own time. Its answer
  // shows it has, so each case below counts only its own frame.
  (void)app.wait_event("STATE_CHANGED",
                       [](const json::Value& e) { return e["payload"]["state"].as_string() == "ready"; });
  // Exactly the START frame, so the per-case frame counts below begin from 1.
  ASSERT_EQ(app.frames().size(), 1u);
  struct Case {
    const char* name;
    std::string command;               // the `command` argument's JSON text
    std::optional<std::string> frame;  // the line the connector reads; none: refused, nothing written
  };
  // 70,000 bytes, used as a message body that must be refused as too long.
  const std::string big(70'000, 'b');
  const std::vector<Case> cases = {
      {"REFRESH", R"({"v":1,"id":"r-1","type":"REFRESH","payload":{}})",
       R"({"id":"r-1","payload":{},"type":"REFRESH","v":1})"},
      {"LIST_THREADS with its members spaced and reordered",
       R"({ "payload" : {}, "type":"LIST_THREADS", "id":"l-1", "v":1 })",
       R"({"id":"l-1","payload":{},"type":"LIST_THREADS","v":1})"},
      {"GET_MESSAGES as an array", R"([1,"g-1","GET_MESSAGES",{"threadId":"thread-1","limit":2}])",
       R"({"id":"g-1","payload":{"limit":2,"threadId":"thread-1"},"type":"GET_MESSAGES","v":1})"},
      {"SEND_MESSAGE",
       R"({"v":1,"id":"s-1","type":"SEND_MESSAGE","payload":{"threadId":"thread-1","body":"hello","replyToId":"m-9"}})",
       R"({"id":"s-1","payload":{"body":"hello","replyToId":"m-9","threadId":"thread-1"},"type":"SEND_MESSAGE","v":1})"},
      {"START from the page", R"({"v":1,"id":"x-1","type":"START","payload":{}})", std::nullopt},
      {"SHUTDOWN from the page", R"({"v":1,"id":"x-2","type":"SHUTDOWN","payload":{}})", std::nullopt},
      {"CANCEL_BATCH", R"({"v":1,"id":"x-3","type":"CANCEL_BATCH","payload":{}})", std::nullopt},
      {"limit 101", R"({"v":1,"id":"x-4","type":"GET_MESSAGES","payload":{"threadId":"t","limit":101}})", std::nullopt},
      {"limit null", R"({"v":1,"id":"x-5","type":"GET_MESSAGES","payload":{"threadId":"t","limit":null}})",
       std::nullopt},
      {"an empty body", R"({"v":1,"id":"x-6","type":"SEND_MESSAGE","payload":{"threadId":"t","body":""}})",
       std::nullopt},
      {"a body too long",
       R"({"v":1,"id":"x-7","type":"SEND_MESSAGE","payload":{"threadId":"t","body":")" + big + "\"}}", std::nullopt},
      {"REFRESH with a key", R"({"v":1,"id":"x-8","type":"REFRESH","payload":{"a":1}})", std::nullopt},
      {"v 2", R"({"v":2,"id":"x-9","type":"REFRESH","payload":{}})", std::nullopt},
      {"an id starting with a hyphen", R"({"v":1,"id":"-x","type":"REFRESH","payload":{}})", std::nullopt},
      {"over a mebibyte",
       R"({"v":1,"id":"x-10","type":"REFRESH","payload":{"p":")" + std::string(1'100'000, 'p') + "\"}}", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frames counted before the call, so each accepted case checks that exactly one new frame was
    // added.
    const std::size_t before = app.frames().size();
    auto [ok, text] = app.call("whatsapp_send_command", R"({"command":)" + c.command + "}");
    // Refused commands answer VL-WA-LOCAL-PROTOCOL at once. Whether they wrote anything is proven
    // by the total frame count after the loop.
    if (!c.frame) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(text, R"("VL-WA-LOCAL-PROTOCOL")");
      continue;
    }
    ASSERT_TRUE(ok) << text;
    // The requestId in the answer is the command's own id, as the expected frame shows, not a
    // native_ id.
    const auto frame = json::read_json(*c.frame).value();
    const auto id = frame["id"].as_string();
    EXPECT_EQ(text, R"({"accepted":true,"bridgeGeneration":1,"requestId":)" + quoted_json(std::string(id)) + "}");
    // The connector reads it (and only it) before it answers.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app.frames().size() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    auto frames = app.frames();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back(), *c.frame);
  }
  // The refused ones wrote nothing: the connector read START and the four accepted only.
  EXPECT_EQ(app.frames().size(), 5u);
  // Its answer to GET_MESSAGES reached the page: two messages of the thread.
  (void)app.wait_event("MESSAGE_UPSERTED");
  // The refused commands did not fail the running connector.
  EXPECT_NE(app.status().find(R"("processState":"running")"), std::string::npos);
}

TEST(WhatsAppCommands, AShutdownEndsTheConnectorGracefully) {
  ConnectorApp app;
  app.make_session();
  app.start();
  ASSERT_TRUE(app.call("whatsapp_start").first);
  EXPECT_EQ(app.call("whatsapp_shutdown"),
            std::pair(true, std::string(R"({"bridgeGeneration":1,"graceful":true,"erased":false})")));
  // The shutdown takes the next request number, native_1_2, after the START.
  EXPECT_EQ(app.frames().back(), R"({"id":"native_1_2","payload":{},"type":"SHUTDOWN","v":1})");
  auto exits = app.control.log_of("exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["code"].as_u64(), 0u);
  EXPECT_FALSE(process_alive(app.connector_pids().at(0)));
  const std::string status = app.status();
  EXPECT_NE(status.find(R"("processState":"stopped","connectorState":"disconnected","handshakeComplete":false)"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("lastErrorCode":null)"), std::string::npos) << status;
  // Nothing is running any more: a second shutdown is offline.
  EXPECT_EQ(app.call("whatsapp_shutdown"), std::pair(false, std::string(R"("VL-WA-LOCAL-OFFLINE")")));
}

TEST(WhatsAppCommands, AShutdownTheConnectorIgnoresEndsInAKill) {
  ConnectorApp app;
  app.make_session();
  app.control.set("ignore-shutdown");
  app.start();
  ASSERT_TRUE(app.call("whatsapp_start").first);
  EXPECT_EQ(app.call("whatsapp_shutdown"),
            std::pair(true, std::string(R"({"bridgeGeneration":1,"graceful":false,"erased":false})")));
  // With ignore-shutdown set, the process stays until the harness kills it. The answer then
  // reports graceful false and the status records VL-WA-LOCAL-UPSTREAM.
  EXPECT_TRUE(app.control.log_of("exit").empty()) << "it never left by itself";
  EXPECT_FALSE(process_alive(app.connector_pids().at(0)));
  const std::string status = app.status();
  EXPECT_NE(status.find(R"("processState":"failed")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("lastErrorCode":"VL-WA-LOCAL-UPSTREAM")"), std::string::npos) << status;
}

TEST(WhatsAppCommands, AnEraseOfAStoppedConnectorLaunchesItAndProvesTheSessionGone) {
  ConnectorApp app;
  app.make_session();
  app.start();
  EXPECT_EQ(app.call("whatsapp_disconnect_and_erase"),
            std::pair(true, std::string(R"({"bridgeGeneration":1,"graceful":true,"erased":true})")));
  // The erase launches a connector for a stopped bridge (generation 1), then sends
  // DISCONNECT_AND_ERASE and a SHUTDOWN. Only the HELLO is counted, hence lastEventSequence 1 in
  // the status below.
  EXPECT_EQ(app.frames(),
            (std::vector<std::string>{R"({"id":"native_1_1","payload":{},"type":"DISCONNECT_AND_ERASE","v":1})",
                                      R"({"id":"native_1_2","payload":{},"type":"SHUTDOWN","v":1})"}));
  EXPECT_FALSE(exists_no_follow(app.session()));
  EXPECT_EQ(app.status(), status_json(1, 1, "stopped", "disconnected", false, false, std::nullopt));
  // The session folder is gone, so a later start falls back to relink.
  EXPECT_EQ(app.call("whatsapp_start"), std::pair(false, std::string(R"("VL-WA-LOCAL-RELINK")")));
}

TEST(WhatsAppCommands, AnEraseThatLeavesTheSessionIsAStoreFailure) {
  ConnectorApp app;
  app.make_session();
  app.control.set("keep-session");
  app.start();
  EXPECT_EQ(app.call("whatsapp_disconnect_and_erase"), std::pair(false, std::string(R"("VL-WA-LOCAL-STORE")")));
  EXPECT_TRUE(fs::is_directory(app.session()));
  EXPECT_EQ(app.status(), status_json(1, 1, "failed", "disconnected", false, true, "VL-WA-LOCAL-STORE"));
  // Nothing is left pending: a new start begins the next generation.
  app.control.clear("keep-session");
  EXPECT_EQ(app.call("whatsapp_start"),
            std::pair(true, std::string(R"({"accepted":true,"bridgeGeneration":2,"requestId":"native_2_1"})")));
}

TEST(WhatsAppCommands, TwoErasesAtOnceOneRunsTheOtherIsADuplicate) {
  ConnectorApp app;
  app.make_session();
  // The first erase still waits for the HELLO when the second arrives.
  app.control.set("hello-delay-ms", "500");
  app.start();
  const std::uint64_t first = app.send("whatsapp_disconnect_and_erase");
  // Both erases are sent before either answer is read, so the second arrives within the 500 ms
  // HELLO delay set above.
  const std::uint64_t second = app.send("whatsapp_disconnect_and_erase");
  auto a = app.answer(first);
  auto b = app.answer(second);
  const std::pair<bool, std::string> erased{true, R"({"bridgeGeneration":1,"graceful":true,"erased":true})"};
  const std::pair<bool, std::string> duplicate{false, R"("VL-WA-LOCAL-DUPLICATE")"};
  // Either order is accepted, since the test does not fix which request is handled first. One
  // start and one erase record show that only one erase actually ran.
  EXPECT_TRUE((a == erased && b == duplicate) || (a == duplicate && b == erased)) << a.second << " / " << b.second;
  EXPECT_EQ(app.control.log_of("start").size(), 1u);
  EXPECT_EQ(app.control.log_of("erase").size(), 1u);
  EXPECT_FALSE(exists_no_follow(app.session()));
}

TEST(WhatsAppCommands, AnEraseOfAConnectorThatIgnoresShutdownKillsItAndFails) {
  ConnectorApp app;
  app.make_session();
  app.control.set("ignore-shutdown");
  app.start();
  // The connector ignores the SHUTDOWN that follows the erase, so it is killed and the erase
  // reports VL-WA-LOCAL-UPSTREAM.
  EXPECT_EQ(app.call("whatsapp_disconnect_and_erase"), std::pair(false, std::string(R"("VL-WA-LOCAL-UPSTREAM")")));
  EXPECT_FALSE(process_alive(app.connector_pids().at(0)));
  EXPECT_EQ(app.status(), status_json(1, 1, "failed", "disconnected", false, false, "VL-WA-LOCAL-UPSTREAM"));
  // No erase is left pending.
  app.control.clear("ignore-shutdown");
  // After the failure, a new pairing is accepted, so no erase was left pending.
  EXPECT_EQ(app.call("whatsapp_begin_pairing").first, true);
}

// Each case a fresh application whose bundle is changed first; refused ones spawn nothing.
TEST(WhatsAppCommands, TheBundleIsProvenBeforeAnythingOfItRuns) {
  struct Case {
    const char* name;
    std::function<void(ConnectorApp&)> arrange;
    bool runs;
  };
  // Overwrites the bundle's manifest with the given text. This must happen before start(), since
  // the bundle is checked when a launch is attempted.
  auto manifest = [](ConnectorApp& app, const std::string& text) { write_file(app.bundle.manifest, text); };
  const std::vector<Case> cases = {
      {"the manifest as an array",
       [&](ConnectorApp& app) { manifest(app, standin::manifest_array_text(app.bundle.browser_sha256)); }, true},
      {"the manifest of exactly 64 KiB",
       [&](ConnectorApp& app) {
         std::string text = standin::manifest_text(app.bundle.browser_sha256);
         // Pads with newlines to exactly 65,536 bytes, which is accepted. The refused case below
         // pads to 65,537 bytes.
         manifest(app, text + std::string(65'536 - text.size(), '\n'));
       },
       true},
      {"the browser digest in upper case",
       [&](ConnectorApp& app) {
         std::string upper = app.bundle.browser_sha256;
         // Upper-cases every hex digit of the digest; the bundle still runs.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         manifest(app, standin::manifest_text(upper));
       },
       true},
      {"the connector folder a link to a folder inside the resources",
       [&](ConnectorApp& app) {
         const fs::path moved = app.bundle.root / "resources" / "connector-real";
         fs::rename(app.bundle.connector_dir, moved);
         // A link that resolves inside the resources is accepted. The cases further down link out
         // of the resources and are refused.
         fs::create_directory_symlink(moved, app.bundle.connector_dir);
       },
       true},
      {"no manifest", [&](ConnectorApp& app) { fs::remove(app.bundle.manifest); }, false},
      {"a manifest of 64 KiB and one byte",
       [&](ConnectorApp& app) {
         std::string text = standin::manifest_text(app.bundle.browser_sha256);
         manifest(app, text + std::string(65'537 - text.size(), '\n'));
       },
       false},
      {"a manifest with an extra key",
       [&](ConnectorApp& app) {
         manifest(app,
                  standin::manifest_text(app.bundle.browser_sha256, [](json::Document& m) { m.set("/extra", 1); }));
       },
       false},
      {"a manifest of another connector version",
       [&](ConnectorApp& app) {
         manifest(app, standin::manifest_text(app.bundle.browser_sha256,
                                              [](json::Document& m) { m.set("/connectorVersion", "0.1.1"); }));
       },
       false},
      {"a manifest for another browser archive",
       [&](ConnectorApp& app) {
         manifest(app, standin::manifest_text(app.bundle.browser_sha256, [](json::Document& m) {
                    m.set("/browserArchiveSha256", std::string(64, 'f'));
                  }));
       },
       false},
      {"a FIFO in place of the manifest",
       [&](ConnectorApp& app) {
         fs::remove(app.bundle.manifest);
         // A failing ASSERT inside the lambda returns from the lambda only, so the case still goes
         // on to start().
         ASSERT_EQ(::mkfifo(app.bundle.manifest.c_str(), 0600), 0);
       },
       false},
      {"a FIFO in place of the browser",
       [&](ConnectorApp& app) {
         fs::remove(app.bundle.browser);
         ASSERT_EQ(::mkfifo(app.bundle.browser.c_str(), 0600), 0);
       },
       false},
      {"a browser that is not the one named", [&](ConnectorApp& app) { write_file(app.bundle.browser, "other"); },
       false},
      {"no browser", [&](ConnectorApp& app) { fs::remove(app.bundle.browser); }, false},
      {"no script", [&](ConnectorApp& app) { fs::remove(app.bundle.script); }, false},
      {"the connector folder a link out of the resources",
       [&](ConnectorApp& app) {
         const fs::path outside = app.scratch.path() / "outside";
         fs::rename(app.bundle.connector_dir, outside);
         fs::create_directory_symlink(outside, app.bundle.connector_dir);
       },
       false},
      {"the browser's folder a link out of the resources",
       [&](ConnectorApp& app) {
         const fs::path browsers = app.bundle.root / "resources" / "whatsapp-browser";
         const fs::path outside = app.scratch.path() / "browsers";
         fs::rename(browsers, outside);
         fs::create_directory_symlink(outside, browsers);
       },
       false},
      {"no connector program beside the harness", [&](ConnectorApp& app) { fs::remove(app.bundle.program); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh application for each case. It is destroyed at the end of its iteration, which kills
    // that case's harness and connectors.
    ConnectorApp app;
    c.arrange(app);
    app.start();
    auto [ok, text] = app.call("whatsapp_begin_pairing");
    if (c.runs) {
      EXPECT_TRUE(ok) << text;
      EXPECT_EQ(app.control.log_of("start").size(), 1u);
      continue;
    }
    EXPECT_EQ(text, R"("VL-WA-LOCAL-NO-RUNTIME")");
    EXPECT_TRUE(app.control.log().empty()) << "nothing was spawned";
    // Even a refused launch spends generation 1, with no events and the failure code kept in the
    // status.
    EXPECT_EQ(app.status(), status_json(1, 0, "failed", "disconnected", false, false, "VL-WA-LOCAL-NO-RUNTIME"));
  }
}

TEST(WhatsAppCommands, AConnectorThatStopsReadingIsFailedOnceAWriteStalls) {
  ConnectorApp app;
  app.control.set("stop-reading");
  app.start();
  // The pairing frame still fits the pipe; the connector never reads it.
  ASSERT_TRUE(app.call("whatsapp_begin_pairing").first);
  // Three texts of the largest size do not fit what the pipe holds: the write stalls.
  const std::string text(65'536, 't');
  // Three fields of 65,536 bytes each make a frame of about 196 KiB, which is more than the pipe
  // holds unread.
  const std::string command = R"({"v":1,"id":"s-1","type":"SEND_MESSAGE","payload":{"threadId":")" + text +
                              R"(","body":")" + text + R"(","replyToId":")" + text + R"("}})";
  EXPECT_EQ(app.call("whatsapp_send_command", R"({"command":)" + command + "}"),
            std::pair(false, std::string(R"("VL-WA-LOCAL-OFFLINE")")));
  EXPECT_TRUE(gone_within(app.connector_pids().at(0), 5s)) << "the stalled connector was stopped";
  const std::string status = app.status();
  EXPECT_NE(status.find(R"("processState":"failed")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("lastErrorCode":"VL-WA-LOCAL-OFFLINE")"), std::string::npos) << status;
  // Once failed, the connector is not relaunched for a command; the page keeps getting
  // VL-WA-LOCAL-OFFLINE.
  EXPECT_EQ(app.call("whatsapp_send_command", R"({"command":{"v":1,"id":"r","type":"REFRESH","payload":{}}})"),
            std::pair(false, std::string(R"("VL-WA-LOCAL-OFFLINE")")));
}

TEST(WhatsAppCommands, TheExitShutsARunningConnectorDownWithOneFrame) {
  ConnectorApp app;
  app.make_session();
  app.start();
  ASSERT_TRUE(app.call("whatsapp_start").first);
  const pid_t connector = app.connector_pids().at(0);
  EXPECT_EQ(WEXITSTATUS(app.exit_app()), 0);
  // The exit writes exactly one SHUTDOWN after the START, and the connector leaves by itself with
  // code 0.
  EXPECT_EQ(app.frames(), (std::vector<std::string>{R"({"id":"native_1_1","payload":{},"type":"START","v":1})",
                                                    R"({"id":"native_1_2","payload":{},"type":"SHUTDOWN","v":1})"}));
  auto exits = app.control.log_of("exit");
  ASSERT_EQ(exits.size(), 1u) << "it left by itself";
  EXPECT_EQ(exits[0]["code"].as_u64(), 0u);
  EXPECT_TRUE(gone_within(connector, 5s));
}

TEST(WhatsAppCommands, TheExitWhileTheHelloIsAwaitedKillsTheConnectorWithoutAFrame) {
  ConnectorApp app;
  app.control.set("no-hello");
  // The exit closes the connector's input as it stops it; one that left at that end of input could
  // pass for one that was killed, so this one stays until it is killed.
  app.control.set("ignore-shutdown");
  app.start();
  (void)app.send("whatsapp_begin_pairing");
  // Without this wait, the exit could come before any connector exists, and connector_pids().at(0)
  // would throw.
  ASSERT_TRUE(app.control.wait_for_log("start"));
  const pid_t connector = app.connector_pids().at(0);
  EXPECT_EQ(WEXITSTATUS(app.exit_app()), 0);
  EXPECT_TRUE(gone_within(connector, 5s));
  EXPECT_TRUE(app.frames().empty()) << "no frame before a handshake";
  EXPECT_TRUE(app.control.log_of("exit").empty()) << "killed, not left by itself";
}

TEST(WhatsAppCommands, TheConfigurationNamesTheCompiledBrowserArchiveDigest) {
  ConnectorApp app;
  app.start();
  // Sent raw with id 900, well outside the ids send() hands out; answer_at() finds it by its id
  // prefix alone.
  app.client->send_raw(R"({"op":"config","id":900})");
  auto at = app.answer_at(900);
  auto config = json::read_json(app.client->lines()[at]).value();
  const auto manifest = json::read_json(read_file(app.bundle.manifest)).value();
  // The digest in the configuration must equal the one recorded in the installed bundle's
  // manifest, and be 64 characters long.
  EXPECT_EQ(config["browserArchiveSha256"].as_string(), manifest["browserArchiveSha256"].as_string());
  EXPECT_EQ(config["browserArchiveSha256"].as_string().size(), 64u);
}

}  // namespace
}  // namespace vl::test
