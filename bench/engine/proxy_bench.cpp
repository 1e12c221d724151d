// engine_post round trips against the floor of the same HTTPS request made straight to the same
// engine, in the same run.
//
// The engine is the stand-in, launched by a private copy of vl-harness (the whole application:
// the bridge, the command frame, the runtime, the engine client on the fetch core). Three loads:
// a small body each way; a 16 MiB request body with a small answer; a small request with a 16 MiB
// answer; and that again with another engine call between (untimed: a 16 MiB request with a small
// answer), as an application's other traffic comes between its large answers. For each:
//   Direct:   libcurl with one kept-alive handle, POST /api/echo with the same headers and body,
//             the answer read whole (the floor);
//   InProcess: engine_post_with on a verified client, in this process, with the argument text the
//             page would send (our client, the request body found in it and the engine's answer
//             checked and wrapped), against a stand-in of this process's own;
//   Harness:  the engine_post invocation written to vl-harness and its answer line read back.
// The ratios (InProcess / Direct, Harness / Direct) are what the note reports, beside the minor
// page faults per timed call of the process that reads the answer (this one, or vl-harness): a
// large answer read into fresh memory faults in each of its pages. Every one runs warm (a second
// of untimed calls first): a cold first call pays for memory the later ones reuse.
#include <benchmark/benchmark.h>

#include "standin.hpp"

#include "client.hpp"
#include "proxy.hpp"
#include "ready.hpp"
#include "tls_identity.hpp"
#include "token.hpp"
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
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>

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

// 0: small both ways; 1: a 16 MiB request; 2: a 16 MiB answer; 3: 2 with a 16 MiB request between.
Load load(std::int64_t which) {
  switch (which) {
    case 1: return {R"({"proxy":"digest"})", json_string_of(LARGE)};
    case 2:
    case 3:
      return {R"({"proxy":{"mode":"large","bytes":)" + std::to_string(LARGE) + "}}", R"({"n":1})",
              which == 3 ? json_string_of(LARGE) : std::string()};
    default: return {R"({"proxy":"digest"})", R"({"chart":{"lat":12.97,"lon":77.59,"at":"1990-01-01T06:00:00Z"}})"};
  }
}

// Minor page faults of this process so far.
std::uint64_t own_minor_faults() {
  rusage usage{};
  (void)::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_minflt);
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

// The resident memory of another process (vl-harness), in MiB.
double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Faults counted over the timed calls alone: `between` runs untimed, outside the count.
class FaultCount {
public:
  explicit FaultCount(std::function<std::uint64_t()> read) : m_read(std::move(read)), m_mark(m_read()) {}
  void between(benchmark::State& state, const std::function<void()>& call) {
    state.PauseTiming();
    m_faults += m_read() - m_mark;
    call();
    m_mark = m_read();
    state.ResumeTiming();
  }
  void report(benchmark::State& state) {
    m_faults += m_read() - m_mark;
    state.counters["minflt_per_call"] =
        benchmark::Counter(static_cast<double>(m_faults), benchmark::Counter::kAvgIterations);
  }

private:
  std::function<std::uint64_t()> m_read;
  std::uint64_t m_mark;
  std::uint64_t m_faults = 0;
};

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
      if (invoke(R"({"cmd":"engine_base","args":{}})").find(std::to_string(port)) != std::string::npos) return;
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

  // One invocation line ({"cmd":..,"args":..} without op and id), its answer line. The line is
  // made in a buffer kept from call to call, as a client that sends many would keep it.
  std::string invoke(std::string_view rest) {
    line.clear();
    line.append(R"({"op":"invoke","id":)").append(std::to_string(++id)).append(",");
    line.append(rest.substr(1)).append("\n");
    client->write_raw(line);
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    for (;;) {
      auto answer = client->next_line(60s);
      if (!answer) throw std::runtime_error("no answer");
      if (answer->starts_with(prefix)) return std::move(*answer);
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
};

AppWithEngine& app() {
  static AppWithEngine instance;
  return instance;
}

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_Direct(benchmark::State& state) {
  AppWithEngine& a = app();
  const Load l = load(state.range(0));
  engine::standin::write_control(a.where, l.control);
  CURL* easy = curl_easy_init();
  curl_blob blob{const_cast<char*>(a.certificate.data()), a.certificate.size(), CURL_BLOB_COPY};
  const std::string url = "https://127.0.0.1:" + std::to_string(a.port) + "/api/echo";
  const std::string authorization = "authorization: Bearer " + a.token;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, authorization.c_str());
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, l.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(l.body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
  std::string out;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  const std::string between_url = "https://127.0.0.1:" + std::to_string(a.port) + std::string(BETWEEN_PATH);
  FaultCount faults(own_minor_faults);
  for (auto _ : state) {
    out.clear();
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    if (!l.between.empty()) {
      faults.between(state, [&] {
        curl_easy_setopt(easy, CURLOPT_URL, between_url.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, l.between.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(l.between.size()));
        (void)curl_easy_perform(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, l.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(l.body.size()));
      });
    }
  }
  faults.report(state);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_Direct)->DenseRange(0, 3)->MinWarmUpTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcess(benchmark::State& state) {
  const Load l = load(state.range(0));
  test::TempDir tmp("vl-bench");
  const auto where = engine::standin::install(tmp.path());
  engine::standin::write_control(where, l.control);
  auto running =
      engine::standin::Running::start(where, engine::init_engine_token(), engine::generate_engine_tls_identity());
  if (!running) {
    state.SkipWithError("stand-in");
    return;
  }
  engine::EngineReadyWatch watch;
  for (const auto& line : running->read_ready_phase(20s).lines) watch.offer(line);
  fw::Runtime runtime(2);
  {
    engine::EngineEndpoint endpoint(engine::EndpointSnapshot{1, watch.accepted()});
    engine::EngineClientCache cache;
    const engine::EngineLink link{endpoint, cache, runtime};
    const std::string arguments = R"({"endpoint":"/api/echo","body":)" + l.body + "}";
    auto body = json::read_json(l.body);
    // Verified before the loop: the challenge is once per engine.
    (void)engine::engine_post_with(link, "/api/echo", *body, std::nullopt, arguments);
    const std::string between_arguments =
        R"({"endpoint":")" + std::string(BETWEEN_PATH) + R"(","body":)" + l.between + "}";
    const auto between_body = json::read_json(l.between.empty() ? std::string("{}") : l.between);
    FaultCount faults(own_minor_faults);
    for (auto _ : state) {
      const fw::Answer answer = engine::engine_post_with(link, "/api/echo", *body, std::nullopt, arguments);
      if (!answer.ok) {
        state.SkipWithError(answer.json.c_str());
        break;
      }
      benchmark::DoNotOptimize(answer.json.data());
      if (!l.between.empty()) {
        faults.between(state, [&] {
          (void)engine::engine_post_with(link, BETWEEN_PATH, *between_body, std::nullopt, between_arguments);
        });
      }
    }
    faults.report(state);
  }
  runtime.stop();
}
BENCHMARK(BM_InProcess)->DenseRange(0, 3)->MinWarmUpTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Harness(benchmark::State& state) {
  AppWithEngine& a = app();
  const Load l = load(state.range(0));
  engine::standin::write_control(a.where, l.control);
  const std::string rest = R"({"cmd":"engine_post","args":{"endpoint":"/api/echo","body":)" + l.body + "}}";
  const std::string between =
      R"({"cmd":"engine_post","args":{"endpoint":")" + std::string(BETWEEN_PATH) + R"(","body":)" + l.between + "}}";
  const pid_t pid = a.client->pid();
  FaultCount faults([pid] { return minor_faults_of(pid); });
  for (auto _ : state) {
    const std::string answer = a.invoke(rest);
    if (answer.find(R"("ok":true)") == std::string::npos) {
      state.SkipWithError(answer.substr(0, 200).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer.data());
    if (!l.between.empty()) faults.between(state, [&] { (void)a.invoke(between); });
  }
  faults.report(state);
  // What vl-harness holds once the calls are over: its kept buffers included.
  state.counters["resident_MiB"] = resident_mib(pid);
}
BENCHMARK(BM_Harness)->DenseRange(0, 3)->MinWarmUpTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
