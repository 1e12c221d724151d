#include "vl/shell/command_table.hpp"

#include "vl/engine/endpoint.hpp"
#include "vl/json/writer.hpp"
#include "vl/shell/spatial_commands.hpp"
#include "vl/shell/state.hpp"
#include "vl/spatial/repository/state.hpp"

#include <array>
#include <cstdint>

namespace vl::shell {

Answer command_unavailable(CommandCall&) { return answer_error_text(COMMAND_UNAVAILABLE_TEXT); }

Answer host_arch_command(CommandCall&) {
#if defined(__x86_64__)
  return answer_value(R"("x86_64")");
#elif defined(__aarch64__)
  return answer_value(R"("aarch64")");
#else
#error "unsupported processor architecture"
#endif
}

Answer engine_base_command(CommandCall&) {
  engine::EndpointSnapshot endpoint = engine::engine_endpoint_snapshot();
  std::string out;
  (void)json::ObjectWriter(out)
      .text("base", engine::format_engine_base(endpoint.port))
      .unsigned_integer("port", static_cast<std::uint64_t>(endpoint.port))
      .finish();
  return answer_value(std::move(out));
}

bool spatial_repository_state_registered(fw::App& app) {
  return state_registered<spatial::SpatialRepositoryState>(app);
}

namespace {

constexpr Param WINDOW = window_param();
constexpr Param APP = app_param();
constexpr Param WHATSAPP = state_param(&state_registered<WhatsAppBridgeState>);
constexpr Param SPATIAL = state_param(&spatial_repository_state_registered);

constexpr Param P_ENGINE_HEALTH[] = {WINDOW};
constexpr Param P_ENGINE_POST[] = {WINDOW, text_param("endpoint"), any_param("body"), optional_number_param("timeoutMs")};
constexpr Param P_APP[] = {APP};
constexpr Param P_APP_KEY[] = {APP, text_param("key")};
constexpr Param P_APP_KEY_VALUE[] = {APP, text_param("key"), text_param("value")};
constexpr Param P_APP_LABEL[] = {APP, text_param("label")};
constexpr Param P_APP_SUB[] = {APP, optional_text_param("sub")};
constexpr Param P_APP_NAME_JSON[] = {APP, text_param("name"), text_param("json")};
constexpr Param P_APP_NAME[] = {APP, text_param("name")};
constexpr Param P_APP_API_BASE[] = {APP, text_param("apiBase")};
constexpr Param P_WA_WINDOW_APP[] = {WINDOW, APP, WHATSAPP};
constexpr Param P_WA_SEND[] = {WINDOW, WHATSAPP, any_param("command")};
constexpr Param P_WA_WINDOW[] = {WINDOW, WHATSAPP};
constexpr Param P_SP[] = {WINDOW, SPATIAL};
constexpr Param P_SP_OWNER[] = {WINDOW, SPATIAL, text_param("ownerId")};
constexpr Param P_SP_PROJECT[] = {WINDOW, SPATIAL, text_param("ownerId"), text_param("projectId")};
constexpr Param P_SP_CREATE[] = {WINDOW, SPATIAL, record_param("input", "SpatialProjectCreateInput",
                                                                 decode_spatial_project_create_input)};
constexpr Param P_SP_REVISION[] = {WINDOW, SPATIAL, text_param("ownerId"), text_param("projectId"),
                                   text_param("revisionId")};
constexpr Param P_SP_APPEND[] = {WINDOW, SPATIAL, text_param("ownerId"), text_param("projectId"),
                                 record_param("input", "SpatialRevisionAppendInput",
                                              decode_spatial_revision_append_input)};
constexpr Param P_SP_ARTIFACT[] = {WINDOW, SPATIAL, text_param("ownerId"), text_param("artifactId")};
constexpr Param P_SP_ARTIFACT_PUT[] = {WINDOW, SPATIAL,
                                       record_param("input", "ArtifactPutInput", decode_artifact_put_input)};
constexpr Param P_SP_EXPORT[] = {WINDOW, SPATIAL, text_param("passphrase")};
constexpr Param P_SP_IMPORT[] = {WINDOW, SPATIAL, text_param("passphrase"),
                                 record_param("envelope", "RecoveryEnvelope", decode_recovery_envelope)};
constexpr Param P_MG_BEGIN[] = {WINDOW, SPATIAL, record_param("input", "MigrationBeginInput")};
constexpr Param P_MG_RUN[] = {WINDOW, SPATIAL, text_param("ownerId"), text_param("runId")};
constexpr Param P_MG_PROJECT[] = {WINDOW, SPATIAL, record_param("input", "MigrationProjectCreateInput")};
constexpr Param P_MG_APPEND[] = {WINDOW, SPATIAL, record_param("access", "MigrationAccessInput"),
                                 record_param("input", "SpatialRevisionAppendInput")};
constexpr Param P_MG_BACKUP[] = {WINDOW, SPATIAL, record_param("input", "MigrationBackupStoreInput")};
constexpr Param P_MG_ITEM_RECORD[] = {WINDOW, SPATIAL, record_param("input", "MigrationItemInput")};
constexpr Param P_MG_ITEM_GET[] = {WINDOW, SPATIAL, text_param("ownerId"), text_param("runId"), text_param("itemId")};
constexpr Param P_MG_ITEM_TRANSITION[] = {WINDOW, SPATIAL, record_param("input", "MigrationItemTransitionInput")};
constexpr Param P_MG_STAGE[] = {WINDOW, SPATIAL, record_param("input", "MigrationStageAdvanceInput")};
constexpr Param P_MG_ROLLBACK[] = {WINDOW, SPATIAL, record_param("input", "MigrationRollbackInput")};
constexpr Param P_MG_ARTIFACT[] = {WINDOW, SPATIAL, record_param("access", "MigrationAccessInput"),
                                   record_param("input", "ArtifactPutInput")};
constexpr Param P_MG_EXPORT[] = {WINDOW, SPATIAL, text_param("ownerId"), text_param("runId"), text_param("passphrase")};
constexpr Param P_MG_IMPORT[] = {WINDOW,
                                 SPATIAL,
                                 text_param("passphrase"),
                                 record_param("envelope", "MigrationRecoveryEnvelope"),
                                 text_param("expectedOwnerId"),
                                 text_param("expectedRunId"),
                                 text_param("expectedBackupId"),
                                 text_param("expectedInventoryChecksum")};

constexpr Mode SYNC = Mode::Sync;
constexpr Mode ASYNC = Mode::Async;
constexpr CallerRule ANY = CallerRule::AnyWindow;
constexpr CallerRule MAIN = CallerRule::MainOnly;
constexpr std::span<const Param> NONE{};

// The bodies of the host services, the engine commands, the WhatsApp connector, the spatial
// repository and the migration belong to their subsystems; a row names `command_unavailable`
// until its subsystem's body takes its place.
constexpr CommandEntry COMMANDS[] = {
    {"host_arch", SYNC, NONE, ANY, {}, host_arch_command},
    {"engine_base", SYNC, NONE, ANY, {}, engine_base_command},
    {"engine_health", ASYNC, P_ENGINE_HEALTH, MAIN, ENGINE_HEALTH_REFUSAL_JSON, command_unavailable},
    {"engine_post", ASYNC, P_ENGINE_POST, MAIN, ENGINE_POST_REFUSAL_JSON, command_unavailable},
    {"vl_paths", SYNC, P_APP, ANY, {}, command_unavailable},
    {"vl_store_get", SYNC, P_APP_KEY, ANY, {}, command_unavailable},
    {"vl_store_set", SYNC, P_APP_KEY_VALUE, ANY, {}, command_unavailable},
    {"vl_store_delete", SYNC, P_APP_KEY, ANY, {}, command_unavailable},
    {"vl_secret_get_or_create", SYNC, P_APP, ANY, {}, command_unavailable},
    {"vl_install_id", SYNC, P_APP, ANY, {}, command_unavailable},
    {"vl_grant_call_media", SYNC, P_APP_LABEL, ANY, {}, command_unavailable},
    {"open_vl_folder", SYNC, P_APP_SUB, ANY, {}, command_unavailable},
    {"install_health", SYNC, NONE, ANY, {}, command_unavailable},
    {"repair_translocation", SYNC, P_APP, ANY, {}, command_unavailable},
    {"save_chart_file", SYNC, P_APP_NAME_JSON, ANY, {}, command_unavailable},
    {"delete_chart_file", SYNC, P_APP_NAME, ANY, {}, command_unavailable},
    {"list_chart_files", SYNC, P_APP, ANY, {}, command_unavailable},
    {"list_chart_roster_files", SYNC, P_APP, ANY, {}, command_unavailable},
    {"save_session_file", SYNC, P_APP_NAME_JSON, ANY, {}, command_unavailable},
    {"delete_session_file", SYNC, P_APP_NAME, ANY, {}, command_unavailable},
    {"list_session_files", SYNC, P_APP, ANY, {}, command_unavailable},
    {"google_oauth", ASYNC, P_APP_API_BASE, ANY, {}, command_unavailable},
    {"whatsapp_status", SYNC, P_WA_WINDOW_APP, MAIN, WHATSAPP_PROTOCOL_ERROR_JSON, command_unavailable},
    {"whatsapp_start", ASYNC, P_WA_WINDOW_APP, MAIN, WHATSAPP_PROTOCOL_ERROR_JSON, command_unavailable},
    {"whatsapp_begin_pairing", ASYNC, P_WA_WINDOW_APP, MAIN, WHATSAPP_PROTOCOL_ERROR_JSON, command_unavailable},
    {"whatsapp_send_command", ASYNC, P_WA_SEND, MAIN, WHATSAPP_PROTOCOL_ERROR_JSON, command_unavailable},
    {"whatsapp_shutdown", ASYNC, P_WA_WINDOW, MAIN, WHATSAPP_PROTOCOL_ERROR_JSON, command_unavailable},
    {"whatsapp_disconnect_and_erase", ASYNC, P_WA_WINDOW_APP, MAIN, WHATSAPP_PROTOCOL_ERROR_JSON, command_unavailable},
    {"spatial_repository_status", ASYNC, P_SP, MAIN, LOCKED_ERROR_JSON, spatial_repository_status_command},
    {"spatial_project_unlock", ASYNC, P_SP, MAIN, LOCKED_ERROR_JSON, spatial_project_unlock_command},
    {"spatial_project_lock", ASYNC, P_SP, MAIN, LOCKED_ERROR_JSON, spatial_project_lock_command},
    {"spatial_project_list", ASYNC, P_SP_OWNER, MAIN, LOCKED_ERROR_JSON, spatial_project_list_command},
    {"spatial_project_get", ASYNC, P_SP_PROJECT, MAIN, LOCKED_ERROR_JSON, spatial_project_get_command},
    {"spatial_project_create", ASYNC, P_SP_CREATE, MAIN, LOCKED_ERROR_JSON, spatial_project_create_command},
    {"spatial_revision_get", ASYNC, P_SP_REVISION, MAIN, LOCKED_ERROR_JSON, spatial_revision_get_command},
    {"spatial_revision_append", ASYNC, P_SP_APPEND, MAIN, LOCKED_ERROR_JSON, spatial_revision_append_command},
    {"spatial_artifact_get", ASYNC, P_SP_ARTIFACT, MAIN, LOCKED_ERROR_JSON, spatial_artifact_get_command},
    {"spatial_artifact_put", ASYNC, P_SP_ARTIFACT_PUT, MAIN, LOCKED_ERROR_JSON, spatial_artifact_put_command},
    {"spatial_recovery_export", ASYNC, P_SP_EXPORT, MAIN, LOCKED_ERROR_JSON, spatial_recovery_export_command},
    {"spatial_recovery_import", ASYNC, P_SP_IMPORT, MAIN, LOCKED_ERROR_JSON, spatial_recovery_import_command},
    {"spatial_migration_begin", ASYNC, P_MG_BEGIN, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_get", ASYNC, P_MG_RUN, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_project_create", ASYNC, P_MG_PROJECT, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_revision_append", ASYNC, P_MG_APPEND, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_backup_store", ASYNC, P_MG_BACKUP, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_backup_read", ASYNC, P_MG_RUN, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_item_record", ASYNC, P_MG_ITEM_RECORD, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_item_get", ASYNC, P_MG_ITEM_GET, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_item_transition", ASYNC, P_MG_ITEM_TRANSITION, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_stage_advance", ASYNC, P_MG_STAGE, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_rollback", ASYNC, P_MG_ROLLBACK, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_artifact_put", ASYNC, P_MG_ARTIFACT, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_recovery_export", ASYNC, P_MG_EXPORT, MAIN, LOCKED_ERROR_JSON, command_unavailable},
    {"spatial_migration_recovery_import", ASYNC, P_MG_IMPORT, MAIN, LOCKED_ERROR_JSON, command_unavailable},
};

constexpr std::size_t COMMAND_COUNT = std::size(COMMANDS);
static_assert(COMMAND_COUNT == 54);

// Rows grouped by name length, built at compile time: choosing a command is one length test and
// a few fixed comparisons, with nothing allocated or converted before.
constexpr std::size_t BUCKET_WIDTH = 6;
struct Buckets {
  std::array<std::array<std::uint8_t, BUCKET_WIDTH>, MAX_COMMAND_NAME + 1> rows{};
  std::array<std::uint8_t, MAX_COMMAND_NAME + 1> counts{};
};

constexpr Buckets make_buckets() {
  Buckets b;
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
    std::size_t len = COMMANDS[i].name.size();
    if (len < MIN_COMMAND_NAME || len > MAX_COMMAND_NAME) throw "command name length out of range";
    if (b.counts[len] == BUCKET_WIDTH) throw "too many command names of one length";
    b.rows[len][b.counts[len]++] = static_cast<std::uint8_t>(i);
  }
  return b;
}

constexpr Buckets BUCKETS = make_buckets();

constexpr bool rows_are_consistent() {
  for (const auto& entry : COMMANDS) {
    bool has_window = false;
    for (const auto& p : entry.params) has_window = has_window || p.kind == ParamKind::Window;
    // A main-only rule needs the caller's window, and a refusal to answer with.
    if (entry.rule == CallerRule::MainOnly && (!has_window || entry.refusal.empty())) return false;
    for (const auto& other : COMMANDS) {
      if (&other != &entry && other.name == entry.name) return false;
    }
  }
  return true;
}
static_assert(rows_are_consistent());

}  // namespace

std::span<const CommandEntry> command_table() noexcept { return COMMANDS; }

const CommandEntry* find_command(std::string_view name) noexcept {
  std::size_t len = name.size();
  if (len < MIN_COMMAND_NAME || len > MAX_COMMAND_NAME) return nullptr;
  for (std::size_t i = 0; i < BUCKETS.counts[len]; ++i) {
    const CommandEntry& entry = COMMANDS[BUCKETS.rows[len][i]];
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace vl::shell
