// Projects, key envelopes, artifacts and key rotations of the spatial repository.
#include "sql.hpp"
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/store/limits.hpp"

namespace vl::store {

namespace {

// Lets string views be passed as statement parameters. The append file has its own copy in its own
// anonymous namespace.
Param text(std::string_view value) { return value; }

}  // namespace

// ---- Projects and key envelopes ------------------------------------------------------------------

StoreResult<std::optional<ProjectRow>> select_visible_project(Connection& db, std::string_view owner_id,
                                                              std::string_view project_id) {
  // Uses the visible-project statement. select_project below uses a different statement, which the
  // append relies on to reach a project its migration run still hides from user appends.
  return lift(db.query_first(sql::SELECT_VISIBLE_PROJECT, {text(owner_id), text(project_id)}, map_project_row));
}

StoreResult<std::optional<ProjectRow>> select_project(Connection& db, std::string_view owner_id,
                                                      std::string_view project_id) {
  return lift(db.query_first(sql::SELECT_PROJECT, {text(owner_id), text(project_id)}, map_project_row));
}

StoreResult<std::vector<ProjectRow>> select_visible_projects(Connection& db, std::string_view owner_id) {
  return lift(db.query_all(sql::SELECT_VISIBLE_PROJECTS, {text(owner_id)}, map_project_row));
}

StoreResult<void> insert_project(Connection& db, const NewProject& project) {
  // The id is checked on its own, with no owner. An id already held by any owner is a conflict
  // before anything is inserted.
  auto exists = VL_TRY(lift(db.query_one(sql::PROJECT_ID_EXISTS, {text(project.id)}, map_int64)));
  if (exists == 1) return std::unexpected(repository_conflict("project_id_conflict"));
  auto changed = VL_TRY(lift(db.execute(
      sql::INSERT_PROJECT,
      {text(project.id), text(project.owner_id), text_or_null(project.organization_id), text(project.title),
       text(project.property_program), text(project.locale), text(project.display_unit), text(project.created_at)})));
  // An insert that changes no row, or more than one, is reported as a create conflict.
  if (changed != 1) return std::unexpected(repository_conflict("project_create_conflict"));
  return {};
}

StoreResult<void> insert_key_envelope(Connection& db, const KeyEnvelopeRow& envelope) {
  auto changed = VL_TRY(
      lift(db.execute(sql::INSERT_KEY_ENVELOPE,
                      {text(envelope.project_id), envelope.key_version, text(envelope.wrapping_algorithm),
                       blob(envelope.nonce), blob(envelope.ciphertext), std::int64_t{1}, text(envelope.created_at)})));
  // Any row count other than 1 is reported as a key envelope conflict.
  if (changed != 1) return std::unexpected(repository_conflict("key_envelope_conflict"));
  return {};
}

// The envelope must name this project and FIRST_KEY_VERSION. This is checked before the lock is
// taken.
StoreResult<ProjectRow> create_project(LocalStore& store, const NewProject& project, const KeyEnvelopeRow& envelope) {
  if (envelope.project_id != project.id || envelope.key_version != FIRST_KEY_VERSION) {
    return std::unexpected(StoreError::make(StoreErrorKind::Validation, "project key envelope does not match project"));
  }
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  // The project, its first envelope and the read-back run in one write transaction. The read-back
  // uses select_project, not the visible-project query.
  return with_write_transaction(db, [&]() -> StoreResult<ProjectRow> {
    VL_TRY(insert_project(db, project));
    VL_TRY(insert_key_envelope(db, envelope));
    auto row = VL_TRY(select_project(db, project.owner_id, project.id));
    // A project that cannot be read back right after its insert is reported as not found.
    if (!row) return std::unexpected(not_found_error());
    return std::move(*row);
  });
}

StoreResult<std::optional<ProjectRow>> get_project(LocalStore& store, std::string_view owner_id,
                                                   std::string_view project_id) {
  // Reads also take the writer lock, so they see the state between writes that all go through the
  // same connection.
  auto writer = store.lock_writer();
  return select_visible_project(writer.connection(), owner_id, project_id);
}

StoreResult<std::vector<ProjectRow>> list_projects(LocalStore& store, std::string_view owner_id) {
  auto writer = store.lock_writer();
  return select_visible_projects(writer.connection(), owner_id);
}

// Takes a Connection rather than the store, so it can be called inside a transaction that already
// holds the lock.
StoreResult<std::optional<KeyEnvelopeRow>> select_current_key_envelope_for_migration(Connection& db,
                                                                                     std::string_view owner_id,
                                                                                     std::string_view project_id) {
  return lift(db.query_first(sql::SELECT_CURRENT_KEY_ENVELOPE_FOR_MIGRATION, {text(owner_id), text(project_id)},
                             map_key_envelope_row));
}

StoreResult<std::optional<KeyEnvelopeRow>> load_key_envelope(LocalStore& store, std::string_view owner_id,
                                                             std::string_view project_id, std::int64_t key_version) {
  auto writer = store.lock_writer();
  // Here the query is made on the writer guard directly, not through connection().
  return lift(writer->query_first(sql::LOAD_KEY_ENVELOPE, {text(owner_id), text(project_id), key_version},
                                  map_key_envelope_row));
}

StoreResult<std::optional<KeyEnvelopeRow>> load_current_key_envelope(LocalStore& store, std::string_view owner_id,
                                                                     std::string_view project_id) {
  auto writer = store.lock_writer();
  return lift(
      writer->query_first(sql::LOAD_CURRENT_KEY_ENVELOPE, {text(owner_id), text(project_id)}, map_key_envelope_row));
}

// ---- Artifacts -----------------------------------------------------------------------------------

StoreResult<std::optional<ArtifactRow>> select_visible_artifact(Connection& db, std::string_view owner_id,
                                                                std::string_view artifact_id) {
  return lift(db.query_first(sql::SELECT_VISIBLE_ARTIFACT, {text(owner_id), text(artifact_id)}, map_artifact_row));
}

StoreResult<std::optional<ArtifactRow>> get_artifact(LocalStore& store, std::string_view owner_id,
                                                     std::string_view artifact_id) {
  auto writer = store.lock_writer();
  return select_visible_artifact(writer.connection(), owner_id, artifact_id);
}

StoreResult<std::optional<ArtifactRow>> select_artifact(Connection& db, std::string_view owner_id,
                                                        std::string_view artifact_id) {
  return lift(db.query_first(sql::SELECT_ARTIFACT, {text(owner_id), text(artifact_id)}, map_artifact_row));
}

StoreResult<void> insert_artifact_row(Connection& db, const ArtifactRow& artifact) {
  VL_TRY(lift(db.execute(
      sql::INSERT_ARTIFACT,
      {text(artifact.id), text(artifact.project_id), text(artifact.revision_id), text(artifact.owner_id),
       text(artifact.kind), text(artifact.storage_manifest_json), artifact.key_version, artifact.encryption_version,
       blob(artifact.nonce), blob(artifact.ciphertext), text(artifact.ciphertext_checksum),
       text_or_null(artifact.media_asset_id), text(artifact.engine_version), text(artifact.engine_provenance_json),
       text(artifact.created_at), text(artifact.updated_at)})));
  return {};
}

StoreResult<ArtifactRow> insert_artifact(LocalStore& store, ArtifactRow artifact) {
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  return with_write_transaction(db, [&]() -> StoreResult<ArtifactRow> {
    // The revision must be visible to the owner and belong to the artifact's project, with a count
    // of exactly 1. Otherwise the artifact is reported as not found.
    auto revisions = VL_TRY(lift(
        db.query_one(sql::COUNT_VISIBLE_ARTIFACT_REVISION,
                     {text(artifact.owner_id), text(artifact.project_id), text(artifact.revision_id)}, map_int64)));
    if (revisions != 1) return std::unexpected(not_found_error());
    // A taken identifier is a conflict, whatever the row holds: whether a put is the replay of
    // the stored one is judged from the opened payload by the put itself, and a freshly sealed
    // row never repeats a stored one's bytes.
    auto stored = VL_TRY(select_visible_artifact(db, artifact.owner_id, artifact.id));
    if (stored) return std::unexpected(repository_conflict("artifact_id_conflict"));
    VL_TRY(insert_artifact_row(db, artifact));
    // The returned artifact is the one passed in, not a row read back.
    return std::move(artifact);
  });
}

// ---- Key rotations -------------------------------------------------------------------------------

StoreResult<std::vector<KeyRotationRow>> select_pending_key_rotations(Connection& db) {
  return lift(db.query_all(sql::SELECT_PENDING_KEY_ROTATIONS, {}, map_key_rotation_row));
}

StoreResult<std::optional<KeyRotationRow>> select_key_rotation(Connection& db, std::string_view owner_id,
                                                               std::string_view project_id) {
  return lift(db.query_first(sql::SELECT_KEY_ROTATION, {text(owner_id), text(project_id)}, map_key_rotation_row));
}

StoreResult<std::optional<std::int64_t>> select_current_key_version(Connection& db, std::string_view owner_id,
                                                                    std::string_view project_id) {
  return lift(db.query_first(sql::SELECT_CURRENT_KEY_VERSION, {text(owner_id), text(project_id)}, map_int64));
}

StoreResult<std::vector<KeyRotationRow>> load_pending_key_rotations(LocalStore& store) {
  auto writer = store.lock_writer();
  return select_pending_key_rotations(writer.connection());
}

// Moves a project's key rotation from PREPARED to COMPLETE. Calling it again after completion
// succeeds only while the target version is still the current one.
StoreResult<void> complete_key_rotation(LocalStore& store, std::string_view owner_id, std::string_view project_id,
                                        std::int64_t target_key_version) {
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  const auto conflict = [] { return std::unexpected(repository_conflict("key_rotation_conflict")); };
  return with_write_transaction(db, [&]() -> StoreResult<void> {
    auto rotation = VL_TRY(select_key_rotation(db, owner_id, project_id));
    // There must be a rotation for this project, and it must be aimed at this exact target
    // version.
    if (!rotation || rotation->target_key_version != target_key_version) return conflict();

    // An already finished rotation counts as success only if the current key version is still the
    // target. Otherwise it is a conflict.
    if (rotation->phase == "COMPLETE") {
      auto current = VL_TRY(select_current_key_version(db, owner_id, project_id));
      if (current != target_key_version) return conflict();
      return {};
    }
    // Any phase other than PREPARED or COMPLETE is a conflict.
    if (rotation->phase != "PREPARED") return conflict();

    // The old envelope stops being current before the new one becomes current: the table admits
    // one current envelope per project at any moment.
    const std::pair<SqlText, std::int64_t> steps[] = {
        {sql::RETIRE_CURRENT_ENVELOPE, rotation->from_key_version},
        {sql::MAKE_ENVELOPE_CURRENT, target_key_version},
        {sql::COMPLETE_ROTATION, target_key_version},
    };
    for (const auto& [statement, version] : steps) {
      // Each step is run with the project id and its version. Every step must change exactly one
      // row. The first that does not ends the loop with a conflict, and the later steps are not
      // run.
      auto changed = VL_TRY(lift(db.execute(statement, {text(project_id), version})));
      if (changed != 1) return conflict();
    }
    return {};
  });
}

}  // namespace vl::store
