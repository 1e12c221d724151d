// The moves of a run after its project exists: an item's disposition, the run's next stage and its
// rollback. Each move is re-verified here against the sealed backup first, and then made by the
// store's compare-and-set, which re-reads what it changes: whatever happened between the two is
// caught there.
#include "frame.hpp"

#include "adapter.hpp"
#include "artifacts.hpp"
#include "backup.hpp"
#include "vl/base/try.hpp"
#include "vl/migration/commands.hpp"
#include "vl/migration/contract.hpp"
#include "vl/migration/limits.hpp"
#include "vl/migration/payload.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/text.hpp"
#include "vl/spatial/validators.hpp"

#include <utility>

namespace vl::migration {

using detail::answer_run;

namespace {

// Status names as written on the wire; a transition may only start from PENDING, and
// NO_VALID_FLOORPLAN is a warning added to the evidence, never a status.
constexpr std::string_view PENDING = "PENDING";
constexpr std::string_view IMPORTED = "IMPORTED";
constexpr std::string_view RECOVERY_ONLY = "RECOVERY_ONLY";
constexpr std::string_view SKIPPED_AMBIGUOUS = "SKIPPED_AMBIGUOUS";
constexpr std::string_view NO_VALID_FLOORPLAN = "NO_VALID_FLOORPLAN";

// A null pointer stands for an absent key, so this check also requires the key to be present.
bool is_non_blank_string(const json::Value* value) {
  return value != nullptr && value->is_string() && !spatial::is_blank(value->as_string());
}

// Linear scan that needs both key and checksum to match, so a source whose content changed since
// the backup is not found. The pointer points into the inventory and is only usable while that
// inventory lives.
const PresentSource* source_of(const VerifiedInventory& inventory, std::string_view key, std::string_view checksum) {
  for (const PresentSource& source : inventory.present_sources) {
    if (source.source_key == key && source.source_checksum == checksum) return &source;
  }
  return nullptr;
}

// The evidence's form, before anything is read.
std::expected<void, SpatialRepositoryError> check_transition_entry(const MigrationItemTransitionInput& input) {
  // Form checks only: nothing here reads the repository, so malformed input fails before the
  // caller takes the repository. The destination is always required, and warnings are required for
  // every target except IMPORTED. Size is checked before shape, so an oversized value is rejected
  // without being walked.
  const auto invalid = [] { return fail(spatial::VALIDATION); };
  if (!spatial::is_valid_text_field(input.owner_id) || !spatial::is_sha256_hex(input.item_id) ||
      !spatial::is_rfc3339_timestamp(input.updated_at) || input.expected_status != PENDING) {
    return invalid();
  }
  const std::string& next = input.next_status;
  if ((next != IMPORTED && next != RECOVERY_ONLY && next != SKIPPED_AMBIGUOUS) || !input.destination) return invalid();
  if (next != IMPORTED && !input.warnings) return invalid();
  if (!spatial::check_json_size(*input.destination, MIGRATION_ITEM_EVIDENCE_MAX_BYTES)) return invalid();
  const json::Value& destination = *input.destination;
  if (!destination.is_object() || !is_non_blank_string(destination.find("recoveryReference"))) return invalid();
  // An IMPORTED destination has exactly two keys: recoveryReference and exactly one of revisionId
  // or artifactId. For example, {recoveryReference, revisionId, artifactId} fails on size, and
  // {recoveryReference, other} fails because neither id is present; a blank id counts as absent.
  if (next == IMPORTED) {
    const json::Value* revision = destination.find("revisionId");
    const json::Value* artifact = destination.find("artifactId");
    const bool by_revision = is_non_blank_string(revision);
    const bool by_artifact = is_non_blank_string(artifact);
    if (destination.size() != 2 || by_revision == by_artifact) return invalid();
    if (by_revision && !spatial::is_uuid_v7(revision->as_string())) return invalid();
    if (by_artifact && !spatial::is_valid_text_field(artifact->as_string())) return invalid();
  } else if (destination.size() != 1) {
    return invalid();
  }
  // Warnings are optional for IMPORTED, but when given they must be an array of strings, like
  // every other target's warnings.
  if (input.warnings) {
    if (!spatial::check_json_size(*input.warnings, MIGRATION_ITEM_EVIDENCE_MAX_BYTES) || !input.warnings->is_array()) {
      return invalid();
    }
    for (const json::Value& warning : input.warnings->items()) {
      if (!warning.is_string()) return invalid();
    }
  }
  return {};
}

// Without a usable floor plan nothing is imported: an attachment is skipped, any other source kept
// only in the backup, each with the source's warnings and the missing floor plan.
std::expected<void, SpatialRepositoryError> check_evidence_without_floor_plan(const MigrationItemTransitionInput& input,
                                                                              const PresentSource& source,
                                                                              std::string_view backup_id) {
  // The attachment role alone decides between SKIPPED_AMBIGUOUS and RECOVERY_ONLY; the caller
  // cannot choose.
  const auto invalid = [] { return fail(spatial::VALIDATION); };
  const std::string_view expected_status = source.role == store::ROLE_ATTACHMENT ? SKIPPED_AMBIGUOUS : RECOVERY_ONLY;
  auto destination = exact_key_object(*input.destination, {"recoveryReference"});
  if (!destination) return invalid();
  // The expected warnings are the source's own plus NO_VALID_FLOORPLAN, passed through
  // normalize_warnings. json_texts_equal then compares element by element in order, so the input
  // must list them exactly as normalize_warnings returns them.
  std::vector<std::string> warnings = source.warnings;
  warnings.emplace_back(NO_VALID_FLOORPLAN);
  warnings = normalize_warnings(std::move(warnings));
  const json::Value& reference = (*input.destination)["recoveryReference"];
  // The recovery reference must be the sealed backup's id itself, not just any non-blank text.
  if (input.next_status != expected_status || !reference.is_string() || reference.as_string() != backup_id ||
      !input.warnings || !json_texts_equal(*input.warnings, warnings)) {
    return invalid();
  }
  return {};
}

// A stored migration artifact, read through the visible path once the run's project is shown.
Result<std::optional<store::ArtifactRow>> read_artifact_row(const spatial::UnlockedRepository& repository,
                                                            const store::MigrationRun& run,
                                                            std::string_view artifact_id) {
  // In the LegacyHidden stage the artifact is looked up by owner alone. In any later stage the
  // lookup is scoped by run, inventory checksum and project.
  if (run.stage == store::MigrationStage::LegacyHidden) {
    return mapped(store::get_artifact(*repository.store, run.owner_id, artifact_id));
  }
  return mapped(store::load_migration_artifact(*repository.store, run.owner_id, run.id, run.inventory_checksum,
                                               artifact_id, run.project_id));
}

// The run's import revision as the store verifies it, then again by the whole import contract.
Result<store::MigrationRevisionRows> reverify_import(const spatial::UnlockedRepository& repository,
                                                     const store::MigrationRun& run, std::string_view backup_id,
                                                     const VerifiedInventory& inventory) {
  // A run without a project, or whose project differs from the one the store's revision rows name,
  // is a CONFLICT rather than a validation error: the input was well formed, but the state
  // disagrees.
  auto rows = VL_TRY(mapped(store::verify_migration_revision(*repository.store, run.owner_id, run.id)));
  if (!run.project_id || *run.project_id != rows.project_id) return fail(spatial::CONFLICT);
  const MigrationAccessInput access{run.owner_id, run.id, run.inventory_checksum, *run.project_id};
  const auto project = VL_TRY(mapped(
      store::load_migration_project(*repository.store, run.owner_id, run.id, run.inventory_checksum, *run.project_id)));
  if (!project) return fail(spatial::CONFLICT);
  // The rows are returned only after the full contract check, so callers may read the migration
  // report from them.
  VL_TRY(check_stored_import_revision(access, *project, backup_id, inventory, rows));
  return rows;
}

// With a floor plan, the disposition must be the one the migration report gave the source.
std::expected<void, SpatialRepositoryError> check_evidence_from_report(const spatial::UnlockedRepository& repository,
                                                                       const MigrationItemTransitionInput& input,
                                                                       const store::MigrationItemContext& context,
                                                                       const VerifiedInventory& inventory,
                                                                       const PresentSource& source) {
  const store::MigrationRun& run = context.run;
  // The report lives on the verified import revision; a revision without one cannot vouch for any
  // disposition.
  const auto rows = VL_TRY(reverify_import(repository, run, context.backup.id, inventory));
  if (!rows.revision.migration_report_json) return fail(spatial::VALIDATION);
  const auto report = VL_TRY(spatial::parse_stored_json(*rows.revision.migration_report_json));

  // The first report entry matching both key and checksum is used, and any later duplicate is
  // ignored. A report whose sources member is absent or not an array leaves the entry null.
  const json::Value* entry = nullptr;
  if (const json::Value* sources = report.find("sources"); sources != nullptr && sources->is_array()) {
    for (const json::Value& candidate : sources->items()) {
      const json::Value* key = candidate.find("sourceKey");
      const json::Value* checksum = candidate.find("sourceChecksum");
      if (key != nullptr && key->is_string() && key->as_string() == source.source_key && checksum != nullptr &&
          checksum->is_string() && checksum->as_string() == source.source_checksum) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr || !entry->is_object()) return fail(spatial::VALIDATION);
  const json::Value* disposition = entry->find("disposition");
  const json::Value* destination = entry->find("destination");
  const json::Value* warnings = entry->find("warnings");
  // If the report lists no warnings, the input must send none. If it lists some, the input must
  // send a JSON-equal value.
  const bool warnings_match =
      warnings == nullptr ? !input.warnings : input.warnings && !json::json_values_differ(*warnings, *input.warnings);
  if (disposition == nullptr || !disposition->is_string() || disposition->as_string() != input.next_status ||
      destination == nullptr || json::json_values_differ(*destination, *input.destination) || !warnings_match) {
    return fail(spatial::VALIDATION);
  }

  // A destination naming a revision rather than an artifact is settled by the report match alone.
  // An artifactId also needs the stored artifact's content to be bound to this source.
  const json::Value* artifact_id = destination->is_object() ? destination->find("artifactId") : nullptr;
  if (artifact_id == nullptr || !artifact_id->is_string()) return {};
  const auto row = VL_TRY(read_artifact_row(repository, run, artifact_id->as_string()));
  if (!row) return fail(spatial::VALIDATION);
  // Dereferencing run.project_id here relies on reverify_import having already returned CONFLICT
  // when it was absent.
  const MigrationAccessInput access{run.owner_id, run.id, run.inventory_checksum, *run.project_id};
  const auto content = VL_TRY(
      read_migration_artifact_content(repository, access, *row, run.stage == store::MigrationStage::LegacyHidden));
  return check_migration_artifact_binding(access, *row, content, source);
}

Result<store::MigrationItemRow> transition(const spatial::UnlockedRepository& repository,
                                           const MigrationItemTransitionInput& input,
                                           store::MigrationItemTransition move) {
  // An unknown item id is a VALIDATION failure. The backup is re-sealed and re-read here so that
  // the source is judged against the backup, not against the item row alone.
  const auto context =
      VL_TRY(mapped(store::read_migration_item_context(*repository.store, input.owner_id, input.item_id)));
  if (!context) return fail(spatial::VALIDATION);
  const auto loaded = VL_TRY(load_migration_backup(repository, input.owner_id, context->run, context->backup));
  const VerifiedInventory& inventory = loaded.inventory;
  const PresentSource* source = source_of(inventory, context->item.source_key, context->item.source_checksum);
  if (source == nullptr) return fail(spatial::VALIDATION);
  // The backed-up inventory's floor plan decides which evidence rule applies: the report's
  // disposition when a floor plan exists, the fixed recovery disposition otherwise.
  VL_TRY(inventory.floor_plan ? check_evidence_from_report(repository, input, *context, inventory, *source)
                              : check_evidence_without_floor_plan(input, *source, context->backup.id));
  // Only after all re-verification does the store's compare-and-set run, with the move the command
  // built from the same input.
  return mapped(store::transition_migration_item(*repository.store, move));
}

// Everything the target stage claims, re-verified against the backup before the store is asked.
Result<store::MigrationRun> advance(const spatial::UnlockedRepository& repository,
                                    const MigrationStageAdvanceInput& input) {
  const auto [run, backup] = VL_TRY(detail::read_backed_up_run(repository, input.owner_id, input.run_id));
  // The caller must name the run's current inventory checksum, and only an ACTIVE run advances;
  // anything else is a CONFLICT.
  if (run.inventory_checksum != input.inventory_checksum || run.resolution != "ACTIVE") {
    return fail(spatial::CONFLICT);
  }
  const auto loaded = VL_TRY(load_migration_backup(repository, input.owner_id, run, backup));
  const VerifiedInventory& inventory = loaded.inventory;

  // Checks accumulate by the stage enum's order: every target at or past a stage repeats that
  // stage's checks.
  if (input.next >= store::MigrationStage::RevisionsImported) {
    VL_TRY(reverify_import(repository, run, backup.id, inventory));
  }
  if (input.next >= store::MigrationStage::ArtifactsImported) {
    const auto items = VL_TRY(mapped(store::list_migration_items(*repository.store, input.owner_id, input.run_id)));
    // Exactly one item per present source: the counts must match and no source may lack an item.
    if (items.size() != inventory.present_sources.size() || source_without_item(inventory.present_sources, items) ||
        !run.project_id) {
      return fail(spatial::CONFLICT);
    }
    // Inside the loop this is used both to fall back to the owner-wide artifact lookup and to
    // choose how content is read.
    const bool visible = run.stage == store::MigrationStage::LegacyHidden;
    const MigrationAccessInput access{run.owner_id, run.id, run.inventory_checksum, *run.project_id};
    for (const store::MigrationItemRow& item : items) {
      // Only IMPORTED items whose destination names an artifactId are checked here; revision
      // destinations were covered by reverify_import. A missing destination is a state CONFLICT,
      // but unparsable stored JSON is INTEGRITY.
      if (item.status != IMPORTED) continue;
      if (!item.destination_json) return fail(spatial::CONFLICT);
      auto destination = spatial::parse_stored_json(*item.destination_json);
      if (!destination) return fail(spatial::INTEGRITY);
      const json::Value* artifact_id = destination->is_object() ? destination->find("artifactId") : nullptr;
      if (artifact_id == nullptr || !artifact_id->is_string()) continue;
      auto row = VL_TRY(mapped(store::load_migration_artifact(
          *repository.store, run.owner_id, run.id, run.inventory_checksum, artifact_id->as_string(), run.project_id)));
      if (!row && visible) {
        row = VL_TRY(mapped(store::get_artifact(*repository.store, run.owner_id, artifact_id->as_string())));
      }
      if (!row) return fail(spatial::CONFLICT);
      const auto content = VL_TRY(read_migration_artifact_content(repository, access, *row, visible));
      const PresentSource* source = source_of(inventory, item.source_key, item.source_checksum);
      if (source == nullptr) return fail(spatial::CONFLICT);
      VL_TRY(check_migration_artifact_binding(access, *row, content, *source));
    }
  }

  // Each present source's key, checksum, parsed status and role are handed to the store, in
  // inventory order, with the step.
  std::vector<store::ExpectedSource> sources;
  sources.reserve(inventory.present_sources.size());
  for (const PresentSource& source : inventory.present_sources) {
    sources.push_back({source.source_key, source.source_checksum, source.parsed_status, source.role});
  }
  return mapped(store::advance_migration_stage(
      *repository.store,
      store::MigrationStageStep{input.owner_id, input.run_id, input.inventory_checksum, input.expected, input.next,
                                input.project_id, input.updated_at},
      sources));
}

}  // namespace

CommandAnswer spatial_migration_item_transition(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                                const MigrationItemTransitionInput& input) {
  // The JSON is encoded before the repository is taken; the dereference holds because the form
  // check required a destination.
  VL_TRY(check_transition_entry(input));
  auto destination_json = VL_TRY(spatial::encode_json_value(*input.destination));
  std::optional<std::string> warning_json;
  if (input.warnings) warning_json = VL_TRY(spatial::encode_json_value(*input.warnings));
  store::MigrationItemTransition move{
      input.owner_id,          input.item_id,   input.expected_status, input.next_status, std::move(destination_json),
      std::move(warning_json), input.updated_at};
  auto row = VL_TRY(with_repository(state, [&](const spatial::UnlockedRepository& repository) {
    return transition(repository, input, std::move(move));
  }));
  // A row the store accepted but that cannot be mapped back, or written out, is reported as
  // INTEGRITY, not as the caller's fault.
  auto item = stored_item_to_migration_item(std::move(row));
  if (!item) return fail(spatial::INTEGRITY);
  std::string out;
  if (!write_migration_item(*item, out)) return fail(spatial::INTEGRITY);
  return out;
}

CommandAnswer spatial_migration_stage_advance(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                              const MigrationStageAdvanceInput& input) {
  VL_TRY(validate_migration_ids(input.owner_id, input.run_id, input.inventory_checksum));
  if (!spatial::is_rfc3339_timestamp(input.updated_at)) return fail(spatial::VALIDATION);
  // Only when a project id is supplied are the owner and project also held to the stricter owner
  // and project validators.
  if (input.project_id &&
      (!spatial::is_valid_owner_id(input.owner_id) || !spatial::is_valid_project_id(*input.project_id))) {
    return fail(spatial::VALIDATION);
  }
  const auto run = VL_TRY(with_repository(
      state, [&](const spatial::UnlockedRepository& repository) { return advance(repository, input); }));
  return answer_run(run);
}

// Unlike the other moves, rollback re-verifies nothing against the backup here; after the input
// checks, the store's rollback request does everything.
CommandAnswer spatial_migration_rollback(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                         const MigrationRollbackInput& input) {
  if (!spatial::is_valid_text_field(input.owner_id) || !spatial::is_valid_text_field(input.run_id) ||
      !spatial::is_valid_text_field(input.recovery_reference) || !spatial::is_rfc3339_timestamp(input.updated_at)) {
    return fail(spatial::VALIDATION);
  }
  VL_TRY(validate_migration_ids(input.owner_id, input.run_id, input.restored_inventory_checksum));
  const auto run = VL_TRY(with_repository(state, [&](const spatial::UnlockedRepository& repository) {
    return mapped(store::rollback_migration_run(
        *repository.store, store::MigrationRollbackRequest{input.owner_id, input.run_id, input.recovery_reference,
                                                           input.restored_inventory_checksum, input.updated_at}));
  }));
  return answer_run(run);
}

}  // namespace vl::migration
