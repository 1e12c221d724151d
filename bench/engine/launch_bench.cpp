// From an engine launch to its published base, against the floor of the same work done bare.
//
// Ours: spawn_engine_sidecar over the real child-process plugin, up to the moment the endpoint
// holds the port the stand-in announced (its output read by the plugin's thread, the ready line
// by the watcher, the page's script queued). The floor, in the same run: posix_spawn of the same
// stand-in with the same arguments, folder and variables, reading its standard output until a
// line parses as a ready line. Both are dominated by the engine runtime's own start; the ratio
// says what the launch adds on top of it. Ending each engine is left out of both.
#include <benchmark/benchmark.h>

#include "standin.hpp"

#include "endpoint.hpp"
#include "launch.hpp"
#include "lifecycle.hpp"
#include "ready.hpp"
#include "tls_identity.hpp"
#include "token.hpp"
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
    state.PauseTiming();
    {
      std::unique_lock lock(lifecycle.lock);
      for (auto& [generation, child] : lifecycle.children) (void)child.kill();
      lifecycle.changed.wait(lock, [&] { return lifecycle.children.empty(); });
    }
    app.drain_main();
    state.ResumeTiming();
  }
  // How long the call itself holds its caller (the main thread, at start-up).
  state.counters["call_ms"] = benchmark::Counter(call_seconds * 1000, benchmark::Counter::kAvgIterations);
  plugin.kill_all_and_reap();
}
BENCHMARK(BM_SpawnEngineSidecarToPublishedBase)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BarePosixSpawnToReadyLine(benchmark::State& state) {
  test::TempDir tmp("vl-bench");
  const auto where = engine::standin::install(tmp.path());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& variable :
       engine::engine_environment(std::string(engine::DEFAULT_EPHEMERIS_PATH), engine::init_engine_token(),
                                  engine::generate_engine_tls_identity())) {
    env.push_back(std::string(variable.name) + "=" + std::string(variable.text()));
  }
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = where.program.string();
  std::string script = where.script.string();
  char* argv[] = {program.data(), script.data(), nullptr};

  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, where.script_dir.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      state.SkipWithError("posix_spawn");
      return;
    }
    std::string pending;
    bool ready = false;
    char buffer[65536];
    while (!ready) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; !ready && (nl = pending.find('\n')) != std::string::npos;) {
        auto port = engine::parse_engine_ready_line(std::string_view(pending).substr(0, nl));
        ready = port && *port != 0;
        pending.erase(0, nl + 1);
      }
    }
    state.PauseTiming();
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ::close(out[0]);
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("no ready line");
      return;
    }
  }
}
BENCHMARK(BM_BarePosixSpawnToReadyLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
