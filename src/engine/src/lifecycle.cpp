#include "vl/engine/lifecycle.hpp"

#include "vl/engine/launch.hpp"
#include "vl/engine/limits.hpp"
#include "vl/engine/ready.hpp"
#include "vl/engine/state.hpp"
#include "vl/engine/tls_identity.hpp"
#include "vl/engine/token.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/fw/paths.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

namespace vl::engine {

namespace {

// The child-process plugin registered in the application; a launch without one is refused like
// a sidecar the packaging does not ship.
class PluginSpawner final : public EngineSpawner {
public:
  explicit PluginSpawner(fw::ChildProcessPlugin* plugin) : m_plugin(plugin) {}
  std::expected<fw::ChildCommand, std::string> sidecar(std::string_view name) override {
    if (m_plugin == nullptr) return std::unexpected(std::string("no child-process plugin"));
    return m_plugin->sidecar(name);
  }
  std::expected<fw::SpawnedChild, std::string> spawn(fw::ChildCommand command) override {
    if (m_plugin == nullptr) return std::unexpected(std::string("no child-process plugin"));
    return m_plugin->spawn(std::move(command));
  }

private:
  fw::ChildProcessPlugin* m_plugin;
};

// Counts one launch in spawns in progress for as long as it lives; its end lowers the count and
// tells the waiters, whichever way the launch ended.
class SpawnCount {
public:
  explicit SpawnCount(EngineLifecycleState& lifecycle) : m_lifecycle(lifecycle) {}
  SpawnCount(const SpawnCount&) = delete;
  SpawnCount& operator=(const SpawnCount&) = delete;
  ~SpawnCount() {
    std::lock_guard guard(m_lifecycle.lock);
    if (m_lifecycle.spawns_in_progress == 0) fw::fatal(SPAWN_COUNTER_UNDERFLOW);
    --m_lifecycle.spawns_in_progress;
    m_lifecycle.changed.notify_all();
  }

private:
  EngineLifecycleState& m_lifecycle;
};

// Admission: false while shutting down; otherwise the launch is counted.
bool admit(EngineLifecycleState& lifecycle) {
  std::lock_guard guard(lifecycle.lock);
  if (lifecycle.shutting_down) return false;
  if (lifecycle.spawns_in_progress == UINT64_MAX) fw::fatal(SPAWN_COUNTER_OVERFLOW);
  ++lifecycle.spawns_in_progress;
  return true;
}

// Takes the child of `generation` out of the children into retiring and onto `kill`, when it is
// there. With the lifecycle lock held.
void retire(EngineLifecycleState& lifecycle, std::uint64_t generation, KillList& kill) {
  auto node = lifecycle.children.extract(generation);
  if (node.empty()) return;
  lifecycle.retiring.insert(generation);
  kill.emplace_back(generation, std::move(node.mapped()));
}

// Files the child of `generation`: the newest launch becomes current and retires the one before
// it; a launch that a newer one has overtaken retires its own child. While shutting down the child
// stays filed for the exit to take. What is to be killed is returned, for after the locks.
KillList file_child(EngineEndpoint& endpoint, EngineLifecycleState& lifecycle, std::uint64_t generation,
                    EngineChild child) {
  KillList kill;
  auto endpoint_lock = endpoint.hold();
  const std::uint64_t newest = endpoint.value_held().generation;
  std::unique_lock lifecycle_lock(lifecycle.lock);
  if (!lifecycle.children.try_emplace(generation, std::move(child)).second) fw::fatal(CHILD_GENERATION_REUSED);
  if (!lifecycle.shutting_down) {
    if (newest == generation) {
      const auto previous = std::exchange(lifecycle.current_generation, generation);
      if (previous && *previous != generation) retire(lifecycle, *previous, kill);
    } else {
      retire(lifecycle, generation, kill);
    }
  }
  lifecycle.changed.notify_all();
  lifecycle_lock.unlock();
  endpoint_lock.unlock();
  return kill;
}

std::optional<std::filesystem::path> known(std::expected<std::filesystem::path, std::string> folder) {
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// How often a watcher waiting for its child's next event looks whether the runtime is stopping.
constexpr std::chrono::milliseconds WATCH_STOP_CHECK{200};

}  // namespace

bool engine_shutting_down(EngineLifecycleState& lifecycle) {
  std::lock_guard guard(lifecycle.lock);
  return lifecycle.shutting_down;
}

void spawn_engine_sidecar(fw::App& app) {
  PluginSpawner spawner(fw::child_processes(app));
  spawn_engine_sidecar(app, EngineLaunchSetting{engine_endpoint(), spawner, known(fw::executable_dir()),
                                                known(fw::resource_dir()), std::getenv("VL_EPHE_PATH")});
}

void spawn_engine_sidecar(fw::App& app, const EngineLaunchSetting& setting) {
  auto* lifecycle = app.try_state<EngineLifecycleState>();
  if (lifecycle == nullptr || !admit(*lifecycle)) return;
  SpawnCount counted(*lifecycle);

  // From here on an engine announced earlier is no longer the page's base, whatever follows.
  const std::uint64_t generation = setting.endpoint.begin_generation(app);
  const EngineTlsIdentity& identity = generate_engine_tls_identity();

  auto plan = plan_engine_launch(setting.executable_dir, setting.resource_dir, setting.ephemeris_variable);
  if (!plan) return;
  auto command = setting.spawner.sidecar(ENGINE_SIDECAR_NAME);
  if (!command) return;
  command->arg(plan->script.native()).current_dir(plan->working_dir);
  for (const auto& variable : engine_environment(std::move(plan->ephemeris_path), init_engine_token(), identity)) {
    command->set_env(std::string(variable.name), variable.text());
  }

  if (engine_shutting_down(*lifecycle)) return;
  auto spawned = setting.spawner.spawn(std::move(*command));
  if (!spawned) return;

  KillList superseded = file_child(setting.endpoint, *lifecycle, generation, std::move(spawned->child));
  // The watcher's wait for its child's events is long: it runs on the blocking pool.
  app.runtime().spawn_blocking(
      [&app, &endpoint = setting.endpoint, events = std::move(spawned->events), generation](std::stop_token stop) mutable {
        watch_engine_stdout(app, endpoint, std::move(events), generation, stop);
      },
      "engine output watcher");
  kill_engine_children(std::move(superseded));
}

void watch_engine_stdout(fw::App& app, EngineEndpoint& endpoint, fw::ChildEvents events, std::uint64_t generation,
                         std::stop_token stop) {
  EngineReadyWatch ready;
  for (;;) {
    auto event = events.next_until(std::chrono::steady_clock::now() + WATCH_STOP_CHECK);
    if (!event) {
      // The end of the events without a termination, or the runtime stopping: nothing is touched.
      if (events.ended() || stop.stop_requested()) return;
      continue;
    }
    switch (event->kind) {
      case fw::ChildEvent::Kind::Stderr:
      case fw::ChildEvent::Kind::Error:
        break;
      case fw::ChildEvent::Kind::Stdout:
        if (auto port = ready.offer(event->text)) endpoint.publish(app, generation, *port);
        break;
      case fw::ChildEvent::Kind::Terminated: {
        if (ready.accepted() != 0) endpoint.withdraw(app, generation, ready.accepted());
        auto* lifecycle = app.try_state<EngineLifecycleState>();
        if (lifecycle == nullptr) return;
        decltype(lifecycle->children)::node_type gone;
        {
          std::lock_guard guard(lifecycle->lock);
          gone = lifecycle->children.extract(generation);
          lifecycle->retiring.erase(generation);
          if (lifecycle->current_generation == generation) lifecycle->current_generation.reset();
          lifecycle->changed.notify_all();
        }
        return;  // the child's handle goes with `gone`, outside the lock
      }
    }
  }
}

void supervise_engine(fw::App&) {}

void kill_engine_children(KillList list) {
  for (auto& [generation, child] : list) (void)child.kill();
  // The handles go with the list: each closes its child's standard input.
}

}  // namespace vl::engine
