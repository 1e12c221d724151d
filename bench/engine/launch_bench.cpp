// From an engine launch to its published base, against the floor of the same work done bare.
//
// Ours: spawn_engine_sidecar over the real child-process plugin, up to the moment the endpoint
// holds the port the stand-in announced (its output read by the plugin's thread, the ready line
// by the watcher, the page's script queued). The floor, in the same run: posix_spawn of the same
// stand-in with the same arguments, folder and variables, reading its standard output until a
// line parses as a ready line, alternated with the launch in its benchmark (ratio_bare_spawn);
// BM_BarePosixSpawnToReadyLine is the floor alone. Both are dominated by the engine runtime's own
// start; the ratio says what the launch adds on top of it. Ending each engine is left out of both.
#include <benchmark/benchmark.h>

#include "standin.hpp"

#include "endpoint.hpp"
#include "launch.hpp"
#include "lifecycle.hpp"
#include "ready.hpp"
#include "tls_identity.hpp"
#include "token.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/engine/state.hpp"
#include "vl/fw/child_process.hpp"
#include "vl/fw/headless.hpp"
#include "vl/test/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace vl;
using namespace std::chrono_literals;

class PluginSpawner final : public engine::EngineSpawner {
public:
  explicit PluginSpawner(fw::ChildProcessPlugin& plugin) : m_plugin(plugin) {}
  std::expected<fw::ChildCommand, std::string> sidecar(std::string_view name) override {
    return m_plugin.sidecar(name);
  }
  std::expected<fw::SpawnedChild, std::string> spawn(fw::ChildCommand command) override {
    return m_plugin.spawn(std::move(command));
  }

private:
  fw::ChildProcessPlugin& m_plugin;
};

// The floor: posix_spawn of the stand-in with the launch's arguments, folder and variables, its
// standard output read until a line parses as a ready line.
class BareSpawn {
public:
  BareSpawn() : m_where(engine::standin::install(m_tmp.path())) {
    for (char** e = environ; *e != nullptr; ++e) m_env.emplace_back(*e);
    for (const auto& variable :
         engine::engine_environment(std::string(engine::DEFAULT_EPHEMERIS_PATH), engine::init_engine_token(),
                                    engine::generate_engine_tls_identity())) {
      m_env.push_back(std::string(variable.name) + "=" + std::string(variable.text()));
    }
    for (auto& entry : m_env) m_envp.push_back(entry.data());
    m_envp.push_back(nullptr);
    m_program = m_where.program.string();
    m_script = m_where.script.string();
  }
  ~BareSpawn() { end(); }
  BareSpawn(const BareSpawn&) = delete;
  BareSpawn& operator=(const BareSpawn&) = delete;

  // One start to the ready line; the engine is left running until end().
  bool start() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, m_where.script_dir.c_str());
    char* argv[] = {m_program.data(), m_script.data(), nullptr};
    const int rc = ::posix_spawn(&m_pid, m_program.c_str(), &actions, nullptr, argv, m_envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_out = out[0];
    if (rc != 0) {
      m_pid = -1;
      return false;
    }
    std::string pending;
    bool ready = false;
    char buffer[65536];
    while (!ready) {
      const ssize_t n = ::read(m_out, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; !ready && (nl = pending.find('\n')) != std::string::npos;) {
        auto port = engine::parse_engine_ready_line(std::string_view(pending).substr(0, nl));
        ready = port && *port != 0;
        pending.erase(0, nl + 1);
      }
    }
    return ready;
  }

  // The engine started last, killed and reaped.
  void end() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      while (::waitpid(m_pid, &status, 0) < 0) {
      }
      m_pid = -1;
    }
    if (m_out >= 0) ::close(m_out);
    m_out = -1;
  }

  // As a floor's call: the time of a start, the engine ended after it.
  std::optional<double> timed() {
    const auto started = std::chrono::steady_clock::now();
    const bool ready = start();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    end();
    if (!ready) return std::nullopt;
    return took;
  }

private:
  test::TempDir m_tmp{"vl-bench"};
  engine::standin::Install m_where;
  std::vector<std::string> m_env;
  std::vector<char*> m_envp;
  std::string m_program;
  std::string m_script;
  pid_t m_pid = -1;
  int m_out = -1;
};

void BM_SpawnEngineSidecarToPublishedBase(benchmark::State& state) {
  test::TempDir tmp("vl-bench");
  const auto where = engine::standin::install(tmp.path());
  fw::ChildProcessPlugin plugin(fw::ChildProcessPlugin::Settings{{"binaries/vl-engine"}, false, tmp.path()});
  PluginSpawner spawner(plugin);
  engine::EngineEndpoint endpoint;
  fw::Builder builder;
  builder.emplace<engine::EngineLifecycleState>();
  auto built = std::move(builder).build(fw::Context{}, std::make_unique<fw::HeadlessBackend>());
  if (!built) {
    state.SkipWithError("application");
    return;
  }
  fw::App& app = **built;
  auto& lifecycle = app.state<engine::EngineLifecycleState>();
  const engine::EngineLaunchSetting setting{endpoint, spawner, tmp.path(), std::nullopt, nullptr};
  // Made once per process in the application too; not part of a launch after the first.
  (void)engine::generate_engine_tls_identity();
  (void)engine::init_engine_token();

  BareSpawn bare;
  vl::bench::Alternation alternation(state, "bare_spawn", [&] { return bare.timed(); },
                                     {.unit = benchmark::kMillisecond});
  double call_seconds = 0;
  for (auto _ : state) {
    const auto called = std::chrono::steady_clock::now();
    engine::spawn_engine_sidecar(app, setting);
    call_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - called).count();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (endpoint.snapshot().port == 0) {
      if (std::chrono::steady_clock::now() > until) {
        state.SkipWithError("no base published");
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - called).count();
    state.PauseTiming();
    {
      std::unique_lock lock(lifecycle.lock);
      for (auto& [generation, child] : lifecycle.children) (void)child.kill();
      lifecycle.changed.wait(lock, [&] { return lifecycle.children.empty(); });
    }
    app.drain_main();
    state.ResumeTiming();
    if (!alternation.subject_took(took)) break;
  }
  alternation.finish();
  // How long the call itself holds its caller (the main thread, at start-up).
  state.counters["call_ms"] = benchmark::Counter(call_seconds * 1000, benchmark::Counter::kAvgIterations);
  plugin.kill_all_and_reap();
}
BENCHMARK(BM_SpawnEngineSidecarToPublishedBase)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BarePosixSpawnToReadyLine(benchmark::State& state) {
  BareSpawn bare;
  for (auto _ : state) {
    state.PauseTiming();
    bare.end();
    state.ResumeTiming();
    if (!bare.start()) {
      state.SkipWithError("no ready line");
      return;
    }
  }
  bare.end();
}
BENCHMARK(BM_BarePosixSpawnToReadyLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
