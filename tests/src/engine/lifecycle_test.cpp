// Launches, filing and output watchers against a real child-process plugin that the test steers:
// it chooses what happens just before and just after each spawn (a newer launch, the exit setting
// in), so every interleaving the launch must survive is played out with real children. The
// "engine" is a small shell program whose output each case writes.
#include "script_engine.hpp"

#include "endpoint.hpp"
#include "launch.hpp"
#include "lifecycle.hpp"
#include "vl/engine/state.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/child_process.hpp"
#include "vl/fw/headless.hpp"

#include "standin.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vl::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::TempDir;

constexpr auto WAIT = 20s;

using script_engine::QUIET;
using script_engine::ready_line;

// The real plugin, with the test's steps around each call.
class SteeredSpawner final : public EngineSpawner {
public:
  explicit SteeredSpawner(const fs::path& sidecar_dir)
      : m_plugin(fw::ChildProcessPlugin::Settings{{"binaries/vl-engine"}, false, sidecar_dir}) {}
  ~SteeredSpawner() override { m_plugin.kill_all_and_reap(); }

  std::expected<fw::ChildCommand, std::string> sidecar(std::string_view name) override {
    if (refuse_sidecar) return std::unexpected(std::string("refused"));
    run(on_sidecar);
    return m_plugin.sidecar(name);
  }
  std::expected<fw::SpawnedChild, std::string> spawn(fw::ChildCommand command) override {
    run(before_spawn);
    if (fail_spawn) command.program = "/nonexistent/vl-engine";
    auto spawned = m_plugin.spawn(std::move(command));
    if (spawned) pids.push_back(spawned->child.pid());
    run(after_spawn);
    return spawned;
  }

  fw::ChildProcessPlugin& plugin() { return m_plugin; }

  bool refuse_sidecar = false;
  bool fail_spawn = false;
  // Each runs once, at its step of the next launch that reaches it.
  std::function<void()> on_sidecar;
  std::function<void()> before_spawn;
  std::function<void()> after_spawn;
  std::vector<pid_t> pids;

private:
  static void run(std::function<void()>& step) {
    if (auto taken = std::exchange(step, nullptr)) taken();
  }
  fw::ChildProcessPlugin m_plugin;
};

// A bundle-like folder with the sidecar beside the "executable" and the script in
// resources/engine-runtime; an application with the engine's record and a main window, whose
// main-thread queue the test drains itself (it built the application, so it is its main thread).
class Launch : public testing::Test {
protected:
  explicit Launch(EndpointSnapshot start = {}) : m_endpoint(start), m_spawner(m_tmp.path()) {
    script_engine::install(m_tmp.path());
  }
  ~Launch() override {
    // Every child goes before the application, whose runtime then waits for no watcher.
    m_spawner.plugin().kill_all_and_reap();
    m_app.reset();
  }

  void make_app(bool with_record = true) {
    fw::Builder builder;
    if (with_record) builder.emplace<EngineLifecycleState>();
    auto backend = std::make_unique<fw::HeadlessBackend>();
    m_backend = backend.get();
    fw::Context context;
    auto built = std::move(builder).build(std::move(context), std::move(backend));
    ASSERT_TRUE(built) << built.error();
    m_app = std::move(*built);
    fw::WindowSettings main;
    main.label = "main";
    main.url = "index.html";
    ASSERT_TRUE(m_backend->create_window(*m_app, main));
  }

  void engine_script(std::string_view text) { test::write_file(script_engine::script_path(m_tmp.path()), text); }

  EngineLaunchSetting setting() { return {m_endpoint, m_spawner, m_tmp.path(), std::nullopt, nullptr}; }
  void launch() { spawn_engine_sidecar(*m_app, setting()); }

  EngineLifecycleState& record() { return m_app->state<EngineLifecycleState>(); }

  // Waits (bounded) until `done` holds over the record, under its lock.
  bool wait_record(const std::function<bool(EngineLifecycleState&)>& done) {
    auto& r = record();
    std::unique_lock lock(r.lock);
    return r.changed.wait_for(lock, WAIT, [&] { return done(r); });
  }
  bool wait_port(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (m_endpoint.snapshot().port != port) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The scripts the main webview has evaluated so far.
  std::vector<std::string> evals() {
    m_app->drain_main();
    return m_backend->webview("main")->evals;
  }

  struct Filed {
    std::vector<std::uint64_t> children;
    std::vector<std::uint64_t> retiring;
    std::optional<std::uint64_t> current;
    std::uint64_t spawns = 0;
    bool shutting_down = false;
  };
  Filed filed() {
    auto& r = record();
    std::lock_guard lock(r.lock);
    Filed out;
    for (const auto& [g, child] : r.children) out.children.push_back(g);
    out.retiring.assign(r.retiring.begin(), r.retiring.end());
    out.current = r.current_generation;
    out.spawns = r.spawns_in_progress;
    out.shutting_down = r.shutting_down;
    return out;
  }

  pid_t child_pid(std::uint64_t generation) {
    auto& r = record();
    std::lock_guard lock(r.lock);
    auto it = r.children.find(generation);
    return it == r.children.end() ? -1 : it->second.pid();
  }

  TempDir m_tmp;
  EngineEndpoint m_endpoint;
  SteeredSpawner m_spawner;
  fw::HeadlessBackend* m_backend = nullptr;
  std::unique_ptr<fw::App> m_app;
};

const std::string IN_PROCESS = R"(delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = "in-process";)";
std::string https_base(std::uint16_t port) {
  return R"(delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = "https://127.0.0.1:)" +
         std::to_string(port) + R"(";)";
}

// ---------------------------------------------------------------------------------------------

struct GenerationCase {
  const char* name;
  EndpointSnapshot start;
  std::uint64_t generation;  // the launch's
};

void PrintTo(const GenerationCase& c, std::ostream* out) { *out << c.name; }

class LaunchFrom : public Launch, public testing::WithParamInterface<GenerationCase> {
protected:
  LaunchFrom() : Launch(GetParam().start) {}
};

TEST_P(LaunchFrom, TakesTheNextGenerationPublishesItsPortAndCleansUpAtItsEnd) {
  const GenerationCase& c = GetParam();
  make_app();
  engine_script(ready_line(4242) + ready_line(4242) + ready_line(5353) + std::string(QUIET));
  launch();

  // The attempt took its generation and told the page "in-process" before anything was spawned;
  // an engine announced earlier is no longer the page's base.
  EXPECT_EQ(m_endpoint.snapshot().generation, c.generation);
  Filed now = filed();
  EXPECT_EQ(now.children, std::vector<std::uint64_t>{c.generation});
  EXPECT_EQ(now.current, c.generation);
  EXPECT_TRUE(now.retiring.empty());
  EXPECT_EQ(now.spawns, 0u);

  // The first port is published once; the same port again changes nothing; another is ignored.
  ASSERT_TRUE(wait_port(4242));
  const pid_t pid = child_pid(c.generation);
  ASSERT_GT(pid, 0);
  {
    auto& r = record();
    std::lock_guard lock(r.lock);
    ASSERT_TRUE(r.children.at(c.generation).kill());
  }
  ASSERT_TRUE(wait_record([&](EngineLifecycleState& r) { return r.children.empty(); }));
  EXPECT_EQ(m_endpoint.snapshot().port, 0);
  EXPECT_EQ(m_endpoint.snapshot().generation, c.generation);
  now = filed();
  EXPECT_EQ(now.current, std::nullopt);
  EXPECT_TRUE(now.retiring.empty());
  EXPECT_EQ(evals(), (std::vector<std::string>{IN_PROCESS, https_base(4242), IN_PROCESS}));
  EXPECT_TRUE(standin::wait_gone(pid, WAIT));
}

std::string generation_case_name(const testing::TestParamInfo<GenerationCase>& param) {
  std::string name = param.param.name;
  for (char& ch : name) {
    if (ch == ' ') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Generations, LaunchFrom,
                         testing::Values(GenerationCase{"first", {0, 0}, 1},
                                         GenerationCase{"after an announced engine", {41, 7000}, 42},
                                         GenerationCase{"at the maximum", {UINT64_MAX, 9000}, 1}),
                         generation_case_name);

TEST_F(Launch, AnAttemptWithoutAnEngineStillMovesThePageToInProcess) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no script", [this] { fs::remove(m_tmp.path() / "resources" / "engine-runtime" / "engine.cjs"); }},
      {"the sidecar refused", [this] { m_spawner.refuse_sidecar = true; }},
      {"the spawn failed", [this] { m_spawner.fail_spawn = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_app();
    m_endpoint.publish(*m_app, m_endpoint.begin_generation(*m_app), 8123);
    const std::uint64_t before = m_endpoint.snapshot().generation;
    const std::size_t evals_before = evals().size();
    c.arrange();
    launch();
    EXPECT_EQ(m_endpoint.snapshot().generation, before + 1);
    EXPECT_EQ(m_endpoint.snapshot().port, 0);
    const auto all = evals();
    ASSERT_EQ(all.size(), evals_before + 1);
    EXPECT_EQ(all.back(), IN_PROCESS);
    Filed now = filed();
    EXPECT_TRUE(now.children.empty());
    EXPECT_EQ(now.current, std::nullopt);
    EXPECT_EQ(now.spawns, 0u);
    m_spawner.refuse_sidecar = m_spawner.fail_spawn = false;
    engine_script(QUIET);
  }
}

TEST_F(Launch, NothingHappensWithoutTheRecordOrOnceShuttingDown) {
  for (bool with_record : {false, true}) {
    SCOPED_TRACE(with_record ? "shutting down" : "no record");
    make_app(with_record);
    if (with_record) {
      std::lock_guard lock(record().lock);
      record().shutting_down = true;
    }
    const EndpointSnapshot before = m_endpoint.snapshot();
    launch();
    EXPECT_EQ(m_endpoint.snapshot().generation, before.generation);
    EXPECT_TRUE(evals().empty());
    EXPECT_TRUE(m_spawner.pids.empty());
    if (with_record) {
      EXPECT_EQ(filed().spawns, 0u);
    }
  }
}

TEST_F(Launch, ANewerLaunchRetiresAndKillsTheOneItSupersedes) {
  struct Case {
    const char* name;
    bool overtaken_during_spawn;  // the newer launch runs while the first is spawning
  };
  for (const Case& c : {Case{"one after the other", false}, Case{"a newer one begins while the first spawns", true}}) {
    SCOPED_TRACE(c.name);
    make_app();
    m_spawner.pids.clear();
    const std::uint64_t first = next_engine_generation(m_endpoint.snapshot().generation);
    const std::uint64_t second = next_engine_generation(first);
    if (c.overtaken_during_spawn) {
      m_spawner.before_spawn = [this] { launch(); };
      launch();
    } else {
      launch();
      launch();
    }
    ASSERT_EQ(m_spawner.pids.size(), 2u);
    // In both orders the first launch's child is the one retired and killed.
    const pid_t first_pid = c.overtaken_during_spawn ? m_spawner.pids[1] : m_spawner.pids[0];
    const pid_t second_pid = c.overtaken_during_spawn ? m_spawner.pids[0] : m_spawner.pids[1];
    Filed now = filed();
    EXPECT_EQ(now.children, std::vector<std::uint64_t>{second});
    EXPECT_EQ(now.current, second);
    EXPECT_EQ(now.spawns, 0u);
    EXPECT_EQ(m_endpoint.snapshot().generation, second);
    // Until its watcher has seen the end, the first launch's generation is retiring.
    EXPECT_TRUE(now.retiring.empty() || now.retiring == std::vector<std::uint64_t>{first});
    EXPECT_TRUE(standin::wait_gone(first_pid, WAIT));
    // The first's watcher saw its end and took it out of retiring; the newer one is untouched.
    ASSERT_TRUE(wait_record([&](EngineLifecycleState& r) { return r.retiring.empty(); }));
    EXPECT_EQ(filed().children, std::vector<std::uint64_t>{second});
    EXPECT_EQ(filed().current, second);
    EXPECT_EQ(child_pid(second), second_pid);
    EXPECT_EQ(::kill(second_pid, 0), 0) << "the newer engine must live";
    m_spawner.plugin().kill_all_and_reap();
    ASSERT_TRUE(wait_record([&](EngineLifecycleState& r) { return r.children.empty(); }));
  }
}

TEST_F(Launch, AChildFiledAfterShuttingDownStaysFiledForTheExitToTake) {
  make_app();
  m_spawner.after_spawn = [this] {
    std::lock_guard lock(record().lock);
    record().shutting_down = true;
  };
  launch();
  ASSERT_EQ(m_spawner.pids.size(), 1u);
  const std::uint64_t generation = m_endpoint.snapshot().generation;
  Filed now = filed();
  EXPECT_EQ(now.children, std::vector<std::uint64_t>{generation});
  EXPECT_EQ(now.current, std::nullopt) << "filed, not current";
  EXPECT_TRUE(now.retiring.empty());
  EXPECT_EQ(now.spawns, 0u);
  EXPECT_EQ(::kill(m_spawner.pids[0], 0), 0) << "not killed by the launch";

  // Shutting down set before the spawn: nothing is spawned, though the generation moved.
  auto& r = record();
  {
    std::lock_guard lock(r.lock);
    r.shutting_down = false;
  }
  m_spawner.on_sidecar = [this] {
    std::lock_guard lock(record().lock);
    record().shutting_down = true;
  };
  launch();
  EXPECT_EQ(m_spawner.pids.size(), 1u);
  EXPECT_EQ(m_endpoint.snapshot().generation, next_engine_generation(generation));
  EXPECT_EQ(filed().children, std::vector<std::uint64_t>{generation});
  EXPECT_EQ(filed().spawns, 0u);
}

// A watcher run by hand over a child the plugin spawned, with the record and the endpoint laid out
// as the case says.
TEST_F(Launch, AWatcherPublishesAndWithdrawsOnlyForTheEndpointsOwnGeneration) {
  struct Case {
    const char* name;
    EndpointSnapshot endpoint;  // when the child announces
    std::optional<std::uint64_t> current;
    bool retiring;
    std::vector<std::string> evals;  // besides those of the endpoint's set-up
    EndpointSnapshot after;
  };
  constexpr std::uint64_t G = 7;
  const std::vector<Case> cases = {
      {"its own generation", {G, 0}, G, false, {https_base(4242), IN_PROCESS}, {G, 0}},
      {"superseded, another engine published", {G + 1, 7777}, G + 1, true, {}, {G + 1, 7777}},
      {"superseded, no engine yet", {G + 1, 0}, G + 1, true, {}, {G + 1, 0}},
  };
  // The child ends by itself after its lines, so its termination comes after all of them.
  engine_script(ready_line(4242) + ready_line(4242) + ready_line(5353) + "exit 0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_app();
    EngineEndpoint endpoint(c.endpoint);
    auto command = m_spawner.plugin().sidecar("vl-engine");
    ASSERT_TRUE(command);
    command->arg((m_tmp.path() / "resources" / "engine-runtime" / "engine.cjs").string());
    auto spawned = m_spawner.plugin().spawn(std::move(*command));
    ASSERT_TRUE(spawned) << spawned.error();
    const pid_t pid = spawned->child.pid();
    {
      std::lock_guard lock(record().lock);
      record().children.emplace(G, std::move(spawned->child));
      record().current_generation = c.current;
      if (c.retiring) record().retiring.insert(G);
    }
    watch_engine_stdout(*m_app, endpoint, std::move(spawned->events), G);
    EXPECT_TRUE(standin::wait_gone(pid, WAIT));
    EXPECT_EQ(endpoint.snapshot().generation, c.after.generation);
    EXPECT_EQ(endpoint.snapshot().port, c.after.port);
    EXPECT_EQ(evals(), c.evals);
    Filed now = filed();
    EXPECT_TRUE(now.children.empty());
    EXPECT_TRUE(now.retiring.empty());
    EXPECT_EQ(now.current, c.current == G ? std::nullopt : c.current);
  }
}

TEST_F(Launch, AWatcherWhoseEventsEndWithoutATerminationTouchesNothing) {
  make_app();
  EngineEndpoint endpoint(EndpointSnapshot{3, 0});
  {
    std::lock_guard lock(record().lock);
    record().current_generation = 3;
    record().retiring.insert(3);
  }
  // Events that were never fed and are already over: the stream of a child-less handle.
  watch_engine_stdout(*m_app, endpoint, fw::ChildEvents{}, 3);
  EXPECT_EQ(endpoint.snapshot().generation, 3u);
  EXPECT_EQ(filed().current, 3u);
  EXPECT_EQ(filed().retiring, std::vector<std::uint64_t>{3});
  EXPECT_TRUE(evals().empty());
}

// ---------------------------------------------------------------------------------------------

using FatalPlay =
    std::function<void(EngineLifecycleState&, EngineEndpoint&, SteeredSpawner&, fw::App&, EngineLaunchSetting&)>;

// The folders of the death tests' children are named after the test process: a child dies before
// it can remove its own, and the test removes them afterwards.
std::string death_folder_prefix(pid_t test_process) { return "vl-death-" + std::to_string(test_process); }

// Sets up a launchable application of its own (in the death test's child) and plays `play` on it.
void play_fatal_case(const FatalPlay& play) {
  TempDir tmp(death_folder_prefix(::getppid()));
  script_engine::install(tmp.path());
  EngineEndpoint endpoint;
  SteeredSpawner spawner(tmp.path());
  fw::Builder builder;
  builder.emplace<EngineLifecycleState>();
  auto app = std::move(builder).build(fw::Context{}, std::make_unique<fw::HeadlessBackend>());
  if (!app) std::abort();
  EngineLaunchSetting setting{endpoint, spawner, tmp.path(), std::nullopt, nullptr};
  play((*app)->state<EngineLifecycleState>(), endpoint, spawner, **app, setting);
}

TEST(LaunchDeathTest, BrokenBookkeepingStopsTheProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* text;
    FatalPlay play;
  };
  const std::vector<Case> cases = {
      {"a spawn counter at its maximum", "engine spawn counter overflow",
       [](EngineLifecycleState& r, EngineEndpoint&, SteeredSpawner&, fw::App& app, EngineLaunchSetting& s) {
         r.spawns_in_progress = UINT64_MAX;
         spawn_engine_sidecar(app, s);
       }},
      {"a spawn counter lowered under the launch", "engine spawn counter underflow",
       [](EngineLifecycleState& r, EngineEndpoint&, SteeredSpawner& spawner, fw::App& app, EngineLaunchSetting& s) {
         spawner.on_sidecar = [&r] {
           std::lock_guard lock(r.lock);
           r.spawns_in_progress = 0;
         };
         spawn_engine_sidecar(app, s);
       }},
      {"a generation filed twice", "engine child generation reused",
       [](EngineLifecycleState&, EngineEndpoint&, SteeredSpawner& spawner, fw::App& app, EngineLaunchSetting& s) {
         spawn_engine_sidecar(app, s);
         // A second endpoint starts counting again from 0: its first generation is filed already.
         EngineEndpoint again;
         EngineLaunchSetting other{again, spawner, s.executable_dir, std::nullopt, nullptr};
         spawn_engine_sidecar(app, other);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(play_fatal_case(c.play), std::string("^fatal: ") + c.text + "\n$");
  }
  const std::string left = death_folder_prefix(::getpid()) + "-";
  std::size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(TempDir::base())) {
    if (!entry.path().filename().string().starts_with(left)) continue;
    fs::remove_all(entry.path());
    ++removed;
  }
  EXPECT_EQ(removed, cases.size()) << "each child leaves the folder it made";
}

}  // namespace
}  // namespace vl::engine
