#pragma once
// The spatial repository commands. Each body runs inside its command task after the framework has
// extracted its arguments; it checks the caller first (anything but the main window is LOCKED
// before anything is locked or read), then its own inputs, then takes the repository slot, then
// the store. The answer is the exact JSON text for the page, or the error to write with
// write_repository_error.
#include "vl/spatial/error.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/fw/invoke.hpp"
#include "vl/fw/runtime.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vl::spatial {

using CommandAnswer = std::expected<std::string, SpatialRepositoryError>;

// Resolves the page's promise with the answer, or rejects it with the error object.
void deliver_answer(fw::Resolver& resolver, const CommandAnswer& answer);

CommandAnswer spatial_repository_status(std::string_view caller, SpatialRepositoryState& state);
CommandAnswer spatial_project_unlock(fw::Runtime& runtime, std::string_view caller, SpatialRepositoryState& state);
CommandAnswer spatial_project_lock(std::string_view caller, SpatialRepositoryState& state);

// The exit path's lock: the repository is closed in order (its log checkpointed into the database
// file) so that an orderly exit leaves the data in the database file. Nothing is answered.
void close_repository_on_exit(SpatialRepositoryState& state);

}  // namespace vl::spatial
