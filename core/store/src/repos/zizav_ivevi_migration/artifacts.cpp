// What a migration run reaches of its still hidden project: the access checks, the key envelope,
// project and artifact loads, the metadata of a migration artifact and its insert, and the creation
// replay checks.
#include "repos/zizav_ivevi/statements.hpp"
#include "sql.hpp"
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"
#include "vl/store/limits.hpp"

namespace vl::store {

namespace {

Param text(std::string_view value) { return value; }

// The access check: exactly one ACTIVE run of the owner with this id, checksum and project, in the
// statement's stages.
StoreResult<bool> run_admits(Connection& db, SqlText check, std::string_view owner_id, std::string_view run_id,
                             std::string_view inventory_checksum, std::string_view project_id) {
  auto count = VL_TRY(
      lift(db.query_one(check, {text(owner_id), text(run_id), text(inventory_checksum), text(project_id)}, map_int64)));
  return count == 1;
}

bool is_integer_one(const json::Value& value) {
  return json::kind_of(value) == json::Kind::Unsigned && json::get_u64(value) == 1u;
}

}  // namespace

bool is_lower_hex_digest(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string_view> migration_artifact_kind(std::string_view role) noexcept {
  if (role == ROLE_ATTACHMENT) return "LEGACY_ATTACHMENT";
  if (role == ROLE_REFERENCED_ARTIFACT) return "LEGACY_REFERENCE";
  if (role == ROLE_ALTERNATE_GEOMETRY) return "RECOVERY";
  return std::nullopt;
}

bool migration_artifact_metadata_holds(std::string_view kind, std::string_view engine_version,
                                       const json::Value& provenance, std::string_view inventory_checksum) {
  if (!json_object_has_exactly(provenance, {"migrationVersion", "inventoryChecksum", "sourceKey", "sourceChecksum"})) {
    return false;
  }
  const json::Value& key = provenance["sourceKey"];
  const json::Value& checksum = provenance["sourceChecksum"];
  if (!key.is_string() || !checksum.is_string() || !is_lower_hex_digest(checksum.as_string())) return false;
  auto role = legacy_source_role(key.as_string());
  if (!role) return false;
  auto expected_kind = migration_artifact_kind(role->role);
  if (!expected_kind || engine_version != MIGRATION_ENGINE_VERSION || kind != *expected_kind) return false;
  const json::Value& inventory = provenance["inventoryChecksum"];
  return is_integer_one(provenance["migrationVersion"]) && inventory.is_string() &&
         inventory.as_string() == inventory_checksum;
}

StoreResult<void> check_migration_artifact_metadata(const ArtifactRow& artifact,
                                                    const MigrationArtifactBinding& binding) {
  auto provenance = json::read_json(artifact.engine_provenance_json);
  if (!provenance || !migration_artifact_metadata_holds(artifact.kind, artifact.engine_version, *provenance,
                                                        binding.inventory_checksum)) {
    return std::unexpected(StoreError::make(StoreErrorKind::Validation, "migration artifact metadata is invalid"));
  }
  return {};
}

StoreResult<std::optional<KeyEnvelopeRow>> load_migration_key_envelope(LocalStore& store, std::string_view owner_id,
                                                                       std::string_view run_id,
                                                                       std::string_view inventory_checksum,
                                                                       std::string_view project_id) {
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  const bool admitted =
      VL_TRY(run_admits(db, migration_sql::ACCESS_CHECK_PROJECT, owner_id, run_id, inventory_checksum, project_id));
  if (!admitted) return std::optional<KeyEnvelopeRow>{};
  return select_current_key_envelope_for_migration(db, owner_id, project_id);
}

StoreResult<std::optional<ArtifactRow>> load_migration_artifact(LocalStore& store, std::string_view owner_id,
                                                                std::string_view run_id,
                                                                std::string_view inventory_checksum,
                                                                std::string_view artifact_id,
                                                                const std::optional<std::string>& project_id) {
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  auto stored = VL_TRY(select_artifact(db, owner_id, artifact_id));
  if (!stored) return std::optional<ArtifactRow>{};
  // The run must name the stored row's own project; a caller that names a project as well never
  // gets an artifact of another of the owner's projects.
  if (project_id && stored->project_id != *project_id) return std::optional<ArtifactRow>{};
  auto admitted = VL_TRY(
      run_admits(db, migration_sql::ACCESS_CHECK_ARTIFACT, owner_id, run_id, inventory_checksum, stored->project_id));
  if (!admitted) return std::optional<ArtifactRow>{};
  return stored;
}

StoreResult<ArtifactRow> insert_migration_artifact(LocalStore& store, ArtifactRow artifact,
                                                   const MigrationArtifactBinding& binding) {
  // Refused before the store is locked: a malformed request never waits for the connection. The
  // run is the binding owner's, so an artifact of another owner could land in the run's project.
  if (artifact.owner_id != binding.owner_id) return std::unexpected(not_found_error());
  VL_TRY(check_migration_artifact_metadata(artifact, binding));
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  return with_write_transaction(db, [&]() -> StoreResult<ArtifactRow> {
    auto stage =
        VL_TRY(lift(db.query_first(migration_sql::SELECT_BOUND_TARGET_STAGE,
                                   {text(binding.owner_id), text(binding.run_id), text(binding.inventory_checksum),
                                    text(artifact.project_id), text(artifact.revision_id)},
                                   map_text)));
    if (!stage) return std::unexpected(not_found_error());
    // The run reaches its artifacts while it still hides the project. A taken identifier is a
    // conflict, whatever the row holds: the put judges a replay from the opened payload.
    auto stored = VL_TRY(select_artifact(db, artifact.owner_id, artifact.id));
    if (stored) return std::unexpected(migration_conflict("artifact_id_conflict"));
    // Once the run has moved past importing artifacts, its set of artifacts is closed.
    if (*stage != migration_stage_name(MigrationStage::RevisionsImported)) {
      return std::unexpected(migration_conflict("migration_artifact_stage_conflict"));
    }
    VL_TRY(insert_artifact_row(db, artifact));
    return std::move(artifact);
  });
}

StoreResult<std::optional<ProjectRow>> load_migration_project(LocalStore& store, std::string_view owner_id,
                                                              std::string_view run_id,
                                                              std::string_view inventory_checksum,
                                                              std::string_view project_id) {
  auto writer = store.lock_writer();
  return lift(writer->query_first(migration_sql::LOAD_PROJECT,
                                  {text(owner_id), text(run_id), text(inventory_checksum), text(project_id)},
                                  map_project_row));
}

StoreResult<void> check_migration_project_replay(const ProjectRow& existing, const NewProject& input) {
  if (existing.id == input.id && existing.owner_id == input.owner_id &&
      existing.organization_id == input.organization_id && existing.title == input.title &&
      existing.property_program == input.property_program && existing.locale == input.locale &&
      existing.display_unit == input.display_unit && existing.created_at == input.created_at && !existing.deleted_at) {
    return {};
  }
  return std::unexpected(migration_conflict("migration_project_replay_mismatch"));
}

StoreResult<void> check_migration_key_envelope_replay(const KeyEnvelopeRow& envelope, const NewProject& input) {
  if (envelope.project_id == input.id && envelope.key_version == FIRST_KEY_VERSION &&
      envelope.wrapping_algorithm == "AES-256-GCM" && envelope.created_at == input.created_at) {
    return {};
  }
  return std::unexpected(migration_conflict("migration_project_key_replay_mismatch"));
}

}  // namespace vl::store
