// Beginning a run and reading one back.
#include "frame.hpp"

#include "vl/base/try.hpp"
#include "vl/migration/commands.hpp"

#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/store/limits.hpp"

#include <optional>
#include <utility>

namespace vl::migration {

using detail::answer_run;

Result<detail::BackedUpRun> detail::read_backed_up_run(const spatial::UnlockedRepository& repository,
                                                       std::string_view owner_id, std::string_view run_id) {
  auto run = VL_TRY(mapped(store::get_migration_run(*repository.store, owner_id, run_id)));
  // A missing run is refused with VALIDATION, not answered as absent; only the get command below
  // answers null for a run that is not there.
  if (!run) return fail(spatial::VALIDATION);
  auto backup = VL_TRY(mapped(store::get_migration_backup(*repository.store, owner_id, run_id)));
  // The run is usable only when its backup is stored as well, so a run without a backup fails the
  // same way.
  if (!backup) return fail(spatial::VALIDATION);
  return BackedUpRun{std::move(*run), std::move(*backup)};
}

CommandAnswer spatial_migration_begin(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                      const MigrationBeginInput& input) {
  // Ids and checksum are checked before anything else, so a malformed begin never takes the
  // repository slot.
  VL_TRY(validate_migration_ids(input.owner_id, input.run_id, input.inventory_checksum));
  // Both source-count bounds are inclusive: a count equal to the store's minimum or maximum
  // passes.
  if (!spatial::is_rfc3339_timestamp(input.created_at) || input.source_count < store::MIGRATION_SOURCE_COUNT_MIN ||
      input.source_count > store::MIGRATION_SOURCE_COUNT_MAX) {
    return fail(spatial::VALIDATION);
  }
  // The store work runs under the read slot, so a locked repository answers LOCKED, and a store
  // failure reaches the page only as its kind's code (Conflict as CONFLICT, Validation or NotFound
  // as VALIDATION).
  auto run = VL_TRY(with_repository(state, [&](const spatial::UnlockedRepository& repository) {
    return mapped(store::begin_migration_run(
        *repository.store, store::NewMigrationRun{input.run_id, input.owner_id, input.inventory_checksum,
                                                  input.source_count, input.created_at}));
  }));
  return answer_run(run);
}

CommandAnswer spatial_migration_get(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                    const std::string& owner_id, const std::string& run_id) {
  // The general text rule, not the id rule: a read may name ids that no begin accepts.
  if (!spatial::validate_text_field(owner_id) || !spatial::validate_text_field(run_id)) {
    return fail(spatial::VALIDATION);
  }
  auto run = VL_TRY(with_repository(state, [&](const spatial::UnlockedRepository& repository) {
    return mapped(store::get_migration_run(*repository.store, owner_id, run_id));
  }));
  // An unknown run is not an error: the answer is the JSON text null.
  if (!run) return std::string("null");
  return answer_run(*run);
}

}  // namespace vl::migration
