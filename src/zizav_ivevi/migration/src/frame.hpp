#pragma once
// The steps the migration commands share after their entry checks: the repository slot held for
// reading around the store work only, so that the answer is written once it is released.
#include "vl/migration/records.hpp"

#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/repository/state.hpp"

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vl::migration::detail {

template <class T>
using Result = std::expected<T, SpatialRepositoryError>;

inline std::unexpected<SpatialRepositoryError> fail(SpatialRepositoryError error) { return std::unexpected(error); }

// A run as the page reads it; a run that cannot be written is an integrity fault.
inline spatial::CommandAnswer answer_run(const store::MigrationRun& run) {
  std::string out;
  if (!write_migration_run(run, out)) return fail(spatial::INTEGRITY);
  return out;
}

// Runs `work(repository)` while the slot is held for reading; LOCKED while the repository is
// locked. `work` answers a Result.
template <class F>
auto with_repository(spatial::SpatialRepositoryState& state, F&& work)
    -> std::invoke_result_t<F&, const spatial::UnlockedRepository&> {
  spatial::ReadSlot slot(state);
  const spatial::UnlockedRepository* repository = slot.repository();
  if (repository == nullptr) return fail(spatial::LOCKED);
  return work(*repository);
}

// The owner's run and its sealed backup, read in that order; VALIDATION when either is missing.
struct BackedUpRun {
  store::MigrationRun run;
  store::MigrationBackupRow backup;
};
Result<BackedUpRun> read_backed_up_run(const spatial::UnlockedRepository& repository, std::string_view owner_id,
                                       std::string_view run_id);

// A store result with its error as the page code of its kind.
template <class T>
Result<T> mapped(store::StoreResult<T>&& result) {
  if (!result) return fail(spatial::map_store_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace vl::migration::detail
