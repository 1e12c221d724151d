#pragma once
// The engine sidecar's managed record: the engine processes spawned and not yet seen to end.
//
// Lock order: where the engine endpoint lock (vl/engine/endpoint.hpp) is also needed, it is taken
// first, then `lock`. Taken by runtime workers (spawner, supervisor, output watchers) and by the
// main thread at shutdown.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace vl::engine {

// A running engine sidecar as the child-process plugin hands it out: it can be killed.
class EngineChild {
public:
  virtual ~EngineChild() = default;
  virtual void kill() = 0;
};
using EngineChildHandle = std::shared_ptr<EngineChild>;

struct EngineLifecycleState {
  std::mutex lock;
  // Guarded by `lock`:
  std::optional<std::uint64_t> current_generation;
  std::uint64_t spawns_in_progress = 0;
  std::map<std::uint64_t, EngineChildHandle> children;
  std::set<std::uint64_t> retiring;
  bool shutting_down = false;
  // Notified (all) after every change of the fields above.
  std::condition_variable changed;
};

}  // namespace vl::engine
