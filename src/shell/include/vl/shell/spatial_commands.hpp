#pragma once
// The bodies of the spatial repository commands, as rows of the command table name them, and the
// readers of their record parameters. Each body runs in its command task after the frame has
// extracted its parameters.
#include "vl/shell/command_frame.hpp"

#include <any>
#include <expected>
#include <string>

namespace vl::shell {

Answer spatial_repository_status_command(CommandCall& call);
Answer spatial_project_unlock_command(CommandCall& call);
Answer spatial_project_lock_command(CommandCall& call);
Answer spatial_project_list_command(CommandCall& call);
Answer spatial_project_get_command(CommandCall& call);
Answer spatial_project_create_command(CommandCall& call);
Answer spatial_revision_get_command(CommandCall& call);
Answer spatial_revision_append_command(CommandCall& call);
Answer spatial_artifact_get_command(CommandCall& call);
Answer spatial_artifact_put_command(CommandCall& call);
Answer spatial_recovery_export_command(CommandCall& call);
Answer spatial_recovery_import_command(CommandCall& call);

// Strict record readers (object or array form), for the table's record parameters.
std::expected<std::any, std::string> decode_spatial_project_create_input(const json::Document& member);
std::expected<std::any, std::string> decode_spatial_revision_append_input(const json::Document& member);
std::expected<std::any, std::string> decode_artifact_put_input(const json::Document& member);
std::expected<std::any, std::string> decode_recovery_envelope(const json::Document& member);

}  // namespace vl::shell
