#include "vl/shell/spatial_commands.hpp"

#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/state.hpp"

namespace vl::shell {

namespace {

Answer to_answer(const spatial::CommandAnswer& answer) {
  if (answer) return answer_value(*answer);
  return answer_error(spatial::write_repository_error(answer.error()));
}

spatial::SpatialRepositoryState& repository_state(CommandCall& call) {
  return call.app.state<spatial::SpatialRepositoryState>();
}

}  // namespace

Answer spatial_repository_status_command(CommandCall& call) {
  return to_answer(spatial::spatial_repository_status(call.window_label, repository_state(call)));
}

Answer spatial_project_unlock_command(CommandCall& call) {
  return to_answer(spatial::spatial_project_unlock(call.app.runtime(), call.window_label, repository_state(call)));
}

Answer spatial_project_lock_command(CommandCall& call) {
  return to_answer(spatial::spatial_project_lock(call.window_label, repository_state(call)));
}

}  // namespace vl::shell
