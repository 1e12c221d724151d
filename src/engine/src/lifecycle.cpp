#include "lifecycle.hpp"

#include "launch.hpp"
#include "ready.hpp"
#include "tls_identity.hpp"
#include "token.hpp"
#include "vl/crypto/token.hpp"
#include "vl/engine/limits.hpp"
#include "vl/engine/state.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/fw/paths.hpp"
#include "vl/os/socket.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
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
      [&app, &endpoint = setting.endpoint, events = std::move(spawned->events), generation](
          std::stop_token stop) mutable { watch_engine_stdout(app, endpoint, std::move(events), generation, stop); },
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
      case fw::ChildEvent::Kind::Error: break;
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

namespace {

// One supervisor: its counters, private to it, and the continuation of its passes. Passes never
// overlap: each hands on to the next (through the probe, then the pause) only when it is done.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
  Supervisor(fw::App& app, SupervisorSetting setting) : m_app(app), m_setting(std::move(setting)) {}

  void pass() {
    auto* lifecycle = m_app.try_state<EngineLifecycleState>();
    if (lifecycle != nullptr && engine_shutting_down(*lifecycle)) {
      report({.ended = true});
      return;
    }
    const EndpointSnapshot snapshot = m_setting.link.endpoint.snapshot();
    if (snapshot.port != 0) {
      if (auto nonce = crypto::generate_state_nonce()) {
        auto health =
            check_engine_health(m_setting.link, m_setting.times.health_budget, init_engine_token(), *nonce, snapshot);
        if (health && health->ok) {
          m_failed_probes = 0;
          m_unhealthy_reachable = 0;
          report({.healthy = true});
          pause();
          return;
        }
      }
    }
    // Port 0, no nonce, a failed check or ok false: does anything listen on the port? The probe
    // waits for a connection on the blocking pool; the pass goes on on a worker. A probe the pool
    // never runs (the runtime is stopping) ends the supervisor with it.
    fw::Runtime& runtime = m_setting.link.runtime;
    runtime.spawn_blocking(
        [self = shared_from_this(), &runtime] {
          const bool reachable =
              probe_engine_port(self->m_setting.link.endpoint, self->m_setting.times.probe_connect_timeout);
          runtime.spawn([self, reachable] { self->after_probe(reachable); }, "engine supervisor");
        },
        "engine port probe");
  }

private:
  void after_probe(bool reachable) {
    bool restart_wanted = false;
    if (reachable) {
      m_failed_probes = 0;
      ++m_unhealthy_reachable;
      restart_wanted = m_unhealthy_reachable >= SUPERVISOR_UNHEALTHY_REACHABLE_LIMIT;
    } else {
      m_unhealthy_reachable = 0;
      ++m_failed_probes;
      restart_wanted = m_failed_probes >= SUPERVISOR_FAILED_PROBE_LIMIT;
    }
    SupervisorPass done{.probe = reachable};
    if (restart_wanted) {
      if (m_restarts >= SUPERVISOR_RESTART_LIMIT) {
        // Given up for good: the engine is left as it is, and nothing watches it any more.
        done.ended = true;
        report(done);
        return;
      }
      ++m_restarts;
      m_failed_probes = 0;
      m_unhealthy_reachable = 0;
      restart();
      done.restarted = true;
    }
    report(done);
    pause();
  }

  // The current engine is retired and killed (its watcher clears it when it has ended), then a
  // new one is launched, which takes the next generation at once.
  void restart() {
    if (auto* lifecycle = m_app.try_state<EngineLifecycleState>()) {
      KillList kill;
      {
        std::lock_guard guard(lifecycle->lock);
        if (auto current = std::exchange(lifecycle->current_generation, std::nullopt))
          retire(*lifecycle, *current, kill);
        lifecycle->changed.notify_all();
      }
      kill_engine_children(std::move(kill));
    }
    if (m_setting.relaunch) m_setting.relaunch();
  }

  void pause() {
    m_setting.link.runtime.after(m_setting.times.pause, [self = shared_from_this()] { self->pass(); });
  }

  // The pass as it leaves the counters.
  void report(SupervisorPass pass) const {
    if (!m_setting.on_pass) return;
    pass.failed_probes = m_failed_probes;
    pass.unhealthy_reachable = m_unhealthy_reachable;
    pass.restarts = m_restarts;
    m_setting.on_pass(pass);
  }

  fw::App& m_app;
  SupervisorSetting m_setting;
  std::uint32_t m_failed_probes = 0;
  std::uint32_t m_unhealthy_reachable = 0;
  std::uint32_t m_restarts = 0;
};

}  // namespace

void supervise_engine(fw::App& app) {
  supervise_engine(app, SupervisorSetting{engine_link(app.runtime()), [&app] { spawn_engine_sidecar(app); }});
}

void supervise_engine(fw::App& app, SupervisorSetting setting) {
  std::make_shared<Supervisor>(app, std::move(setting))->pass();
}

bool probe_engine_port(const EngineEndpoint& endpoint, std::chrono::milliseconds timeout) {
  const std::uint16_t port = endpoint.snapshot().port;
  if (port == 0) return false;
  // Established is enough; the connection closes as it goes out of scope.
  return os::connect_loopback_tcp(port, timeout).has_value();
}

void stop_on_exit(EngineLifecycleState& engines, const ExitTimes& times, KillEngines kill) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(engines.lock);
  engines.shutting_down = true;
  engines.changed.notify_all();
  // A spawn still in progress files its child (which is then taken below) or gives up; a stuck
  // one is not waited for past the cap.
  const auto spawns_give_up = Clock::now() + times.spawns_wait;
  std::optional<Clock::time_point> watchers_give_up;
  for (;;) {
    engines.changed.wait_until(lock, spawns_give_up, [&] { return engines.spawns_in_progress == 0; });
    auto taken = std::move(engines.children);
    engines.children.clear();
    engines.current_generation.reset();
    for (const auto& [generation, child] : taken) engines.retiring.insert(generation);
    if (taken.empty()) {
      if (engines.retiring.empty()) return;
      // The watchers remove their generations as their children end; after the cap the rest is
      // left to the plugin's kill at exit.
      if (!watchers_give_up) watchers_give_up = Clock::now() + times.watchers_wait;
      if (engines.changed.wait_until(lock, *watchers_give_up) == std::cv_status::timeout &&
          Clock::now() >= *watchers_give_up) {
        return;
      }
      continue;
    }
    lock.unlock();
    // std::map keeps the generations ascending.
    for (auto& entry : taken) {
      KillList one;
      one.emplace_back(entry.first, std::move(entry.second));
      kill(std::move(one));
    }
    lock.lock();
    watchers_give_up = Clock::now() + times.watchers_wait;
  }
}

void kill_engine_children(KillList list) {
  for (auto& [generation, child] : list) (void)child.kill();
  // The handles go with the list: each closes its child's standard input.
}

}  // namespace vl::engine
