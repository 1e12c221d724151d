// Appending a run's import revision: the page's conversion of the legacy floor plan, stored only
// when it is exactly what the migration derives from the sealed backup.
#include "frame.hpp"

#include "backup.hpp"
#include "vl/base/try.hpp"
#include "vl/migration/commands.hpp"
#include "vl/migration/contract.hpp"

#include "vl/spatial/repository/revisions.hpp"
#include "vl/spatial/revision.hpp"

#include <utility>

namespace vl::migration {

namespace {

Result<spatial::SpatialRevisionAppendResult> append_import(const spatial::UnlockedRepository& repository,
                                                           const MigrationAccessInput& access,
                                                           SpatialRevisionAppendInput input) {
  const auto [run, backup] = VL_TRY(detail::read_backed_up_run(repository, access.owner_id, access.run_id));
  // The access must name this run's own inventory and project, before the backup is opened.
  if (run.inventory_checksum != access.inventory_checksum || run.project_id != access.project_id) {
    return fail(spatial::CONFLICT);
  }
  const auto project = VL_TRY(mapped(store::load_migration_project(*repository.store, access.owner_id, access.run_id,
                                                                   access.inventory_checksum, access.project_id)));
  if (!project) return fail(spatial::CONFLICT);
  const auto loaded = VL_TRY(load_migration_backup(repository, access.owner_id, run, backup));

  const std::string& backup_id = backup.id;
  VL_TRY(check_migration_snapshot_metadata(access, input, *project));
  VL_TRY(check_legacy_import_revision(input, backup_id, loaded.inventory));
  VL_TRY(check_migration_report_sources(input.migration_report, access, backup_id, input.revision.revision_id,
                                        loaded.inventory));

  auto record = spatial::build_revision_record(std::move(input));
  if (!record) return fail(spatial::VALIDATION);
  // The store re-reads the run inside its transaction: stage, inventory, project and backup may all
  // have changed since the reads above.
  auto outcome =
      VL_TRY(mapped(store::append_revision(*repository.store, access.owner_id, access.project_id, std::move(*record),
                                           store::MigrationAppendContext{access.run_id, access.inventory_checksum})));
  auto envelope = spatial::stored_revision_to_envelope(std::move(outcome.revision));
  if (!envelope) return fail(spatial::INTEGRITY);
  return spatial::SpatialRevisionAppendResult{std::move(*envelope), outcome.replayed, outcome.active_revision_moved};
}

}  // namespace

CommandAnswer spatial_migration_revision_append(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                                const MigrationAccessInput& access, SpatialRevisionAppendInput input) {
  VL_TRY(validate_migration_access(access));
  VL_TRY(spatial::validate_revision_append(access.owner_id, access.project_id, input));
  const auto result = VL_TRY(with_repository(state, [&](const spatial::UnlockedRepository& repository) {
    return append_import(repository, access, std::move(input));
  }));
  auto written = spatial::write_append_result(result);
  if (!written) return fail(spatial::INTEGRITY);
  return std::move(*written);
}

}  // namespace vl::migration
