#pragma once
// The spatial repository's page commands, with the typed signatures their rows bind. Each body
// runs in its command task once the frame has extracted its parameters; it checks the caller
// first (anything but the main window is LOCKED before anything is locked or read), then its own
// inputs, then takes the repository slot, then the store. The answer is the exact JSON text for
// the page, or the error the page receives as {"code","message"}.
#include "vl/spatial/error.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/fw/command.hpp"
#include "vl/fw/runtime.hpp"

#include <expected>
#include <string>

namespace vl::spatial {

using CommandAnswer = std::expected<std::string, SpatialRepositoryError>;

// How the frame answers a body's result: the text itself, or the error object.
fw::Answer to_answer(CommandAnswer&& answer);

// The answer of every spatial and migration command to a window other than the main one.
std::string locked_refusal();

CommandAnswer spatial_repository_status(fw::CallerWindow caller, SpatialRepositoryState& state);
CommandAnswer spatial_project_unlock(fw::Runtime& runtime, fw::CallerWindow caller, SpatialRepositoryState& state);
CommandAnswer spatial_project_lock(fw::CallerWindow caller, SpatialRepositoryState& state);

CommandAnswer spatial_project_list(fw::CallerWindow caller, SpatialRepositoryState& state, const std::string& owner_id);
CommandAnswer spatial_project_get(fw::CallerWindow caller, SpatialRepositoryState& state, const std::string& owner_id,
                                  const std::string& project_id);
CommandAnswer spatial_project_create(fw::CallerWindow caller, SpatialRepositoryState& state,
                                     const SpatialProjectCreateInput& input);

CommandAnswer spatial_revision_get(fw::CallerWindow caller, SpatialRepositoryState& state, const std::string& owner_id,
                                   const std::string& project_id, const std::string& revision_id);
// The append consumes its input.
CommandAnswer spatial_revision_append(fw::CallerWindow caller, SpatialRepositoryState& state,
                                      const std::string& owner_id, const std::string& project_id,
                                      SpatialRevisionAppendInput input);

CommandAnswer spatial_artifact_get(fw::CallerWindow caller, SpatialRepositoryState& state, const std::string& owner_id,
                                   const std::string& artifact_id);
CommandAnswer spatial_artifact_put(fw::CallerWindow caller, SpatialRepositoryState& state, const ArtifactPutInput& input);

CommandAnswer spatial_recovery_export(fw::Runtime& runtime, fw::CallerWindow caller, SpatialRepositoryState& state,
                                      crypto::SecretBytes passphrase);
CommandAnswer spatial_recovery_import(fw::Runtime& runtime, fw::CallerWindow caller, SpatialRepositoryState& state,
                                      crypto::SecretBytes passphrase, const RecoveryEnvelope& envelope);

// The exit path's lock: the repository is closed in order (its log checkpointed into the database
// file) so that an orderly exit leaves the data in the database file. Nothing is answered.
void close_repository_on_exit(SpatialRepositoryState& state);

}  // namespace vl::spatial
