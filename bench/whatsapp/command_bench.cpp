// A page's GET_MESSAGES to the connector and back: whatsapp_send_command through vl-harness over
// the real application (the bridge, the command's checks and its frame written from the command's
// own task, the connector's answer through the event reader, its checks and the page event), from the request
// line to the page event that carries the stand-in's MESSAGE_UPSERTED. The floors, in the same run
// and alternated with it batch by batch: the same frame bytes written to the same stand-in over a
// bare pipe and its answer line read back, at once (bare) and paced (bare_paced).
//
// The paced floor leaves PACE between the end of a call and the start of the next, not counted:
// long enough for the stand-in to have gone to sleep waiting for input, as it has for every call
// through the application, which wakes it from its sleep. Called at once, the stand-in is often
// still awake from the call before, so the bare floor is faster than any call the application can
// make, and by how much depends on the machine's timing (its times come in two groups). The paced
// floor is the one the subject is held to: ratio_paced_p50.
//
// Reports p50 / p99 of the subject and both floors and their ratios, the p50 of the command's own
// answer (the frame written and the answer back on the protocol) for reference, and how often the
// application's threads went to sleep per call (its wake-ups, which on a shared or virtual machine
// cost more than the work between them, and which load does not change). BM_BarePipePaced is the
// paced floor alone.
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/os/fd.hpp"
#include "vl/os/spawn.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace standin = vl::whatsapp::standin;
using Clock = std::chrono::steady_clock;

constexpr int CALLS = 300;  // timed calls per batch
constexpr int WARMUP = 20;  // untimed calls before the first batch
constexpr int ROUNDS = 3;   // subject and floor batches, alternated
// The paced floor's gap between calls, not counted: the stand-in sleeps once per call after it.
constexpr std::chrono::microseconds PACE{300};

const std::string ANSWER_TYPE = R"("type":"MESSAGE_UPSERTED")";

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string frame(int n) {
  return R"({"id":"g-)" + std::to_string(n) +
         R"(","payload":{"limit":1,"threadId":"thread-1"},"type":"GET_MESSAGES","v":1})";
}

// The application with the stand-in started through whatsapp_start.
class ThroughTheApp {
public:
  explicit ThroughTheApp(const fs::path& scratch, const standin::Bundle& bundle, const standin::Control& control) {
    const fs::path home = scratch / "home";
    fs::create_directories(home / "data" / VL_TEST_IDENTIFIER / "whatsapp-auth" / "session-veloran");
    fs::permissions(home / "data" / VL_TEST_IDENTIFIER, fs::perms::owner_all);
    m_client = std::make_unique<vl::test::HarnessClient>(vl::test::HarnessClient::Options{
        .program = VL_HARNESS_PATH,
        .root = home,
        .env = {{standin::CONTROL_ENV, control.dir().string()}},
        .args = {"--resource-dir", bundle.root.string(), "--sidecar-dir", bundle.root.string()}});
    if (!m_client->wait_ready()) give_up("the harness did not start");
    auto started = m_client->invoke("whatsapp_start");
    if (!started["ok"].as_bool()) give_up("the connector did not start");
  }

  // One call, from the request line to the page event of its answer. The time to the command's own
  // answer (the frame written) goes to `answered_us`.
  pid_t pid() const { return m_client->pid(); }

  double call(int n, double* answered_us = nullptr) {
    const auto start = Clock::now();
    m_client->send_raw(R"({"op":"invoke","id":)" + std::to_string(1000 + n) +
                       R"(,"cmd":"whatsapp_send_command","args":{"command":)" + frame(n) + "}}");
    bool answered = false;
    bool event = false;
    double elapsed = 0;
    while (!answered || !event) {
      auto line = m_client->next_line(std::chrono::seconds(30));
      if (!line) give_up("the application stopped answering");
      if (line->starts_with(R"({"event":"page-event")") && line->find(ANSWER_TYPE) != std::string::npos) {
        event = true;
        elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      } else if (line->starts_with(R"({"id":)")) {
        if (line->find(R"("ok":true)") == std::string::npos) give_up("the command was refused");
        answered = true;
        if (answered_us != nullptr)
          *answered_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      }
    }
    return elapsed;
  }

private:
  std::unique_ptr<vl::test::HarnessClient> m_client;
};

// The same stand-in started directly, its input and output bare pipes.
class OverAPipe {
public:
  OverAPipe(const standin::Bundle& bundle, const fs::path& data) {
    vl::os::SpawnRequest request;
    request.program = bundle.program.string();
    request.argv.push_back(request.program);
    for (auto& a : standin::arguments(bundle.script, data, bundle.browser, bundle.manifest)) request.argv.push_back(a);
    request.env = vl::os::current_environment();
    request.stdio = {vl::os::Stdio::Pipe, vl::os::Stdio::Pipe, vl::os::Stdio::Null};
    auto child = vl::os::spawn(request);
    if (!child) give_up("the stand-in did not start");
    m_pid = child->pid;
    m_in = std::move(child->in);
    m_out = std::move(child->out);
    m_reader = std::make_unique<standin::LineReader>(m_out.get());
    if (m_reader->next().status != standin::LineReader::Status::line) give_up("no HELLO");
  }
  ~OverAPipe() {
    (void)m_in.close();
    (void)vl::os::wait_pid(m_pid);
  }

  double call(int n) {
    const std::string bytes = frame(n) + "\n";
    const auto start = Clock::now();
    if (!vl::os::write_all(m_in.get(), bytes)) give_up("the stand-in closed its input");
    for (;;) {
      auto line = m_reader->next(std::chrono::seconds(30));
      if (line.status != standin::LineReader::Status::line) give_up("the stand-in stopped answering");
      if (line.line.find(ANSWER_TYPE) != std::string::npos) break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

  // The same call after PACE of nothing, which finds the stand-in asleep.
  double paced_call(int n) {
    std::this_thread::sleep_for(PACE);
    return call(n);
  }

private:
  pid_t m_pid = -1;
  vl::os::Fd m_in;
  vl::os::Fd m_out;
  std::unique_ptr<standin::LineReader> m_reader;
};

// The times the threads of `pid` have gone to sleep so far (each is woken once again).
std::uint64_t voluntary_switches(pid_t pid) {
  std::uint64_t total = 0;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      constexpr std::string_view KEY = "voluntary_ctxt_switches:";
      if (line.starts_with(KEY)) total += std::strtoull(line.c_str() + KEY.size(), nullptr, 10);
    }
  }
  return total;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_SendCommandToItsPageEvent(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  vl::test::TempDir scratch("vl-wa-bench");
  const standin::Control control(scratch.path() / "control");
  control.export_to_environment();
  const standin::Bundle bundle = standin::install_bundle(scratch.path() / "bundle");
  ThroughTheApp app(scratch.path(), bundle, control);
  OverAPipe pipe(bundle, scratch.path() / "pipe-data");
  int n = 0;
  for (int i = 0; i < WARMUP; ++i) {
    (void)app.call(++n);
    (void)pipe.call(++n);
    (void)pipe.paced_call(++n);
  }
  std::vector<double> subject;
  std::vector<double> answered;
  std::vector<double> floor;
  std::vector<double> paced;
  std::uint64_t app_switches = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    for (int round = 0; round < ROUNDS; ++round) {
      for (int i = 0; i < CALLS; ++i) floor.push_back(pipe.call(++n));
      for (int i = 0; i < CALLS; ++i) paced.push_back(pipe.paced_call(++n));
      const std::uint64_t before = voluntary_switches(app.pid());
      for (int i = 0; i < CALLS; ++i) {
        double answer_us = 0;
        subject.push_back(app.call(++n, &answer_us));
        answered.push_back(answer_us);
      }
      app_switches += voluntary_switches(app.pid()) - before;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
  const double floor50 = percentile(floor, 0.50);
  const double floor99 = percentile(floor, 0.99);
  const double subject50 = percentile(subject, 0.50);
  const double subject99 = percentile(subject, 0.99);
  state.counters["p50_us"] = subject50;
  state.counters["p99_us"] = subject99;
  state.counters["answer_p50_us"] = percentile(answered, 0.50);
  state.counters["bare_p50_us"] = floor50;
  state.counters["bare_p99_us"] = floor99;
  state.counters["ratio_p50"] = floor50 > 0 ? subject50 / floor50 : 0;
  state.counters["ratio_p99"] = floor99 > 0 ? subject99 / floor99 : 0;
  const double paced50 = percentile(paced, 0.50);
  const double paced99 = percentile(paced, 0.99);
  state.counters["bare_paced_p50_us"] = paced50;
  state.counters["bare_paced_p99_us"] = paced99;
  state.counters["ratio_paced_p50"] = paced50 > 0 ? subject50 / paced50 : 0;
  state.counters["ratio_paced_p99"] = paced99 > 0 ? subject99 / paced99 : 0;
  state.counters["app_sleeps_per_call"] =
      subject.empty() ? 0 : static_cast<double>(app_switches) / static_cast<double>(subject.size());
}

BENCHMARK(BM_SendCommandToItsPageEvent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The paced floor alone, as many calls as the subject's batches make; its time is that of the
// calls, without the gaps between them.
void BM_BarePipePaced(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  vl::test::TempDir scratch("vl-wa-bench");
  const standin::Control control(scratch.path() / "control");
  control.export_to_environment();
  const standin::Bundle bundle = standin::install_bundle(scratch.path() / "bundle");
  OverAPipe pipe(bundle, scratch.path() / "pipe-data");
  int n = 0;
  for (int i = 0; i < WARMUP; ++i) (void)pipe.paced_call(++n);
  std::vector<double> paced;
  for (auto _ : state) {
    double calls_us = 0;
    for (int i = 0; i < ROUNDS * CALLS; ++i) {
      paced.push_back(pipe.paced_call(++n));
      calls_us += paced.back();
    }
    state.SetIterationTime(calls_us / 1e6);
  }
  state.counters["p50_us"] = percentile(paced, 0.50);
  state.counters["p99_us"] = percentile(paced, 0.99);
}

BENCHMARK(BM_BarePipePaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
