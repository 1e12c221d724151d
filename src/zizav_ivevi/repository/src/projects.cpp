/*
 * Validates, creates, replays, fetches and lists spatial projects, and answers each one as JSON
 * text. Creation runs inside with_repository. A project already stored under the same owner and
 * identifier is a replay: it must match the input field for field, and its key envelope must still
 * open under the root key. Otherwise a fresh random project key is wrapped under the root key and
 * stored with the project. A store conflict on that insert is settled by one more replay. Get
 * answers "null" for an unknown project, and list answers a JSON array of the owner's projects.
 */
#include "vl/spatial/repository/projects.hpp"

#include "vl/spatial/limits.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/sealing.hpp"
#include "vl/spatial/text.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/random.hpp"
#include "vl/json/writer.hpp"

namespace vl::spatial {

// Every field is checked before any repository work. The organization is optional, but when
// present it must pass the same check as the owner. The title must not be blank, must fit both the
// byte limit and the scalar-value limit, and must carry no control character.
std::expected<void, SpatialRepositoryError> validate_project_create_input(const SpatialProjectCreateInput& input) {
  if (!is_valid_project_id(input.project_id)) return fail(VALIDATION);
  if (!is_valid_owner_id(input.owner_id)) return fail(VALIDATION);
  if (input.organization_id && !is_valid_owner_id(*input.organization_id)) return fail(VALIDATION);
  if (is_blank(input.title) || input.title.size() > PROJECT_TITLE_MAX_BYTES ||
      count_scalar_values(input.title) > PROJECT_TITLE_MAX_CHARS || has_control_character(input.title)) {
    return fail(VALIDATION);
  }
  if (!is_property_program(input.property_program)) return fail(VALIDATION);
  if (!is_locale_tag(input.locale)) return fail(VALIDATION);
  if (!is_display_unit(input.display_unit)) return fail(VALIDATION);
  if (!is_rfc3339_timestamp(input.created_at)) return fail(VALIDATION);
  return {};
}

// Compares only the fields a create request carries. Revision fields, updated_at and deleted_at
// are not compared, so a project that has since gained a revision still matches its original
// request.
bool project_matches_create_input(const store::ProjectRow& project, const SpatialProjectCreateInput& input) {
  return project.id == input.project_id && project.owner_id == input.owner_id &&
         project.organization_id == input.organization_id && project.title == input.title &&
         project.property_program == input.property_program && project.locale == input.locale &&
         project.display_unit == input.display_unit && project.created_at == input.created_at;
}

// Appends one object to `out` instead of replacing it, so the list can write every row into one
// string. Answers false when the writer fails.
bool write_spatial_project(const store::ProjectRow& project, std::string& out) {
  return json::ObjectWriter(out)
      .text("id", project.id)
      .text("ownerId", project.owner_id)
      .optional_text("organizationId", project.organization_id)
      .text("title", project.title)
      .text("propertyProgram", project.property_program)
      .text("locale", project.locale)
      .text("displayUnit", project.display_unit)
      .optional_text("activeRevisionId", project.active_revision_id)
      .optional_text("activeRevisionHash", project.active_revision_hash)
      .integer("activeRevisionNumber", project.active_revision_number)
      .text("createdAt", project.created_at)
      .text("updatedAt", project.updated_at)
      .optional_text("deletedAt", project.deleted_at)
      .finish();
}

// Has three answers. It gives an empty optional when no project exists under this owner and
// identifier, CONFLICT when one exists with different create fields, and the stored project
// otherwise. A missing envelope or a negative version is INTEGRITY, because the version is cast to
// unsigned: -1 would become 2^64-1.
std::expected<std::optional<store::ProjectRow>, SpatialRepositoryError> replay_project_create(
    const UnlockedRepository& repository, const SpatialProjectCreateInput& input) {
  auto found = VL_TRY(mapped(store::get_project(*repository.store, input.owner_id, input.project_id)));
  if (!found) return std::optional<store::ProjectRow>{};
  if (!project_matches_create_input(*found, input)) return fail(CONFLICT);

  auto envelope = VL_TRY(mapped(store::load_current_key_envelope(*repository.store, input.owner_id, input.project_id)));
  if (!envelope) return fail(INTEGRITY);
  if (envelope->key_version < 0) return fail(INTEGRITY);
  // Proves that the stored envelope still opens under the current root key; the key is not kept.
  auto key = VL_TRY(unwrap_project_key(repository.root_key.span(), input.project_id,
                                       static_cast<std::uint64_t>(envelope->key_version), envelope->nonce,
                                       envelope->ciphertext));
  // Only the success of the unwrap matters, so the key is wiped at once.
  key.wipe();
  return found;
}

namespace {

// The creation under the read slot: a replay of the same request answers the project it stored.
Result<store::ProjectRow> create_project(const UnlockedRepository& repository, const SpatialProjectCreateInput& input) {
  // Replaying first makes a repeated identical request answer the stored project without drawing a
  // new key.
  auto replayed = VL_TRY(replay_project_create(repository, input));
  if (replayed) return std::move(*replayed);

  // The plain project key is wiped as soon as it has been wrapped, before the insert. Only the
  // wrapped form is ever stored.
  crypto::SecretBytes project_key(KEY_BYTES);
  if (!crypto::fill_random(project_key.span())) return fail(INTEGRITY);
  auto wrapped = VL_TRY(wrap_project_key(repository.root_key.span(), input.project_id, project_key.span()));
  project_key.wipe();

  store::NewProject project{input.project_id,       input.owner_id, input.organization_id, input.title,
                            input.property_program, input.locale,   input.display_unit,    input.created_at};
  // The envelope records WRAPPED_KEY_VERSION and the project's created_at. The nonce and the
  // ciphertext are copied into owned vectors.
  store::KeyEnvelopeRow envelope{input.project_id,
                                 static_cast<std::int64_t>(WRAPPED_KEY_VERSION),
                                 std::string(PROJECT_KEY_WRAPPING_ALGORITHM),
                                 std::vector<std::uint8_t>(wrapped.nonce.begin(), wrapped.nonce.end()),
                                 std::vector<std::uint8_t>(wrapped.ciphertext.begin(), wrapped.ciphertext.end()),
                                 input.created_at};
  auto created = store::create_project(*repository.store, project, envelope);
  if (created) return std::move(*created);
  // Only a store Conflict leads to the second replay. Any other store error is mapped and
  // returned.
  if (created.error().kind != store::StoreErrorKind::Conflict) return fail(map_store_error(created.error()));

  // Another creation won the race, or the identifier is taken by a project this owner cannot see.
  auto again = VL_TRY(replay_project_create(repository, input));
  // An empty replay here means the identifier is taken by a row this owner does not see. A
  // mismatch propagates as CONFLICT through VL_TRY.
  if (!again) return fail(CONFLICT);
  return std::move(*again);
}

// A writer failure becomes INTEGRITY rather than a partial answer.
CommandAnswer answer_project(const store::ProjectRow& project) {
  std::string out;
  if (!write_spatial_project(project, out)) return fail(INTEGRITY);
  return out;
}

}  // namespace

// Input is validated before with_repository is called, so rejected input never reaches the store.
CommandAnswer spatial_project_create(fw::CallerWindow, SpatialRepositoryState& state,
                                     const SpatialProjectCreateInput& input) {
  VL_TRY(validate_project_create_input(input));
  auto project = VL_TRY(
      with_repository(state, [&](const UnlockedRepository& repository) { return create_project(repository, input); }));
  return answer_project(project);
}

CommandAnswer spatial_project_get(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                  const std::string& project_id) {
  // Both identifiers are validated first. An absent project answers the JSON literal null rather
  // than an error.
  if (!is_valid_owner_id(owner_id) || !is_valid_project_id(project_id)) return fail(VALIDATION);
  auto found = VL_TRY(with_repository(state, [&](const UnlockedRepository& repository) {
    return mapped(store::get_project(*repository.store, owner_id, project_id));
  }));
  if (!found) return std::string("null");
  return answer_project(*found);
}

// Puts a comma before every element but the first, so two rows give "[{…},{…}]" and no rows give
// "[]". A writer failure on any row drops the whole answer as INTEGRITY.
CommandAnswer spatial_project_list(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id) {
  if (!is_valid_owner_id(owner_id)) return fail(VALIDATION);
  auto rows = VL_TRY(with_repository(state, [&](const UnlockedRepository& repository) {
    return mapped(store::list_projects(*repository.store, owner_id));
  }));
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    if (!write_spatial_project(rows[i], out)) return fail(INTEGRITY);
  }
  out += ']';
  return out;
}

}  // namespace vl::spatial
