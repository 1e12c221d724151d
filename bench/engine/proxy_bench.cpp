// engine_post round trips by three roads to the same engine, in turn in one run.
//
// The engine is the stand-in, launched by a private copy of vl-harness (the whole application:
// the bridge, the command frame, the runtime, the engine client on the fetch core). Three loads:
// a small body each way; a 16 MiB request body with a small answer; a small request with a 16 MiB
// answer; and that again with another engine call after each (untimed, on every road: a 16 MiB
// request with a small answer), as an application's other traffic comes between its large
// answers. For each, one call by each road in turn, all three to that one engine:
//   Direct:    libcurl with one kept-alive handle, POST /api/echo with the same headers and body,
//              the answer read whole into a kept buffer (the floor);
//   InProcess: in this process, what the application does with the page's argument text once it
//              has it: the text read as JSON (as the command frame reads it), then engine_post_with
//              (our client, the request body found in the text, the engine's answer checked and
//              wrapped) on a client of this process's own for the application's engine;
//   Harness:   the engine_post invocation line written to vl-harness and its answer line read into
//              the client's kept buffer, where it is looked at and not copied.
// BM_Harness's time is the Harness road's; its counters are each road's median call and the
// ratios (ratio_direct: Harness / Direct, in_process_ratio_direct: InProcess / Direct), the minor
// page faults vl-harness took per timed call (a large answer read into fresh memory faults in each
// of its pages; one read into a kept buffer does not), and vl-harness's resident memory at the
// end, its kept buffers included. BM_Direct
// is the floor alone, as before, for comparing runs of other revisions. The roads are kept from
// one benchmark of a load to the next, so the warm-up (a second of untimed rounds) warms the
// connections and buffers the measured calls use.
#include <benchmark/benchmark.h>

#include "standin.hpp"

#include "client.hpp"
#include "endpoint.hpp"
#include "proxy.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/fw/ipc/limits.hpp"
#include "vl/fw/runtime.hpp"
#include "vl/json/reader.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

namespace {

using namespace vl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t LARGE = 16u * 1024u * 1024u;

// A JSON string of exactly `bytes` bytes, quotes included.
std::string json_string_of(std::size_t bytes) {
  std::string text(bytes, 'a');
  text.front() = '"';
  text.back() = '"';
  return text;
}

struct Load {
  std::string control;  // the stand-in's modes
  std::string body;     // the request body (JSON text)
  // When not empty, the body of another engine call after each timed one, untimed.
  std::string between{};
};

// The other call: an engine path other than the echo, answered {"status":200}.
constexpr std::string_view BETWEEN_PATH = "/api/status/200";

// 0: small both ways; 1: a 16 MiB request; 2: a 16 MiB answer; 3: 2 with a 16 MiB request between. The in-process
// road's client has this process's engine token, not the one the application gave its engine, so the stand-in is told
// to let a request through whatever its bearer token: its answer is the same either way (the echo says "invalid" where
// it would say "valid"), and every road then reaches the one engine.
Load load(std::int64_t which) {
  switch (which) {
    case 1: return {R"({"proxy":"digest","requireToken":false})", json_string_of(LARGE)};
    case 2:
    case 3:
      return {R"({"proxy":{"mode":"large","bytes":)" + std::to_string(LARGE) + R"(},"requireToken":false})",
              R"({"n":1})", which == 3 ? json_string_of(LARGE) : std::string()};
    default:
      return {R"({"proxy":"digest","requireToken":false})",
              R"({"chart":{"lat":12.97,"lon":77.59,"at":"1990-01-01T06:00:00Z"}})"};
  }
}

// Minor page faults of another process so far (the tenth field of its stat line).
std::uint64_t minor_faults_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 8; ++i) fields >> field;  // state .. minflt
  return std::strtoull(field.c_str(), nullptr, 10);
}

// The resident memory of another process, in MiB.
double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// A road's call timed alone: the call between that follows it runs outside its time.
template <class Call, class Between>
vl::bench::Seconds timed_then(Call&& call, Between&& between) {
  const auto started = std::chrono::steady_clock::now();
  const bool ok = call();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!ok || !between()) return std::nullopt;
  return took;
}

std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  std::map<std::string, std::string> out;
  for (std::string entry; std::getline(raw, entry, '\0');) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

// The application with its engine, started once for every benchmark of the run.
struct AppWithEngine {
  AppWithEngine() {
    harness = tmp.path() / "vl-harness";
    fs::copy_file(VL_HARNESS_PATH, harness);
    fs::permissions(harness, fs::perms::owner_all);
    where = engine::standin::install(tmp.path());
    client.emplace(test::HarnessClient::Options{harness.string(), tmp.path() / "run"});
    if (!client->wait_ready()) throw std::runtime_error("the application did not start");
    // The engine's port, token and certificate, as the engine was given them.
    for (int i = 0; i < 3000 && port == 0; ++i) {
      for (const auto& record : engine::standin::log_events(where, "listening")) {
        if (record["role"] == "primary") port = static_cast<std::uint16_t>(record["port"].as_u64());
      }
      if (port == 0) std::this_thread::sleep_for(10ms);
    }
    const auto start = engine::standin::log_events(where, "start");
    if (port == 0 || start.empty()) throw std::runtime_error("the engine did not start");
    certificate = std::string(start.front()["env"]["VL_ENGINE_TLS_CERT"].as_string());
    token = environment_of(static_cast<pid_t>(start.front()["pid"].as_u64()))["VL_ENGINE_TOKEN"];
    // Published to the page, so engine_post reaches it.
    for (int i = 0; i < 3000; ++i) {
      if (invoke(R"({"cmd":"engine_base","args":{}})").find(std::to_string(port)) != std::string_view::npos) return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the engine was not published");
  }

  // The application ends the way it does for a user: its exit path kills and reaps the engine.
  ~AppWithEngine() {
    try {
      client->send_raw(R"({"op":"exit","code":0})");
      (void)client->wait_exit();
    } catch (...) {
      // Already gone: the client's own end kills it.
    }
  }

  // One invocation line ({"cmd":..,"args":..} without op and id), its answer line where it stands
  // in the client's read buffer (valid until the next read). The line is made in a buffer kept
  // from call to call, as a client that sends many would keep it.
  std::string_view invoke(std::string_view rest) {
    line.clear();
    line.append(R"({"op":"invoke","id":)").append(std::to_string(++id)).append(",");
    line.append(rest.substr(1)).append("\n");
    client->write_raw(line);
    prefix.clear();
    prefix.append(R"({"id":)").append(std::to_string(id)).append(",");
    for (;;) {
      auto answer = client->next_line_view(60s);
      if (!answer) throw std::runtime_error("no answer");
      if (answer->starts_with(prefix)) return *answer;
    }
  }

  test::TempDir tmp{"vl-bench"};
  fs::path harness;
  engine::standin::Install where;
  std::optional<test::HarnessClient> client;
  std::uint16_t port = 0;
  std::string certificate;
  std::string token;
  std::uint64_t id = 0;
  std::string line;
  std::string prefix;
};

AppWithEngine& app() {
  static AppWithEngine instance;
  return instance;
}

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// ---- the three roads, each one call at a time ---------------------------------------------------

// libcurl straight to the engine, the answer read whole into a buffer kept from call to call.
class DirectRoad {
public:
  DirectRoad(const AppWithEngine& a, const Load& l)
      : m_body(l.body),
        m_between(l.between),
        m_url("https://127.0.0.1:" + std::to_string(a.port) + "/api/echo"),
        m_between_url("https://127.0.0.1:" + std::to_string(a.port) + std::string(BETWEEN_PATH)),
        m_authorization("authorization: Bearer " + a.token),
        m_certificate(a.certificate) {
    m_headers = curl_slist_append(nullptr, "content-type: application/json");
    m_headers = curl_slist_append(m_headers, m_authorization.c_str());
    m_headers = curl_slist_append(m_headers, "Expect:");
    m_headers = curl_slist_append(m_headers, "Accept:");
    curl_blob blob{m_certificate.data(), m_certificate.size(), CURL_BLOB_COPY};
    curl_easy_setopt(m_easy, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(m_easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(m_easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(m_easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
    curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_body.data());
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_out);
  }
  ~DirectRoad() {
    curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headers);
  }
  DirectRoad(const DirectRoad&) = delete;
  DirectRoad& operator=(const DirectRoad&) = delete;

  bool call() {
    m_out.clear();
    long status = 0;
    const bool ok = curl_easy_perform(m_easy) == CURLE_OK &&
                    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    benchmark::DoNotOptimize(m_out.data());
    return ok;
  }

  // The other call of the load, on the same handle, set back for the next call() after it.
  bool between() {
    if (m_between.empty()) return true;
    curl_easy_setopt(m_easy, CURLOPT_URL, m_between_url.c_str());
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_between.data());
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_between.size()));
    const bool ok = call();
    curl_easy_setopt(m_easy, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_body.data());
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
    return ok;
  }

private:
  std::string m_body;
  std::string m_between;
  std::string m_url;
  std::string m_between_url;
  std::string m_authorization;
  std::string m_certificate;
  curl_slist* m_headers = nullptr;
  CURL* m_easy = curl_easy_init();
  std::string m_out;
};

// Our engine client in this process, on the application's engine: a client cache of its own that
// trusts that engine's certificate, and an endpoint of its own that names that engine's port. The
// cached client is marked verified from the start: the application's own is, after its first call
// (the identity challenge is once per engine), and this process could not pass it anyway, since
// the engine holds the application's token. Each call then does what the application does after
// its bridge: the argument text read as JSON and the command's body run on it.
class InProcessRoad {
public:
  InProcessRoad(const AppWithEngine& a, const Load& l)
      : m_endpoint(engine::EndpointSnapshot{GENERATION, a.port}),
        m_arguments(R"({"endpoint":"/api/echo","body":)" + l.body + "}"),
        m_between(l.between.empty()
                      ? std::string()
                      : R"({"endpoint":")" + std::string(BETWEEN_PATH) + R"(","body":)" + l.between + "}") {
    m_ready = m_cache.cached_engine_client(m_runtime, GENERATION, a.port, a.certificate).has_value();
    m_cache.mark_engine_client_verified(GENERATION, a.port);
  }
  ~InProcessRoad() { m_runtime.stop(); }
  InProcessRoad(const InProcessRoad&) = delete;
  InProcessRoad& operator=(const InProcessRoad&) = delete;

  bool call() { return post(m_arguments); }
  bool between() { return m_between.empty() || post(m_between); }

private:
  bool post(const std::string& text) {
    if (!m_ready) return false;
    json::ReadOptions options;
    options.max_bytes = fw::MAX_INVOKE_BODY_BYTES;
    options.max_depth = fw::MAX_INVOKE_BODY_DEPTH;
    auto arguments = json::read_json(text, options);
    if (!arguments) return false;
    const json::Value* endpoint = arguments->find("endpoint");
    const json::Value* body = arguments->find("body");
    if (endpoint == nullptr || !endpoint->is_string() || body == nullptr) return false;
    const engine::EngineLink link{m_endpoint, m_cache, m_runtime};
    const fw::Answer answer = engine::engine_post_with(link, endpoint->as_string(), *body, std::nullopt, text);
    benchmark::DoNotOptimize(answer.json.data());
    return answer.ok && answer.json.starts_with(R"({"status":200)");
  }

  static constexpr std::uint64_t GENERATION = 1;
  fw::Runtime m_runtime{2};
  engine::EngineEndpoint m_endpoint;
  engine::EngineClientCache m_cache;
  std::string m_arguments;
  std::string m_between;
  bool m_ready = false;
};

// The invocation through the whole application; its answer looked at where the client read it.
class HarnessRoad {
public:
  HarnessRoad(AppWithEngine& a, const Load& l)
      : m_app(a),
        m_rest(R"({"cmd":"engine_post","args":{"endpoint":"/api/echo","body":)" + l.body + "}}"),
        m_between(l.between.empty() ? std::string()
                                    : R"({"cmd":"engine_post","args":{"endpoint":")" + std::string(BETWEEN_PATH) +
                                          R"(","body":)" + l.between + "}}") {}

  bool call() { return ok(m_app.invoke(m_rest)); }
  bool between() { return m_between.empty() || ok(m_app.invoke(m_between)); }

private:
  // "ok" comes right after the id, well within the answer's first bytes.
  static bool ok(std::string_view answer) {
    return answer.substr(0, 64).find(R"("ok":true)") != std::string_view::npos;
  }

  AppWithEngine& m_app;
  std::string m_rest;
  std::string m_between;
};

struct Roads {
  Roads(AppWithEngine& a, const Load& l) : direct(a, l), in_process(a, l), harness(a, l) {}
  DirectRoad direct;
  InProcessRoad in_process;
  HarnessRoad harness;
};

// The roads of load `which`, made at its first benchmark and kept to the end of the run (so a
// benchmark's warm-up warms what its measured calls use), with the stand-in set to that load.
Roads& roads_for(std::int64_t which) {
  static std::map<std::int64_t, std::unique_ptr<Roads>> made;
  AppWithEngine& a = app();
  const Load l = load(which);
  engine::standin::write_control(a.where, l.control);
  auto& roads = made[which];
  if (!roads) roads = std::make_unique<Roads>(a, l);
  return *roads;
}

// The floor alone.
void BM_Direct(benchmark::State& state) {
  DirectRoad& direct = roads_for(state.range(0)).direct;
  for (auto _ : state) {
    const bench::Seconds took = timed_then([&] { return direct.call(); }, [&] { return direct.between(); });
    if (!took) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(*took);
  }
}
BENCHMARK(BM_Direct)->DenseRange(0, 3)->MinWarmUpTime(1.0)->Unit(benchmark::kMillisecond)->UseManualTime();

// The three roads in turn: the time is the Harness road's, the Direct and InProcess calls run
// between its calls with the timer paused. Each road's call between is outside its time, and
// vl-harness's faults are counted over its timed calls alone.
void BM_Harness(benchmark::State& state) {
  Roads& roads = roads_for(state.range(0));
  const pid_t harness = app().client->pid();
  std::uint64_t faults = 0;
  std::int64_t calls = 0;
  {
    bench::Alternation turns(
        state,
        {bench::Floor::of(
             "direct",
             [&] { return timed_then([&] { return roads.direct.call(); }, [&] { return roads.direct.between(); }); }),
         bench::Floor::of("in_process",
                          [&] {
                            return timed_then([&] { return roads.in_process.call(); },
                                              [&] { return roads.in_process.between(); });
                          })},
        {.unit = benchmark::kMillisecond, .manual_time = true});
    for (auto _ : state) {
      // The fault count's own reads stay out of the call's time.
      const std::uint64_t before = minor_faults_of(harness);
      const auto started = std::chrono::steady_clock::now();
      const bool ok = roads.harness.call();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      faults += minor_faults_of(harness) - before;
      ++calls;
      if (!ok || !roads.harness.between()) {
        (void)turns.subject([] { return false; });
        break;
      }
      if (!turns.subject_took(took)) break;
    }
    turns.finish();
    const double direct = turns.floor_p50("direct");
    if (!state.error_occurred() && direct > 0) {
      state.counters["in_process_ratio_direct"] = turns.floor_p50("in_process") / direct;
    }
  }
  if (!state.error_occurred() && calls > 0) {
    state.counters["minflt_per_call"] = static_cast<double>(faults) / static_cast<double>(calls);
    state.counters["resident_MiB"] = resident_mib(harness);
  }
}
BENCHMARK(BM_Harness)->DenseRange(0, 3)->MinWarmUpTime(1.0)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
