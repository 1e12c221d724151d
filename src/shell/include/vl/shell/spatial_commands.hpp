#pragma once
// The bodies of the spatial repository commands, as rows of the command table name them. Each
// runs in its command task after the frame has extracted its parameters.
#include "vl/shell/command_frame.hpp"

namespace vl::shell {

Answer spatial_repository_status_command(CommandCall& call);
Answer spatial_project_unlock_command(CommandCall& call);
Answer spatial_project_lock_command(CommandCall& call);

}  // namespace vl::shell
