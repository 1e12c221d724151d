#pragma once
// The one prologue of every command that works on the open repository, the migration's included.
// The caller is the row's: every such row is main-only with the LOCKED refusal, so the frame has
// answered any other window before a body runs. A body checks its own inputs, runs its store work
// through `with_repository` (the slot held for reading, LOCKED while the repository is locked),
// and writes its answer once the slot is released. A store error reaches the page only as the code
// of its kind (`mapped`).
#include "vl/spatial/error.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/store/error.hpp"

#include <expected>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace vl::spatial {

template <class T>
using Result = std::expected<T, SpatialRepositoryError>;

inline std::unexpected<SpatialRepositoryError> fail(SpatialRepositoryError error) { return std::unexpected(error); }

// Holds the slot for reading; `repository()` is null while the repository is locked. Taken before
// the store's writer lock, and held until the command's store work is done, so that no lock or
// unlock replaces the repository under it.
class ReadSlot {
public:
  explicit ReadSlot(SpatialRepositoryState& state) : m_lock(state.lock), m_state(state) {}
  const UnlockedRepository* repository() const noexcept { return m_state.repository ? &*m_state.repository : nullptr; }

private:
  std::shared_lock<sync::RwLock> m_lock;
  SpatialRepositoryState& m_state;
};

// Runs `work(repository)` while the slot is held for reading, and answers its Result as it is;
// LOCKED while the repository is locked.
template <class F>
auto with_repository(SpatialRepositoryState& state, F&& work) -> std::invoke_result_t<F&, const UnlockedRepository&> {
  ReadSlot slot(state);
  const UnlockedRepository* repository = slot.repository();
  if (repository == nullptr) return fail(LOCKED);
  return work(*repository);
}

// A store result with its error as the page code of its kind.
template <class T>
Result<T> mapped(store::StoreResult<T>&& result) {
  if (!result) return fail(map_store_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace vl::spatial
