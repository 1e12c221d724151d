#pragma once
// The shared steps of every command that works on an open repository, the migration's included:
// the caller check, and the repository slot held for reading for the rest of the command.
#include "vl/spatial/repository/state.hpp"

#include "vl/fw/command.hpp"

#include <shared_mutex>

namespace vl::spatial {

// The only caller allowed to use the repository: the application's main window.
inline bool is_main_caller(fw::CallerWindow caller) noexcept { return caller.is_main(); }

// Holds the slot for reading; `repository()` is null while the repository is locked. Taken before
// the store's writer lock, and held until the command's store work is done, so that no lock or
// unlock replaces the repository under it.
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

}  // namespace vl::spatial
