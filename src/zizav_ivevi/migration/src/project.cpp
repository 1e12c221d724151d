// Creating a run's migrated project: hidden, with a key of its own, agreeing with the backed-up
// floor plan.
#include "frame.hpp"

#include "adapter.hpp"
#include "backup.hpp"
#include "vl/base/try.hpp"
#include "vl/migration/commands.hpp"

#include "vl/spatial/limits.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/repository/projects.hpp"
#include "vl/spatial/sealing.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/crypto/random.hpp"
#include "vl/json/writer.hpp"

#include <utility>

namespace vl::migration {

namespace {

bool is_active(const store::MigrationRun& run) {
  return run.resolution == json::wire_name(MigrationResolution::Active);
}

// The project the backed-up floor plan fixes: its program, the metric display unit and the plan's
// capture time as its creation time.
Check agrees_with_floor_plan(const spatial::SpatialProjectCreateInput& project, const VerifiedInventory& inventory) {
  if (!inventory.floor_plan) return fail(spatial::VALIDATION);
  const json::Value& plan = *inventory.floor_plan;
  const auto program = VL_TRY(legacy_property_program(plan));
  if (project.property_program != program || project.display_unit != MIGRATED_DISPLAY_UNIT ||
      !(plan["capturedAt"] == std::string_view(project.created_at))) {
    return fail(spatial::VALIDATION);
  }
  return {};
}

Result<store::MigrationProjectCreation> create_project(const spatial::UnlockedRepository& repository,
                                                       const MigrationProjectCreateInput& input) {
  // A run without a backup is refused before its stage is looked at
  const auto [run, backup] = VL_TRY(detail::read_backed_up_run(repository, input.owner_id, input.run_id));
  if (run.inventory_checksum != input.inventory_checksum || !is_active(run)) return fail(spatial::CONFLICT);
  const auto loaded = VL_TRY(load_migration_backup(repository, input.owner_id, run, backup));
  VL_TRY(agrees_with_floor_plan(input.project, loaded.inventory));

  const spatial::SpatialProjectCreateInput& project = input.project;
  // A new key for every call, a replay's included (it is then dropped unused); wiped on every path.
  crypto::SecretBytes project_key(spatial::KEY_BYTES);
  if (!crypto::fill_random(project_key.span())) return fail(spatial::INTEGRITY);
  auto wrapped = VL_TRY(spatial::wrap_project_key(repository.root_key.span(), project.project_id, project_key.span()));
  project_key.wipe();

  const store::NewProject row{project.project_id,       project.owner_id, project.organization_id, project.title,
                              project.property_program, project.locale,   project.display_unit,    project.created_at};
  const store::KeyEnvelopeRow envelope{project.project_id,
                                       static_cast<std::int64_t>(spatial::WRAPPED_KEY_VERSION),
                                       std::string(spatial::PROJECT_KEY_WRAPPING_ALGORITHM),
                                       std::vector<std::uint8_t>(wrapped.nonce.begin(), wrapped.nonce.end()),
                                       std::move(wrapped.ciphertext),
                                       project.created_at};
  auto created = VL_TRY(mapped(store::create_migration_project(
      *repository.store, input.owner_id, input.run_id, input.inventory_checksum, input.updated_at, row, envelope)));

  // Committed: what the store holds must be this request's project, under a key that opens.
  if (!spatial::project_matches_create_input(created.project, project)) return fail(spatial::CONFLICT);
  const store::KeyEnvelopeRow& stored = created.envelope;
  if (stored.key_version < 0) return fail(spatial::INTEGRITY);
  auto opened = VL_TRY(spatial::unwrap_project_key(repository.root_key.span(), project.project_id,
                                                   static_cast<std::uint64_t>(stored.key_version), stored.nonce,
                                                   stored.ciphertext));
  opened.wipe();
  return created;
}

}  // namespace

CommandAnswer spatial_migration_project_create(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                               const MigrationProjectCreateInput& input) {
  VL_TRY(validate_migration_ids(input.owner_id, input.run_id, input.inventory_checksum));
  VL_TRY(spatial::validate_project_create_input(input.project));
  if (!spatial::is_rfc3339_timestamp(input.updated_at) || input.owner_id != input.project.owner_id) {
    return fail(spatial::VALIDATION);
  }
  const auto created = VL_TRY(with_repository(
      state, [&](const spatial::UnlockedRepository& repository) { return create_project(repository, input); }));
  std::string out;
  if (!json::ObjectWriter(out)
           .nested("run", [&](std::string& run) { return write_migration_run(created.run, run); })
           .nested("project",
                   [&](std::string& project) { return spatial::write_spatial_project(created.project, project); })
           .finish()) {
    return fail(spatial::INTEGRITY);
  }
  return out;
}

}  // namespace vl::migration
