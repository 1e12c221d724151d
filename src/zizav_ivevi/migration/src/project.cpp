// Creating a run's migrated project: hidden, with a key of its own, agreeing with the backed-up
// floor plan.
#include "frame.hpp"

#include "vl/migration/adapter.hpp"
#include "vl/migration/backup.hpp"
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

using detail::fail;
using detail::mapped;
using detail::Result;

namespace {

bool is_active(const store::MigrationRun& run) { return run.resolution == json::wire_name(MigrationResolution::Active); }

// The project the backed-up floor plan fixes: its program, the metric display unit and the plan's
// capture time as its creation time.
Check agrees_with_floor_plan(const spatial::SpatialProjectCreateInput& project, const VerifiedInventory& inventory) {
  if (!inventory.floor_plan) return fail(spatial::VALIDATION);
  const json::Value& plan = *inventory.floor_plan;
  auto program = legacy_property_program(plan);
  if (!program) return fail(program.error());
  if (project.property_program != *program || project.display_unit != MIGRATED_DISPLAY_UNIT ||
      !(plan["capturedAt"] == std::string_view(project.created_at))) {
    return fail(spatial::VALIDATION);
  }
  return {};
}

Result<store::MigrationProjectCreation> create_project(const spatial::UnlockedRepository& repository,
                                                       const MigrationProjectCreateInput& input) {
  // A run without a backup is refused before its stage is looked at
  auto found = detail::read_backed_up_run(repository, input.owner_id, input.run_id);
  if (!found) return fail(found.error());
  auto& [run, backup] = *found;
  if (run.inventory_checksum != input.inventory_checksum || !is_active(run)) return fail(spatial::CONFLICT);
  auto loaded = load_migration_backup(repository, input.owner_id, run, backup);
  if (!loaded) return fail(loaded.error());
  if (auto agrees = agrees_with_floor_plan(input.project, loaded->inventory); !agrees) return fail(agrees.error());

  const spatial::SpatialProjectCreateInput& project = input.project;
  // A new key for every call, a replay's included (it is then dropped unused); wiped on every path.
  crypto::SecretBytes project_key(spatial::KEY_BYTES);
  if (!crypto::fill_random(project_key.span())) return fail(spatial::INTEGRITY);
  auto wrapped = spatial::wrap_project_key(repository.root_key.span(), project.project_id, project_key.span());
  project_key.wipe();
  if (!wrapped) return fail(wrapped.error());

  const store::NewProject row{project.project_id,       project.owner_id, project.organization_id,
                              project.title,            project.property_program, project.locale,
                              project.display_unit,     project.created_at};
  const store::KeyEnvelopeRow envelope{project.project_id,
                                       static_cast<std::int64_t>(spatial::WRAPPED_KEY_VERSION),
                                       std::string(spatial::PROJECT_KEY_WRAPPING_ALGORITHM),
                                       std::vector<std::uint8_t>(wrapped->nonce.begin(), wrapped->nonce.end()),
                                       std::move(wrapped->ciphertext),
                                       project.created_at};
  auto created = mapped(store::create_migration_project(*repository.store, input.owner_id, input.run_id,
                                                        input.inventory_checksum, input.updated_at, row, envelope));
  if (!created) return fail(created.error());

  // Committed: what the store holds must be this request's project, under a key that opens.
  if (!spatial::project_matches_create_input(created->project, project)) return fail(spatial::CONFLICT);
  const store::KeyEnvelopeRow& stored = created->envelope;
  if (stored.key_version < 0) return fail(spatial::INTEGRITY);
  auto opened = spatial::unwrap_project_key(repository.root_key.span(), project.project_id,
                                            static_cast<std::uint64_t>(stored.key_version), stored.nonce,
                                            stored.ciphertext);
  if (!opened) return fail(opened.error());
  opened->wipe();
  return std::move(*created);
}

}  // namespace

CommandAnswer spatial_migration_project_create(fw::CallerWindow caller, spatial::SpatialRepositoryState& state,
                                               const MigrationProjectCreateInput& input) {
  if (!spatial::is_main_caller(caller)) return fail(spatial::LOCKED);
  if (auto ids = validate_migration_ids(input.owner_id, input.run_id, input.inventory_checksum); !ids) {
    return fail(ids.error());
  }
  if (auto valid = spatial::validate_project_create_input(input.project); !valid) return fail(valid.error());
  if (!spatial::is_rfc3339_timestamp(input.updated_at) || input.owner_id != input.project.owner_id) {
    return fail(spatial::VALIDATION);
  }
  auto created = detail::with_repository(
      state, [&](const spatial::UnlockedRepository& repository) { return create_project(repository, input); });
  if (!created) return fail(created.error());
  std::string out;
  if (!json::ObjectWriter(out)
           .nested("run", [&](std::string& run) { return write_migration_run(created->run, run); })
           .nested("project", [&](std::string& project) { return spatial::write_spatial_project(created->project, project); })
           .finish()) {
    return fail(spatial::INTEGRITY);
  }
  return out;
}

}  // namespace vl::migration
