// The supervisor with short times, over real engine children launched through the real
// child-process plugin: an engine announcing a port nobody listens on, one whose port takes
// connections but never answers TLS, the stand-in switched between healthy and unhealthy as the
// passes go, one that never announces (up to the limit of restarts), and a shutdown that comes
// while the supervisor pauses. Each pass reports what it did, so the counters are followed one
// pass at a time.
#include "script_engine.hpp"
#include "standin.hpp"

#include "client.hpp"
#include "endpoint.hpp"
#include "launch.hpp"
#include "lifecycle.hpp"
#include "vl/engine/state.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/child_process.hpp"
#include "vl/fw/headless.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::TempDir;

constexpr auto SUPERVISOR_WAIT = 30s;

std::string announcing(std::uint16_t port) {
  return script_engine::ready_line(port) + std::string(script_engine::QUIET);
}

class PluginSpawner final : public EngineSpawner {
public:
  explicit PluginSpawner(const fs::path& dir)
      : m_plugin(fw::ChildProcessPlugin::Settings{{"binaries/vl-engine"}, false, dir}) {}
  std::expected<fw::ChildCommand, std::string> sidecar(std::string_view name) override {
    return m_plugin.sidecar(name);
  }
  std::expected<fw::SpawnedChild, std::string> spawn(fw::ChildCommand command) override {
    auto spawned = m_plugin.spawn(std::move(command));
    if (spawned) {
      std::lock_guard lock(m_mutex);
      m_pids.push_back(spawned->child.pid());
    }
    return spawned;
  }
  std::vector<pid_t> pids() {
    std::lock_guard lock(m_mutex);
    return m_pids;
  }
  fw::ChildProcessPlugin& plugin() { return m_plugin; }

private:
  fw::ChildProcessPlugin m_plugin;
  std::mutex m_mutex;
  std::vector<pid_t> m_pids;
};

// A loopback port that takes connections (into its queue) and never answers a byte.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 512), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// A port nobody listens on (bound once, then let go).
std::uint16_t dead_port() {
  SilentListener taken;
  const std::uint16_t port = taken.port;
  return port;
}

class Supervision : public testing::Test {
protected:
  Supervision() : m_spawner(m_tmp.path()) {
    script_engine::install(m_tmp.path());
    fw::Builder builder;
    builder.emplace<EngineLifecycleState>();
    auto built = std::move(builder).build(fw::Context{}, std::make_unique<fw::HeadlessBackend>());
    if (!built) throw std::runtime_error(built.error());
    m_app = std::move(*built);
    m_built = m_app.get();
  }
  ~Supervision() override {
    // No launch after this, every child gone, then the runtime (and the supervisor's timer) stops.
    shut_down();
    m_spawner.plugin().kill_all_and_reap();
    m_app.reset();
  }

  void engine_script(std::string_view text) { test::write_file(script_engine::script_path(m_tmp.path()), text); }
  // The stand-in as the engine, its control file beside its script.
  standin::Install use_standin(std::string_view control) {
    auto where = standin::install(m_tmp.path());
    standin::write_control(where, control);
    return where;
  }

  EngineLaunchSetting launch_setting() { return {m_endpoint, m_spawner, m_tmp.path(), std::nullopt, nullptr}; }
  // Through the pointer taken at build time: the supervisor's worker may still ask for a restart
  // while the teardown's reset has already emptied `m_app` and the runtime is being stopped.
  void launch() { spawn_engine_sidecar(*m_built, launch_setting()); }

  // Starts the supervisor with `times`; `on_pass` runs (on the supervisor's worker) as each pass
  // reports, before the pause that follows it.
  void supervise(SupervisorTimes times, std::function<void(const SupervisorPass&, std::size_t)> on_pass = {}) {
    SupervisorSetting setting{EngineLink{m_endpoint, m_cache, m_app->runtime()}, [this] { launch(); }, times,
                              [this, on_pass](const SupervisorPass& pass) {
                                std::size_t index = 0;
                                {
                                  std::lock_guard lock(m_mutex);
                                  m_passes.push_back(pass);
                                  index = m_passes.size();
                                }
                                if (on_pass) on_pass(pass, index);
                                m_changed.notify_all();
                              }};
    m_app->runtime().spawn(
        [this, setting = std::move(setting)]() mutable { supervise_engine(*m_built, std::move(setting)); });
  }

  // Waits until `count` passes have reported (or the supervisor has ended); the reports so far.
  std::vector<SupervisorPass> passes(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, SUPERVISOR_WAIT,
                       [&] { return m_passes.size() >= count || (!m_passes.empty() && m_passes.back().ended); });
    return m_passes;
  }
  std::vector<SupervisorPass> passes_now() {
    std::lock_guard lock(m_mutex);
    return m_passes;
  }

  bool wait_port(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + SUPERVISOR_WAIT;
    while (m_endpoint.snapshot().port != port) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  bool eventually_published() {
    const auto until = std::chrono::steady_clock::now() + SUPERVISOR_WAIT;
    while (m_endpoint.snapshot().port == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  EngineLifecycleState& record() { return m_app->state<EngineLifecycleState>(); }
  void shut_down() {
    std::lock_guard lock(record().lock);
    record().shutting_down = true;
    record().changed.notify_all();
  }
  std::optional<std::uint64_t> current() {
    std::lock_guard lock(record().lock);
    return record().current_generation;
  }
  bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  TempDir m_tmp;
  EngineEndpoint m_endpoint;
  EngineClientCache m_cache;
  PluginSpawner m_spawner;
  std::unique_ptr<fw::App> m_app;
  fw::App* m_built = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<SupervisorPass> m_passes;
};

constexpr SupervisorTimes QUICK{20ms, 300ms, 300ms};

TEST_F(Supervision, AnEngineThatStopsListeningIsRestartedAtTheSecondFailedProbe) {
  const std::uint16_t port = dead_port();
  engine_script(announcing(port));
  launch();
  ASSERT_TRUE(wait_port(port));
  const pid_t first = m_spawner.pids().at(0);
  supervise(QUICK);
  const auto seen = passes(3);
  ASSERT_GE(seen.size(), 3u);
  // Pass 1: the health check fails, and so does the probe.
  EXPECT_EQ(seen[0].probe, false);
  EXPECT_EQ(seen[0].failed_probes, 1u);
  EXPECT_FALSE(seen[0].restarted);
  // Pass 2: the second failed probe restarts it; the counters start again.
  EXPECT_EQ(seen[1].probe, false);
  EXPECT_TRUE(seen[1].restarted);
  EXPECT_EQ(seen[1].restarts, 1u);
  EXPECT_EQ(seen[1].failed_probes, 0u);
  EXPECT_FALSE(seen[2].restarted);
  // The first engine was killed and a second launched, which took a new generation.
  EXPECT_TRUE(standin::wait_gone(first, SUPERVISOR_WAIT));
  EXPECT_GE(m_spawner.pids().size(), 2u);
  EXPECT_GE(m_endpoint.snapshot().generation, 2u);
}

TEST_F(Supervision, AReachableButUnhealthyEngineIsRestartedInTheTwentyFourthPass) {
  SilentListener silent;
  engine_script(announcing(silent.port));
  launch();
  ASSERT_TRUE(wait_port(silent.port));
  supervise(SupervisorTimes{1ms, 50ms, 300ms});
  const auto seen = passes(25);
  ASSERT_GE(seen.size(), 25u);
  for (std::uint32_t i = 0; i < 23; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(seen[i].probe, true);
    EXPECT_EQ(seen[i].unhealthy_reachable, i + 1);
    EXPECT_EQ(seen[i].failed_probes, 0u);
    EXPECT_FALSE(seen[i].restarted);
  }
  EXPECT_TRUE(seen[23].restarted);
  EXPECT_EQ(seen[23].restarts, 1u);
  EXPECT_EQ(seen[23].unhealthy_reachable, 0u);
  EXPECT_EQ(seen[24].restarts, 1u);
  EXPECT_FALSE(seen[24].restarted);
}

TEST_F(Supervision, AHealthyPassResetsTheCountersAndAHealthyEngineIsNeverRestarted) {
  const auto where = use_standin(R"({"health":"status-500"})");
  launch();
  ASSERT_TRUE(eventually_published());
  // The stand-in is switched as the passes report: unhealthy, unhealthy, healthy, unhealthy, then
  // healthy for good.
  supervise(SupervisorTimes{20ms, std::chrono::seconds(3), 300ms}, [&](const SupervisorPass&, std::size_t n) {
    if (n == 2) standin::write_control(where, "{}");
    if (n == 3) standin::write_control(where, R"({"health":"status-500"})");
    if (n == 4) standin::write_control(where, "{}");
  });
  const auto seen = passes(12);
  ASSERT_GE(seen.size(), 12u);
  EXPECT_EQ(seen[0].unhealthy_reachable, 1u);
  EXPECT_EQ(seen[1].unhealthy_reachable, 2u);
  EXPECT_TRUE(seen[2].healthy);
  EXPECT_EQ(seen[2].unhealthy_reachable, 0u);
  EXPECT_EQ(seen[2].probe, std::nullopt);
  EXPECT_EQ(seen[3].unhealthy_reachable, 1u);
  for (std::size_t i = 4; i < seen.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_TRUE(seen[i].healthy);
    EXPECT_EQ(seen[i].failed_probes, 0u);
    EXPECT_EQ(seen[i].unhealthy_reachable, 0u);
  }
  EXPECT_EQ(m_spawner.pids().size(), 1u);
  // One challenge for the engine's whole life: every check after it shared the verified client.
  std::size_t challenges = 0;
  for (const auto& record : standin::log_events(where, "request")) challenges += record["area"] == "challenge";
  EXPECT_EQ(challenges, 1u);
}

TEST_F(Supervision, AfterFiveRestartsTheSixthRequestEndsTheSupervisorAndLeavesTheEngine) {
  engine_script(script_engine::QUIET);
  launch();
  supervise(QUICK);
  const auto seen = passes(100);
  ASSERT_EQ(seen.size(), 12u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // Never published: port 0, so every probe fails without a connection.
    EXPECT_EQ(seen[i].probe, false);
    const bool second_of_two = i % 2 == 1;
    EXPECT_EQ(seen[i].restarted, second_of_two && i < 10);
    EXPECT_EQ(seen[i].restarts, std::min<std::uint32_t>(static_cast<std::uint32_t>((i + 1) / 2), 5u));
  }
  EXPECT_TRUE(seen.back().ended);
  EXPECT_EQ(seen.back().failed_probes, 2u);
  // Six launches in all; the last engine runs on, current, and nothing watches it any more.
  const auto pids = m_spawner.pids();
  ASSERT_EQ(pids.size(), 6u);
  EXPECT_TRUE(alive(pids.back()));
  EXPECT_EQ(current(), m_endpoint.snapshot().generation);
  for (std::size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_TRUE(standin::wait_gone(pids[i], SUPERVISOR_WAIT));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes_now().size(), 12u);
}

TEST_F(Supervision, AShutdownDuringThePauseEndsTheNextPassBeforeAnyCheck) {
  const std::uint16_t port = dead_port();
  engine_script(announcing(port));
  launch();
  ASSERT_TRUE(wait_port(port));
  supervise(SupervisorTimes{500ms, 300ms, 300ms});
  ASSERT_EQ(passes(1).size(), 1u);
  shut_down();
  const auto seen = passes(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].ended);
  EXPECT_EQ(seen[1].probe, std::nullopt);
  EXPECT_FALSE(seen[1].healthy);
  EXPECT_EQ(seen[1].failed_probes, 1u);
  EXPECT_EQ(m_spawner.pids().size(), 1u);
}

}  // namespace
}  // namespace vl::engine
