#pragma once
// The shared steps of every command that works on an open repository: the caller check, and the
// repository slot held for reading for the rest of the command.
#include "vl/fw/command.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/repository/state.hpp"

#include <shared_mutex>
#include <string_view>

namespace vl::spatial::detail {

// The only caller allowed to use the repository: the application's main window.
inline bool is_main_caller(fw::CallerWindow caller) noexcept { return caller.is_main(); }

// Holds the slot for reading; `repository()` is null while the repository is locked.
class ReadSlot {
public:
  explicit ReadSlot(SpatialRepositoryState& state) : m_lock(state.lock), m_state(state) {}
  const UnlockedRepository* repository() const noexcept {
    return m_state.repository ? &*m_state.repository : nullptr;
  }

private:
  std::shared_lock<sync::RwLock> m_lock;
  SpatialRepositoryState& m_state;
};

}  // namespace vl::spatial::detail
