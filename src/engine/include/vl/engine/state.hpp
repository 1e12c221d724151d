#pragma once
// The engine sidecar's managed record, the engine processes spawned and not yet seen to end, and
// the engines' part of the application's exit.
//
// Lock order: where the engine endpoint lock (vl/engine/endpoint.hpp) is also needed, it is taken
// first, then `lock`. Taken by runtime workers (spawner, supervisor, output watchers) and by the
// main thread at the exit (stop_on_exit).
#include "vl/engine/limits.hpp"
#include "vl/fw/child_process.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vl::engine {

// A running engine sidecar: the child-process plugin's handle. It can kill the child; dropping it
// closes the child's standard input and does not kill.
using EngineChild = fw::ChildProcess;

struct EngineLifecycleState {
  std::mutex lock;
  // Guarded by `lock`:
  std::optional<std::uint64_t> current_generation;
  std::uint64_t spawns_in_progress = 0;
  std::map<std::uint64_t, EngineChild> children;
  std::set<std::uint64_t> retiring;
  bool shutting_down = false;
  // Notified (all) after every change of the fields above.
  std::condition_variable changed;
};

// Engine children taken out of the record to be killed, with their generations.
using KillList = std::vector<std::pair<std::uint64_t, EngineChild>>;

// Kills each listed child through its handle, in list order, ignoring every failure (a child that
// has already been reaped is not signalled), and consumes the list. Never takes the record's lock.
void kill_engine_children(KillList list);

// How long the exit waits for what it cannot hurry. The application uses these; tests shorten them.
struct ExitTimes {
  std::chrono::milliseconds spawns_wait = EXIT_SPAWNS_WAIT;
  std::chrono::milliseconds watchers_wait = EXIT_WATCHERS_WAIT;
};
// How the exit kills the children it took (kill_engine_children; tests watch the order).
using KillEngines = void (*)(KillList);

// The engines' part of the application's exit, on the main thread, which it blocks: no new spawn
// from now on; spawns in progress are waited for, so that their children are filed; every child is
// taken out of the record and killed in generation order (one `kill` call per child), and the
// exit waits until the watchers have seen every child end, the retiring ones included, each wait
// capped by `times`. Running it again finds nothing to do.
void stop_on_exit(EngineLifecycleState& engines, const ExitTimes& times = {}, KillEngines kill = kill_engine_children);

}  // namespace vl::engine
