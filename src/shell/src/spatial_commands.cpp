/*
 * Binds the page's spatial repository commands to the spatial library: each command takes its
 * named arguments from the call, passes them with the calling window's label and the application's
 * SpatialRepositoryState to the matching spatial function, and turns the result into an answer.
 * The decode functions turn a JSON member into a typed input record inside a std::any, and the
 * create, append, put and import commands read those same types back by argument name. Unlock,
 * recovery export and recovery import also receive the application's runtime; export and import
 * take the passphrase through a helper that wipes the argument's text.
 */
#include "vl/shell/spatial_commands.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/projects.hpp"
#include "vl/spatial/repository/recovery.hpp"
#include "vl/spatial/repository/revisions.hpp"
#include "vl/spatial/repository/state.hpp"

#include <utility>

namespace vl::shell {

namespace {

// Success becomes the command's value; any failure goes through write_repository_error, so every
// command here reports repository errors in one form.
Answer to_answer(const spatial::CommandAnswer& answer) {
  if (answer) return answer_value(*answer);
  return answer_error(spatial::write_repository_error(answer.error()));
}

// Every command reaches the one record that setup_app registers with the application.
spatial::SpatialRepositoryState& repository_state(CommandCall& call) {
  return call.app.state<spatial::SpatialRepositoryState>();
}

// The passphrase leaves the argument slot for wiped storage at once; the slot's copy is cleared.
crypto::SecretBytes take_passphrase(CommandCall& call) {
  // consume_text yields a reference to the slot's own string, so the wipe below reaches the stored
  // text rather than a copy.
  std::string& text = call.args.consume_text("passphrase");
  auto secret = crypto::SecretBytes::from_text(text);
  // Cleansed before clear(), which only resets the length and would leave the characters in the
  // buffer.
  crypto::cleanse(text.data(), text.size());
  text.clear();
  return secret;
}

template <class T>
std::expected<std::any, std::string> decode(std::expected<T, spatial::RecordError> record) {
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::any(std::move(*record));
}

}  // namespace

std::expected<std::any, std::string> decode_spatial_project_create_input(const json::Document& member) {
  return decode(spatial::read_spatial_project_create_input(member));
}
std::expected<std::any, std::string> decode_spatial_revision_append_input(const json::Document& member) {
  return decode(spatial::read_spatial_revision_append_input(member));
}
std::expected<std::any, std::string> decode_artifact_put_input(const json::Document& member) {
  // The payload (up to 16 MiB) stays where the body's text was read into; the record refers to it.
  return decode(spatial::read_artifact_put_input(member));
}
std::expected<std::any, std::string> decode_recovery_envelope(const json::Document& member) {
  return decode(spatial::read_recovery_envelope(member));
}

Answer spatial_repository_status_command(CommandCall& call) {
  return to_answer(spatial::spatial_repository_status(call.window_label, repository_state(call)));
}

Answer spatial_project_unlock_command(CommandCall& call) {
  return to_answer(spatial::spatial_project_unlock(call.app.runtime(), call.window_label, repository_state(call)));
}

Answer spatial_project_lock_command(CommandCall& call) {
  return to_answer(spatial::spatial_project_lock(call.window_label, repository_state(call)));
}

Answer spatial_project_list_command(CommandCall& call) {
  return to_answer(spatial::spatial_project_list(call.window_label, repository_state(call), call.args.text("ownerId")));
}

Answer spatial_project_get_command(CommandCall& call) {
  return to_answer(spatial::spatial_project_get(call.window_label, repository_state(call), call.args.text("ownerId"),
                                                call.args.text("projectId")));
}

// The input is read back as the SpatialProjectCreateInput that decode_spatial_project_create_input
// produces.
Answer spatial_project_create_command(CommandCall& call) {
  return to_answer(spatial::spatial_project_create(call.window_label, repository_state(call),
                                                   call.args.record<spatial::SpatialProjectCreateInput>("input")));
}

Answer spatial_revision_get_command(CommandCall& call) {
  // The three ids are passed in owner, project, revision order.
  return to_answer(spatial::spatial_revision_get(call.window_label, repository_state(call), call.args.text("ownerId"),
                                                 call.args.text("projectId"), call.args.text("revisionId")));
}

Answer spatial_revision_append_command(CommandCall& call) {
  // The append consumes its input; the call's copy is not needed afterwards.
  auto input = call.args.take_record<spatial::SpatialRevisionAppendInput>("input");
  return to_answer(spatial::spatial_revision_append(call.window_label, repository_state(call),
                                                    call.args.text("ownerId"), call.args.text("projectId"),
                                                    std::move(input)));
}

Answer spatial_artifact_get_command(CommandCall& call) {
  return to_answer(spatial::spatial_artifact_get(call.window_label, repository_state(call), call.args.text("ownerId"),
                                                 call.args.text("artifactId")));
}

Answer spatial_artifact_put_command(CommandCall& call) {
  // The artifact input carries the payload reference made by decode_artifact_put_input.
  return to_answer(spatial::spatial_artifact_put(call.window_label, repository_state(call),
                                                 call.args.record<spatial::ArtifactPutInput>("input")));
}

Answer spatial_recovery_export_command(CommandCall& call) {
  return to_answer(spatial::spatial_recovery_export(call.app.runtime(), call.window_label, repository_state(call),
                                                    take_passphrase(call)));
}

Answer spatial_recovery_import_command(CommandCall& call) {
  // Import needs the passphrase and the envelope, read back as the RecoveryEnvelope that
  // decode_recovery_envelope produces.
  return to_answer(spatial::spatial_recovery_import(call.app.runtime(), call.window_label, repository_state(call),
                                                    take_passphrase(call),
                                                    call.args.record<spatial::RecoveryEnvelope>("envelope")));
}

}  // namespace vl::shell
