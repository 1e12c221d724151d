#pragma once
// The spatial repository's page commands, with the typed signatures their rows bind. Each body
// runs in its command task once the frame has extracted its parameters and applied the row's
// caller rule: every row is main-only with the LOCKED refusal, so any other window is answered
// before the body runs and nothing is locked or read for it. The caller's window is a parameter
// because the row reads it for that rule; no body looks at it again. A body checks its own inputs,
// then takes the repository slot (frame.hpp), then the store. The answer is the exact JSON text
// for the page, or the error the page receives as {"code","message"}.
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

CommandAnswer spatial_repository_status(fw::CallerWindow, SpatialRepositoryState& state);
CommandAnswer spatial_project_unlock(fw::Runtime& runtime, fw::CallerWindow, SpatialRepositoryState& state);
CommandAnswer spatial_project_lock(fw::CallerWindow, SpatialRepositoryState& state);

CommandAnswer spatial_project_list(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id);
CommandAnswer spatial_project_get(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                  const std::string& project_id);
CommandAnswer spatial_project_create(fw::CallerWindow, SpatialRepositoryState& state,
                                     const SpatialProjectCreateInput& input);

CommandAnswer spatial_revision_get(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                   const std::string& project_id, const std::string& revision_id);
// The append consumes its input.
CommandAnswer spatial_revision_append(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                      const std::string& project_id, SpatialRevisionAppendInput input);

CommandAnswer spatial_artifact_get(fw::CallerWindow, SpatialRepositoryState& state, const std::string& owner_id,
                                   const std::string& artifact_id);
CommandAnswer spatial_artifact_put(fw::CallerWindow, SpatialRepositoryState& state, const ArtifactPutInput& input);

CommandAnswer spatial_recovery_export(fw::Runtime& runtime, fw::CallerWindow, SpatialRepositoryState& state,
                                      crypto::SecretBytes passphrase);
CommandAnswer spatial_recovery_import(fw::Runtime& runtime, fw::CallerWindow, SpatialRepositoryState& state,
                                      crypto::SecretBytes passphrase, const RecoveryEnvelope& envelope);

// The exit path's lock: the repository is closed in order (its log checkpointed into the database
// file) so that an orderly exit leaves the data in the database file. Nothing is answered.
void close_repository_on_exit(SpatialRepositoryState& state);

}  // namespace vl::spatial
