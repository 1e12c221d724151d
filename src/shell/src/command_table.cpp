/*
 * Binds each page command name to its body through one compile-time table. Each row names the
 * body, its parameter kinds in extraction order, the sync or async mode, and, for main-only rows,
 * the refusal given to other windows. COMMANDS holds the rows for lookup, and static asserts check
 * the size of each name-length group and the name-length bounds before the program can build.
 * command_table and find_command expose the rows to the dispatcher, which runs a found row and
 * leaves unknown names to the framework. host_arch and the google_oauth wrapper are bodies defined
 * here; the others live in their subsystems.
 */
#include "command_table.hpp"

#include "vl/engine/commands.hpp"
#include "vl/engine/state.hpp"
#include "vl/host/commands.hpp"
#include "vl/host/state.hpp"
#include "vl/migration/commands.hpp"
#include "vl/migration/records.hpp"
#include "vl/shell/config/deployment.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/state.hpp"
#include "vl/whatsapp/commands.hpp"
#include "vl/whatsapp/state.hpp"

namespace vl::shell {

// The answer is a JSON string literal, quotes included, chosen by the compiler's target macros
// with x86_64 tested first. A build for any other processor stops at the #error, so the page never
// receives an unknown architecture.
fw::Answer host_arch() {
#if defined(__x86_64__)
  return fw::answer_value(R"("x86_64")");
#elif defined(__aarch64__)
  return fw::answer_value(R"("aarch64")");
#else
#error "unsupported processor architecture"
#endif
}

namespace {

// The sign-in always runs against this deployment's backend; the page's `apiBase` must name it.
fw::Answer google_oauth(fw::Runtime& runtime, host::SignInState& sign_in, const std::string& api_base) {
  // A function-local static: it is built once, on the first sign-in, and reused after that, and
  // the language makes that first initialization thread-safe. The body receives both the page's
  // apiBase and this https address for the compiled-in host.
  static const std::string base_url = "https://" + std::string(deployment::API_HOST);
  return host::google_oauth(runtime, sign_in, api_base, base_url);
}

using fw::AnyJson;
using fw::AppRef;
using fw::ArgumentText;
using fw::DigestedRecord;
using fw::OptionalText;
using fw::OptionalU64;
using fw::Record;
using fw::RuntimeRef;
using fw::SecretText;
using fw::Text;
using fw::UntypedRecord;
using fw::Window;
using Spatial = fw::StateOf<spatial::SpatialRepositoryState>;
using Store = fw::StateOf<host::StoreState>;
using SignIn = fw::StateOf<host::SignInState>;
using WhatsApp = fw::StateOf<whatsapp::WhatsAppBridgeState>;

// The short names keep each row on few lines. Every row without MAIN is SYNC apart from
// google_oauth. Every MAIN row is ASYNC apart from whatsapp_status and the main_first row for
// whatsapp_send_command, which is given no mode here.
constexpr fw::Mode SYNC = fw::Mode::Sync;
constexpr fw::Mode ASYNC = fw::Mode::Async;
// MAIN sets the row's caller rule to MainOnly, which run_command checks against the invoking
// window's label after extraction. Rows without it carry no caller rule of their own.
constexpr fw::CallerRule MAIN = fw::CallerRule::MainOnly;

// The refusals of the main-only rows, each named by the subsystem whose error it is.
constexpr fw::Refusal LOCKED = fw::Refusal::written(&spatial::locked_refusal);
// LOCKED takes its text from spatial::locked_refusal through a function address, while these three
// are fixed texts from their subsystems. Every whatsapp row uses WA_PROTOCOL, and every spatial
// and migration row uses LOCKED. engine_health uses ENGINE_HEALTH and engine_post uses
// ENGINE_REQUEST, so each subsystem's page sees its own error form when a non-main window calls
// it.
constexpr fw::Refusal WA_PROTOCOL = fw::Refusal::text(whatsapp::CALLER_REFUSAL);
constexpr fw::Refusal ENGINE_HEALTH = fw::Refusal::text(engine::HEALTH_REFUSAL);
constexpr fw::Refusal ENGINE_REQUEST = fw::Refusal::text(engine::REQUEST_REFUSAL);

// The table in the order of the command list: name, mode, parameters in extraction order, caller
// rule with its refusal, body. Adding a command is a row here and its body in its subsystem. A row
// whose body takes the canonical digest of its arguments (a revision append checks its snapshot's
// and its commands' hashes) reads them as a DigestedRecord.
// The host services' rows take the application handle only where the body uses it (its
// extraction never fails, so leaving it out changes no answer): their bodies reach the documents
// folder through the framework's path service and the store's lock as managed state; the install
// identifier needs the application's identifier, the repair its exit.
constexpr fw::CommandRow ROWS[] = {
    fw::command<&host_arch>("host_arch", SYNC),
    fw::command<&engine::engine_base>("engine_base", SYNC),
    fw::command<&engine::engine_health, RuntimeRef, Window>("engine_health", ASYNC, MAIN, ENGINE_HEALTH),
    fw::command<&engine::engine_post, RuntimeRef, Window, Text<"endpoint">, AnyJson<"body">, OptionalU64<"timeoutMs">,
                ArgumentText>("engine_post", ASYNC, MAIN, ENGINE_REQUEST),
    fw::command<&host::vl_paths>("vl_paths", SYNC),
    fw::command<&host::vl_store_get, Store, Text<"key">>("vl_store_get", SYNC),
    fw::command<&host::vl_store_set, Store, Text<"key">, SecretText<"value">>("vl_store_set", SYNC),
    fw::command<&host::vl_store_delete, Store, Text<"key">>("vl_store_delete", SYNC),
    fw::command<&host::vl_secret_get_or_create, Store>("vl_secret_get_or_create", SYNC),
    fw::command<&host::vl_install_id, AppRef>("vl_install_id", SYNC),
    fw::command<&host::vl_grant_call_media, Text<"label">>("vl_grant_call_media", SYNC),
    fw::command<&host::open_vl_folder, OptionalText<"sub">>("open_vl_folder", SYNC),
    fw::command<&host::install_health>("install_health", SYNC),
    fw::command<&host::repair_translocation, AppRef>("repair_translocation", SYNC),
    fw::command<&host::save_chart_file, Text<"name">, Text<"json">>("save_chart_file", SYNC),
    fw::command<&host::delete_chart_file, Text<"name">>("delete_chart_file", SYNC),
    fw::command<&host::list_chart_files>("list_chart_files", SYNC),
    fw::command<&host::list_chart_roster_files>("list_chart_roster_files", SYNC),
    fw::command<&host::save_session_file, Text<"name">, Text<"json">>("save_session_file", SYNC),
    fw::command<&host::delete_session_file, Text<"name">>("delete_session_file", SYNC),
    fw::command<&host::list_session_files>("list_session_files", SYNC),
    fw::command<&google_oauth, RuntimeRef, SignIn, Text<"apiBase">>("google_oauth", ASYNC),
    fw::command<&whatsapp::whatsapp_status, Window, AppRef, WhatsApp>("whatsapp_status", SYNC, MAIN, WA_PROTOCOL),
    fw::command<&whatsapp::whatsapp_start, Window, AppRef, WhatsApp>("whatsapp_start", ASYNC, MAIN, WA_PROTOCOL),
    fw::command<&whatsapp::whatsapp_begin_pairing, Window, AppRef, WhatsApp>("whatsapp_begin_pairing", ASYNC, MAIN,
                                                                             WA_PROTOCOL),
    // Main-first: a frame the connector's pipe takes at once needs no worker.
    fw::main_first<&whatsapp::whatsapp_send_command_now, &whatsapp::whatsapp_send_command, Window, WhatsApp,
                   whatsapp::RendererCommandArgument>("whatsapp_send_command", MAIN, WA_PROTOCOL),
    fw::command<&whatsapp::whatsapp_shutdown, Window, WhatsApp, RuntimeRef>("whatsapp_shutdown", ASYNC, MAIN,
                                                                            WA_PROTOCOL),
    fw::command<&whatsapp::whatsapp_disconnect_and_erase, Window, AppRef, WhatsApp>("whatsapp_disconnect_and_erase",
                                                                                    ASYNC, MAIN, WA_PROTOCOL),
    fw::command<&spatial::spatial_repository_status, Window, Spatial>("spatial_repository_status", ASYNC, MAIN, LOCKED),
    fw::command<&spatial::spatial_project_unlock, RuntimeRef, Window, Spatial>("spatial_project_unlock", ASYNC, MAIN,
                                                                               LOCKED),
    fw::command<&spatial::spatial_project_lock, Window, Spatial>("spatial_project_lock", ASYNC, MAIN, LOCKED),
    fw::command<&spatial::spatial_project_list, Window, Spatial, Text<"ownerId">>("spatial_project_list", ASYNC, MAIN,
                                                                                  LOCKED),
    fw::command<&spatial::spatial_project_get, Window, Spatial, Text<"ownerId">, Text<"projectId">>(
        "spatial_project_get", ASYNC, MAIN, LOCKED),
    fw::command<&spatial::spatial_project_create, Window, Spatial, Record<"input", spatial::SpatialProjectCreateInput>>(
        "spatial_project_create", ASYNC, MAIN, LOCKED),
    fw::command<&spatial::spatial_revision_get, Window, Spatial, Text<"ownerId">, Text<"projectId">,
                Text<"revisionId">>("spatial_revision_get", ASYNC, MAIN, LOCKED),
    fw::command<&spatial::spatial_revision_append, Window, Spatial, Text<"ownerId">, Text<"projectId">,
                DigestedRecord<"input", spatial::SpatialRevisionAppendInput>>("spatial_revision_append", ASYNC, MAIN,
                                                                              LOCKED),
    fw::command<&spatial::spatial_artifact_get, Window, Spatial, Text<"ownerId">, Text<"artifactId">>(
        "spatial_artifact_get", ASYNC, MAIN, LOCKED),
    fw::command<&spatial::spatial_artifact_put, Window, Spatial, Record<"input", spatial::ArtifactPutInput>>(
        "spatial_artifact_put", ASYNC, MAIN, LOCKED),
    fw::command<&spatial::spatial_recovery_export, RuntimeRef, Window, Spatial, SecretText<"passphrase">>(
        "spatial_recovery_export", ASYNC, MAIN, LOCKED),
    fw::command<&spatial::spatial_recovery_import, RuntimeRef, Window, Spatial, SecretText<"passphrase">,
                Record<"envelope", spatial::RecoveryEnvelope>>("spatial_recovery_import", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_begin, Window, Spatial, Record<"input", migration::MigrationBeginInput>>(
        "spatial_migration_begin", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_get, Window, Spatial, Text<"ownerId">, Text<"runId">>(
        "spatial_migration_get", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_project_create, Window, Spatial,
                Record<"input", migration::MigrationProjectCreateInput>>("spatial_migration_project_create", ASYNC,
                                                                         MAIN, LOCKED),
    fw::command<&migration::spatial_migration_revision_append, Window, Spatial,
                Record<"access", spatial::MigrationAccessInput>,
                DigestedRecord<"input", spatial::SpatialRevisionAppendInput>>("spatial_migration_revision_append",
                                                                              ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_backup_store, Window, Spatial,
                Record<"input", migration::MigrationBackupStoreInput>>("spatial_migration_backup_store", ASYNC, MAIN,
                                                                       LOCKED),
    fw::command<&migration::spatial_migration_backup_read, Window, Spatial, Text<"ownerId">, Text<"runId">>(
        "spatial_migration_backup_read", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_item_record, Window, Spatial,
                Record<"input", migration::MigrationItemInput>>("spatial_migration_item_record", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_item_get, Window, Spatial, Text<"ownerId">, Text<"runId">,
                Text<"itemId">>("spatial_migration_item_get", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_item_transition, Window, Spatial,
                Record<"input", migration::MigrationItemTransitionInput>>("spatial_migration_item_transition", ASYNC,
                                                                          MAIN, LOCKED),
    fw::command<&migration::spatial_migration_stage_advance, Window, Spatial,
                Record<"input", migration::MigrationStageAdvanceInput>>("spatial_migration_stage_advance", ASYNC, MAIN,
                                                                        LOCKED),
    fw::command<&migration::spatial_migration_rollback, Window, Spatial,
                Record<"input", migration::MigrationRollbackInput>>("spatial_migration_rollback", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_artifact_put, Window, Spatial,
                Record<"access", spatial::MigrationAccessInput>, Record<"input", spatial::ArtifactPutInput>>(
        "spatial_migration_artifact_put", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_recovery_export, RuntimeRef, Window, Spatial, Text<"ownerId">,
                Text<"runId">, SecretText<"passphrase">>("spatial_migration_recovery_export", ASYNC, MAIN, LOCKED),
    fw::command<&migration::spatial_migration_recovery_import, RuntimeRef, Window, Spatial, SecretText<"passphrase">,
                Record<"envelope", migration::MigrationRecoveryEnvelope>, Text<"expectedOwnerId">,
                Text<"expectedRunId">, Text<"expectedBackupId">, Text<"expectedInventoryChecksum">>(
        "spatial_migration_recovery_import", ASYNC, MAIN, LOCKED),
};

// 54 is the number of rows in ROWS. MAX_COMMAND_NAME is the longest name allowed, and
// spatial_migration_recovery_import reaches it exactly at 33 bytes. A new row with a longer name
// would need that bound raised.
constexpr fw::CommandTable<54, MAX_COMMAND_NAME> COMMANDS(ROWS);

// Choosing a command costs one length test and at most six fixed comparisons.
static_assert(COMMANDS.widest_length_group() <= 6);

// Runs at compile time over every row, so a name outside the bounds fails the build instead of
// becoming a command the page can never reach. Both bounds are met exactly: vl_paths has 8 bytes
// and spatial_migration_recovery_import has 33. A new name of 7 bytes, for example, breaks the
// build here.
constexpr bool names_in_range() {
  for (const auto& row : COMMANDS.rows()) {
    // The first out-of-range row makes the whole result false. The static_assert reports only that
    // some name failed, not which one, so a new name's length is best counted when the row is
    // added.
    if (row.name.size() < MIN_COMMAND_NAME || row.name.size() > MAX_COMMAND_NAME) return false;
  }
  return true;
}
// The length-group assert above works the same way: a seventh name sharing one byte length with
// six others fails the build, even if this check passes.
static_assert(names_in_range());

}  // namespace

// Gives code outside this file a read-only view of the rows; ROWS and COMMANDS themselves stay
// private to it.
std::span<const fw::CommandRow> command_table() noexcept { return COMMANDS.rows(); }

// Matches the page's command name exactly, byte for byte. A null result means no row has that
// name, and app_invoke_handler then returns false so the framework answers that the command was
// not found. For example, "Host_Arch" or "host_arch " finds nothing. A name shorter than 8 bytes
// or longer than 33 can match no row, because the assert above keeps every row's name inside those
// bounds.
const fw::CommandRow* find_command(std::string_view name) noexcept { return COMMANDS.find(name); }

}  // namespace vl::shell
