#pragma once
// The endpoint of the running engine sidecar: its generation and its port, read and written
// together under one lock, and the page's engine base that follows every change of it. The
// generation is never 0 once an engine has been spawned; port 0 means no engine is listening.
#include "vl/fw/app.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace vl::engine {

struct EndpointSnapshot {
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
};

// One endpoint. The application has one for the whole process (engine_endpoint()); tests make
// their own. Every write that changes what the page should use hands the page its new base while
// the lock is still held, so the page's scripts arrive in the order of the changes.
//
// Lock order: this lock first, then the engine lifecycle lock (vl/engine/state.hpp), and released
// in the opposite order.
class EngineEndpoint {
public:
  explicit EngineEndpoint(EndpointSnapshot start = {}) noexcept : m_value(start) {}
  EngineEndpoint(const EngineEndpoint&) = delete;
  EngineEndpoint& operator=(const EngineEndpoint&) = delete;

  EndpointSnapshot snapshot() const;

  // A launch attempt begins: the generation moves to its successor (wrapping to 1, never 0), the
  // port to 0, and the page is told "in-process". The new generation.
  std::uint64_t begin_generation(fw::App& app);

  // The watcher of `generation` accepted `port` (not 0): it is stored only while `generation` is
  // still the endpoint's, and the page is told when the stored port changed. Whether it is stored.
  bool publish(fw::App& app, std::uint64_t generation, std::uint16_t port);

  // The engine of `generation` that published `port` has ended: the port goes back to 0 (and the
  // page to "in-process") only while both are still the endpoint's. Whether it was withdrawn.
  bool withdraw(fw::App& app, std::uint64_t generation, std::uint16_t port);

  // For a caller that must read the generation while it holds the lifecycle lock too: the lock,
  // and the value read under it.
  std::unique_lock<std::mutex> hold() const { return std::unique_lock(m_lock); }
  EndpointSnapshot value_held() const noexcept { return m_value; }

private:
  mutable std::mutex m_lock;
  EndpointSnapshot m_value;  // guarded by m_lock
};

// The process's endpoint.
EngineEndpoint& engine_endpoint();

// Reads both fields of the process's endpoint under its lock.
EndpointSnapshot engine_endpoint_snapshot();

// "in-process" for port 0, otherwise "https://127.0.0.1:<port>".
std::string format_engine_base(std::uint16_t port);

// The script that gives the page `port`'s base: it removes the page's token global (never set by
// us) and sets __VL_ENGINE_BASE__ to the base in double quotes.
std::string engine_base_script(std::uint16_t port);

// Asks the main window to evaluate the base script of `port`, through the main-thread queue: it
// never waits, so it may be called under the endpoint lock (which the main thread takes for
// `engine_base`), and the queue keeps the scripts in the order they were asked for. Without a
// main window at the time it runs, nothing happens; a failed evaluation is not reported.
void inject_engine_base(fw::App& app, std::uint16_t port);

}  // namespace vl::engine
