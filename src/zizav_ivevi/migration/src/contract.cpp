/*
 * Checks a migration's import revision against the project row and the verified legacy inventory
 * before it is stored or trusted. check_stored_import_revision first rebuilds an append input from
 * stored revision and command rows. It then runs the generic revision validation, the snapshot
 * metadata check, the legacy import check and the report check, in that order. Each check answers
 * at its first mismatch. expected_entry and migration_warnings derive the disposition and warnings
 * that each report entry must carry. ayadi_fits compares declared Ayadi dimensions with the drawn
 * outline.
 */
#include "vl/migration/contract.hpp"

#include "parsers.hpp"

#include "adapter.hpp"
#include "vl/migration/catalogue.hpp"
#include "vl/migration/records.hpp"

#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/revisions.hpp"
#include "vl/spatial/revision.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/base/try.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vl::migration {

using detail::fail;
using detail::require;

namespace {

// True only when the value equals MIGRATION_VERSION; used for the migrationVersion member of both
// the engine provenance and the report.
bool is_integer_one(const json::Value& value) { return value == MIGRATION_VERSION; }

// An empty text passes, so length must be checked by the caller, as is_initialize_key does.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The size test alone rejects any key that is not exactly the prefix plus INITIALIZE_KEY_HEX_BYTES
// characters, before the prefix and hex tests run.
bool is_initialize_key(std::string_view key) {
  return key.size() == INITIALIZE_KEY_PREFIX.size() + INITIALIZE_KEY_HEX_BYTES &&
         key.starts_with(INITIALIZE_KEY_PREFIX) && is_lower_hex(key.substr(INITIALIZE_KEY_PREFIX.size()));
}

// Both kind and id must match; check_legacy_import_revision then holds the command's actor to this
// same author.
bool is_migration_actor(const spatial::SpatialActor& actor) {
  return actor.kind == MIGRATION_AUTHOR_KIND && actor.id == MIGRATION_ID;
}

// The inventory's floor-plan source: the first present "vl-vastu-floorplan" that parsed.
const PresentSource* valid_floor_plan_source(const VerifiedInventory& inventory) {
  // The first VALID match wins; a floor plan with any other parsed status yields null, which makes
  // check_legacy_import_revision fail.
  for (const PresentSource& source : inventory.present_sources) {
    if (source.source_key == FLOORPLAN_KEY && source.parsed_status == VALID) return &source;
  }
  return nullptr;
}

// The finite number of a member, or nothing.
std::optional<double> finite(const json::Value& object, std::string_view key) {
  // A missing member or a non-finite value gives nullopt, which ayadi_fits treats as not fitting.
  const json::Value& value = object[key];
  if (!detail::is_finite_number(value)) return std::nullopt;
  return value.number();
}

// Whether Ayadi dimensions in feet fit the plan's outline in one of its two orientations.
bool ayadi_fits(const json::Value& dimensions, const json::Value& plan) {
  // Every malformed input answers false rather than an error, so migration_warnings reports a
  // conflict instead of failing the check.
  if (!dimensions.is_object()) return false;
  const auto length = finite(dimensions, "lengthFt");
  const auto width = finite(dimensions, "widthFt");
  if (!length || !width) return false;
  if (!plan.is_object()) return false;
  const auto scale = finite(plan, "scale");
  const json::Value& outline = plan["outline"];
  if (!scale || !outline.is_array()) return false;
  // All points are validated before any is read, so the number() calls below only see finite
  // numbers.
  for (const json::Value& point : outline.items()) {
    if (!point.is_object() || !finite(point, "x") || !finite(point, "y")) return false;
  }
  // An outline without points has no spans to fit.
  if (outline.empty()) return false;
  // Takes the bounding box of the outline; for points (0,0), (4,0) and (4,3), the spans are 4 and
  // 3 plan units.
  double min_x = outline[0]["x"].number();
  double max_x = min_x;
  double min_y = outline[0]["y"].number();
  double max_y = min_y;
  for (const json::Value& point : outline.items()) {
    min_x = std::min(min_x, point["x"].number());
    max_x = std::max(max_x, point["x"].number());
    min_y = std::min(min_y, point["y"].number());
    max_y = std::max(max_y, point["y"].number());
  }
  // Each span is multiplied by the plan's scale and FEET_PER_METRE so that it can be compared with
  // the feet dimensions.
  const double x_ft = (max_x - min_x) * *scale * FEET_PER_METRE;
  const double y_ft = (max_y - min_y) * *scale * FEET_PER_METRE;
  // For a short span, the relative tolerance falls below AYADI_MIN_TOLERANCE_FT, and that floor
  // applies instead.
  const double tol_x = std::max(AYADI_RELATIVE_TOLERANCE * x_ft, AYADI_MIN_TOLERANCE_FT);
  const double tol_y = std::max(AYADI_RELATIVE_TOLERANCE * y_ft, AYADI_MIN_TOLERANCE_FT);
  // Each span keeps its own tolerance whichever dimension it is held against.
  const bool as_drawn = std::abs(*length - x_ft) <= tol_x && std::abs(*width - y_ft) <= tol_y;
  // The rotated case swaps which span each dimension meets: a 30 by 20 ft outline fails as drawn
  // against length 20 and width 30, but fits rotated.
  const bool rotated = std::abs(*length - y_ft) <= tol_y && std::abs(*width - x_ft) <= tol_x;
  return as_drawn || rotated;
}

// What the report must say of one present source.
struct Expected {
  std::string_view disposition;
  std::vector<std::string> warnings;
};

// The branches take precedence in order: the floor plan itself is always imported with its
// conversion warnings, a malformed source is recovery-only, and only then is an attachment judged
// ambiguous. The source's own warnings come first in every case.
std::expected<Expected, SpatialRepositoryError> expected_entry(const PresentSource& source,
                                                               const VerifiedInventory& inventory) {
  std::vector<std::string> warnings = source.warnings;
  std::string_view disposition = DISPOSITION_IMPORTED;
  if (source.source_key == FLOORPLAN_KEY) {
    // Dereferenced without a test: the only caller has already failed when inventory.floor_plan is
    // empty.
    const auto conversion = VL_TRY(legacy_conversion_warnings(*inventory.floor_plan));
    warnings.insert(warnings.end(), conversion.begin(), conversion.end());
  } else if (source.parsed_status == MALFORMED) {
    warnings.emplace_back(RAW_BYTES_RETAINED_IN_ENCRYPTED_BACKUP);
    disposition = DISPOSITION_RECOVERY_ONLY;
  } else if (auto code = migration_warnings(source, inventory.floor_plan)) {
    warnings.emplace_back(*code);
    disposition = DISPOSITION_SKIPPED_AMBIGUOUS;
  }
  return Expected{disposition, normalize_warnings(std::move(warnings))};
}

}  // namespace

// The ids are checked first; an error there is passed through before the owner and project shapes
// are judged.
Check validate_migration_access(const MigrationAccessInput& access) {
  VL_TRY(validate_migration_ids(access.owner_id, access.run_id, access.inventory_checksum));
  return require(spatial::is_valid_owner_id(access.owner_id) && spatial::is_valid_project_id(access.project_id));
}

Check check_migration_snapshot_metadata(const MigrationAccessInput& access, const SpatialRevisionAppendInput& input,
                                        const store::ProjectRow& project) {
  const json::Value& snapshot = input.revision.snapshot;
  // A non-object snapshot, or one without an object metadata member, fails.
  const json::Value* metadata = snapshot.is_object() ? snapshot.find("metadata") : nullptr;
  if (metadata == nullptr || !metadata->is_object()) return fail();
  // The revision, the access and the project row must all name the same project, and the row must
  // belong to the access's owner.
  if (input.revision.project_id != access.project_id || project.id != access.project_id ||
      project.owner_id != access.owner_id) {
    return fail();
  }
  const json::Value& m = *metadata;
  if (!(m["projectId"] == project.id) || !(m["ownerId"] == project.owner_id)) return fail();
  // Without an organization the key is absent altogether: a null is a value, and not the project's.
  if (project.organization_id) {
    if (!(m["organizationId"] == *project.organization_id)) return fail();
  } else if (m.contains("organizationId")) {
    return fail();
  }
  // createdAt is held to the project's creation time, but updatedAt is held to this revision's
  // created_at.
  return require(m["title"] == project.title && m["locale"] == project.locale &&
                 m["displayUnitPreference"] == project.display_unit &&
                 m["propertyProgram"] == project.property_program && m["createdAt"] == project.created_at &&
                 m["updatedAt"] == input.revision.created_at);
}

Check check_legacy_import_revision(const SpatialRevisionAppendInput& input, std::string_view backup_id,
                                   const VerifiedInventory& inventory) {
  const PresentSource* floor_plan = valid_floor_plan_source(inventory);
  // Without a valid floor plan that has a payload, there is nothing for the import to be derived
  // from.
  if (floor_plan == nullptr || !floor_plan->payload) return fail();
  const json::Value& plan = *floor_plan->payload;

  const spatial::SpatialRevisionEnvelope& revision = input.revision;
  // The import must be a first revision with no parent id or hash, written by the migration actor
  // with the import state and reason.
  if (revision.revision_number != 1 || revision.parent_revision_id || revision.parent_content_hash ||
      revision.verification_state != IMPORT_VERIFICATION_STATE || !is_migration_actor(revision.author) ||
      revision.reason != IMPORT_REASON) {
    return fail();
  }
  // The plan's capture time becomes the revision's creation time.
  if (!plan.is_object() || !(plan["capturedAt"] == revision.created_at)) return fail();
  // Exactly one command is allowed, and it is the initialize command checked below.
  if (input.commands.size() != 1) return fail();

  const json::Value& provenance = input.engine_provenance;
  // Exactly these three members are allowed; an extra or missing member fails.
  if (!exact_key_object(provenance, {"migrationVersion", "adapter", "inventoryChecksum"})) return fail();
  if (!is_integer_one(provenance["migrationVersion"]) || !(provenance["adapter"] == ADAPTER_NAME) ||
      !(provenance["inventoryChecksum"] == inventory.inventory_checksum)) {
    return fail();
  }

  const spatial::SpatialCommand& command = input.commands.front();
  if (!exact_key_object(command.payload, {"snapshot"})) return fail();
  // The command must be an initialize command with no base revision hash, sent from the migration
  // device by the revision's own author.
  if (!is_initialize_key(command.idempotency_key) || command.type != INITIALIZE_COMMAND_TYPE ||
      command.device_id != MIGRATION_ID || command.base_revision_hash || command.actor.kind != revision.author.kind ||
      command.actor.id != revision.author.id) {
    return fail();
  }
  // The command must carry the revision's snapshot unchanged, and that snapshot is then judged
  // against the legacy plan.
  if (json::json_values_differ(command.payload["snapshot"], revision.snapshot)) return fail();
  return check_legacy_spatial_document(revision.snapshot, plan, backup_id, floor_plan->source_checksum);
}

Check check_migration_report_sources(const std::optional<json::Document>& report, const MigrationAccessInput& access,
                                     std::string_view backup_id, std::string_view revision_id,
                                     const VerifiedInventory& inventory) {
  if (!report ||
      !exact_key_object(*report, {"migrationVersion", "inventoryChecksum", "backupId", "projectId", "sources"})) {
    return fail();
  }
  const json::Value& r = *report;
  const json::Value& sources = r["sources"];
  const auto& present = inventory.present_sources;
  // There must be one report entry for each present source, matched by position.
  if (!sources.is_array() || sources.size() != present.size()) return fail();
  if (!is_integer_one(r["migrationVersion"]) || !(r["inventoryChecksum"] == access.inventory_checksum) ||
      !(r["backupId"] == backup_id) || !(r["projectId"] == access.project_id)) {
    return fail();
  }
  // A report without a valid floor plan, or with no sources, is refused outright.
  if (!inventory.floor_plan || sources.empty()) return fail();

  // Counts entries that point at the revision; exactly one must, which in practice is the floor
  // plan entry.
  std::size_t revision_destinations = 0;
  for (std::size_t i = 0; i < present.size(); ++i) {
    const json::Value& entry = sources[i];
    const PresentSource& source = present[i];
    if (!exact_key_object(
            entry, {"sourceKey", "sourceChecksum", "parsedStatus", "role", "disposition", "destination", "warnings"})) {
      return fail();
    }
    if (!(entry["sourceKey"] == source.source_key) || !(entry["sourceChecksum"] == source.source_checksum) ||
        !(entry["parsedStatus"] == source.parsed_status) || !(entry["role"] == source.role) ||
        !entry["disposition"].is_string()) {
      return fail();
    }
    // An error from deriving the expectation is passed up rather than turned into a plain failure.
    const Expected expected = VL_TRY(expected_entry(source, inventory));
    if (!(entry["disposition"] == expected.disposition) || !json_texts_equal(entry["warnings"], expected.warnings)) {
      return fail();
    }

    const json::Value& destination = entry["destination"];
    if (expected.disposition == DISPOSITION_IMPORTED) {
      if (!is_imported_destination(destination)) return fail();
      if (const json::Value* revision = destination.find("revisionId")) {
        // A destination no transition could ever settle would leave the run stuck: only texts.
        if (!revision->is_string()) return fail();
        // Only the floor plan entry may name a revision, and it must be this revision's UUIDv7 id.
        if (!spatial::is_uuid_v7(revision->as_string()) || source.source_key != FLOORPLAN_KEY ||
            revision->as_string() != revision_id) {
          return fail();
        }
        ++revision_destinations;
      }
      // An artifact id is optional, but when present it must be a valid text field.
      if (const json::Value* artifact = destination.find("artifactId")) {
        if (!artifact->is_string()) return fail();
        VL_TRY(spatial::validate_text_field(artifact->as_string()));
      }
    } else if (!exact_key_object(destination, {"recoveryReference"})) {
      return fail();
    }
    // Every destination, imported ones included, must point at this run's backup.
    if (!(destination["recoveryReference"] == backup_id)) return fail();
  }
  return require(revision_destinations == 1);
}

// Non-attachments, and attachments without a parsed payload, get no warning. Placement and
// checklist keys always get their fixed warning, whatever the plan holds.
std::optional<std::string_view> migration_warnings(const PresentSource& source,
                                                   const std::optional<json::Document>& floor_plan) {
  if (source.role != store::ROLE_ATTACHMENT || !source.payload) return std::nullopt;
  const std::string_view key = source.source_key;
  if (key == DOSHA_PLACEMENTS_KEY) return PLACEMENTS_NOT_VALID_FOR_FLOORPLAN_PROPERTY;
  if (key == REMEDY_CHECKLIST_KEY) return CHECKLIST_REQUIRES_ANALYSIS_BINDING;
  // Without a floor plan, the plan is null, so a property must then also be absent or non-text to
  // agree, and Ayadi dimensions never fit.
  const json::Value& plan = floor_plan ? floor_plan->value() : json::Value::null_value();
  if (key == PROPERTY_KEY) {
    const json::Value& payload = *source.payload;
    std::optional<std::string_view> declared;
    if (payload.is_string()) declared = payload.as_string();
    std::optional<std::string_view> drawn;
    if (plan.is_object() && plan["propertyType"].is_string()) drawn = plan["propertyType"].as_string();
    // Two empty optionals compare equal: with no text declared and no text drawn, there is no
    // conflict.
    if (declared == drawn) return std::nullopt;
    return PROPERTY_CONFLICTS_WITH_FLOORPLAN;
  }
  if (key == AYADI_DIMS_KEY) {
    if (ayadi_fits(*source.payload, plan)) return std::nullopt;
    return AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN;
  }
  // Any other attachment key is reported as not bound to the revision.
  return ATTACHMENT_NOT_BOUND_TO_CANONICAL_REVISION;
}

// Rebuilds commands in row order; an unparsable actor is an integrity fault, while payload parse
// errors are passed through as returned.
std::expected<std::vector<spatial::SpatialCommand>, SpatialRepositoryError> stored_commands_to_spatial(
    std::span<const store::MigrationCommandRow> rows, std::string_view project_id) {
  std::vector<spatial::SpatialCommand> commands;
  commands.reserve(rows.size());
  for (const store::MigrationCommandRow& row : rows) {
    const store::CommandAppendRecord& stored = row.command;
    auto actor = spatial::parse_spatial_actor(stored.actor_json);
    if (!actor) return std::unexpected(spatial::INTEGRITY);
    auto payload = VL_TRY(spatial::parse_stored_json_for_digest(stored.normalized_payload_json));
    spatial::SpatialCommand& command = commands.emplace_back();
    command.command_id = stored.id;
    command.idempotency_key = stored.idempotency_key;
    // The project id comes from the caller, not from the stored row.
    command.project_id = std::string(project_id);
    command.device_id = stored.device_id;
    command.base_revision_hash = stored.base_revision_hash;
    command.actor = std::move(*actor);
    command.type = stored.type;
    command.schema_version = stored.schema_version;
    command.payload = std::move(payload);
    command.payload_hash = stored.payload_hash;
  }
  return commands;
}

std::expected<SpatialRevisionAppendInput, SpatialRepositoryError> stored_revision_with_commands(
    std::string_view project_id, const store::RevisionRow& revision, std::span<const store::MigrationCommandRow> rows) {
  auto provenance = VL_TRY(spatial::parse_stored_json(revision.engine_provenance_json));
  std::optional<json::Document> report;
  // The report is optional; when it is absent, check_migration_report_sources fails later.
  if (revision.migration_report_json) report = VL_TRY(spatial::parse_stored_json(*revision.migration_report_json));
  auto commands = VL_TRY(stored_commands_to_spatial(rows, project_id));

  SpatialRevisionAppendInput input;
  input.revision = VL_TRY(spatial::stored_revision_to_envelope(revision, spatial::SnapshotRead::ForDigest));
  input.commands = std::move(commands);
  input.engine_provenance = std::move(provenance);
  input.migration_report = std::move(report);
  return input;
}

// Runs the same three checks that the append path in imports.cpp runs, against the revision as
// stored.
Check check_stored_import_revision(const MigrationAccessInput& access, const store::ProjectRow& project,
                                   std::string_view backup_id, const VerifiedInventory& inventory,
                                   const store::MigrationRevisionRows& stored) {
  const auto input = VL_TRY(stored_revision_with_commands(access.project_id, stored.revision, stored.commands));
  VL_TRY(spatial::validate_revision_append(access.owner_id, access.project_id, input));
  VL_TRY(check_migration_snapshot_metadata(access, input, project));
  VL_TRY(check_legacy_import_revision(input, backup_id, inventory));
  return check_migration_report_sources(input.migration_report, access, backup_id, input.revision.revision_id,
                                        inventory);
}

}  // namespace vl::migration
