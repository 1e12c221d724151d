// The stage-advance prerequisites: whether the database holds everything a stage promises before a
// run is moved there.
#include <set>

#include "repos/zizav_ivevi/statements.hpp"
#include "sql.hpp"
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"

namespace vl::store {

namespace {

// Wraps a text view as a statement parameter for the queries in this file.
Param text(std::string_view value) { return value; }

// The one source whose data becomes the migration revision rather than an artifact.
constexpr std::string_view FLOORPLAN_KEY = LEGACY_SOURCE_TABLE[0].key;
// Fails compilation if the first legacy source is ever not the canonical geometry role.
// FLOORPLAN_KEY would otherwise name the wrong source.
static_assert(LEGACY_SOURCE_TABLE[0].role == ROLE_CANONICAL_GEOMETRY);

// Only a value the reader classifies as Unsigned with value 1 passes, so a number of any other
// kind is refused even if it compares equal to 1.
bool is_integer_one(const json::Value& value) {
  return json::kind_of(value) == json::Kind::Unsigned && json::get_u64(value) == 1u;
}

bool is_string_equal(const json::Value& value, std::string_view expected) {
  return value.is_string() && value.as_string() == expected;
}

bool is_string_array(const json::Value& value) {
  if (!value.is_array()) return false;
  for (const json::Value& element : value.items()) {
    if (!element.is_string()) return false;
  }
  return true;
}

// Field order must match the read order in map_report_binding, which follows the columns of
// SELECT_REPORT_BINDING.
struct ReportBinding {
  std::string project_id;
  std::string inventory_checksum;
  std::int64_t source_count = 0;
  std::string backup_id;
  std::string active_revision_id;
  std::string report_json;
};

SqlResult<ReportBinding> map_report_binding(const Row& row) {
  RowReader r(row);
  ReportBinding binding{r.text(), r.text(), r.int64(), r.text(), r.text(), r.text()};
  return r.finish(std::move(binding));
}

// A migrated artifact bound to a report source: on the active revision, and written by the
// migration for exactly this source of this inventory.
bool artifact_matches_source(const ArtifactBindingRow& artifact, const ReportBinding& binding,
                             std::string_view source_key, std::string_view source_checksum) {
  // An artifact attached to any revision other than the project's active one never matches.
  if (artifact.revision_id != binding.active_revision_id) return false;
  // Provenance that does not parse makes the match false instead of an error.
  auto provenance = json::read_json(artifact.engine_provenance_json);
  return provenance &&
         migration_artifact_metadata_holds(artifact.kind, artifact.engine_version, *provenance,
                                           binding.inventory_checksum) &&
         is_string_equal((*provenance)["sourceKey"], source_key) &&
         is_string_equal((*provenance)["sourceChecksum"], source_checksum);
}

// The migration report of the project's active revision bound to the run, its backup, its project
// and the inventory; with `with_items`, also every item of the run and every artifact the report
// names. False on the first thing that does not hold, a database failure included.
bool report_binds(Connection& db, std::string_view owner_id, std::string_view run_id,
                  std::span<const ExpectedSource> expected, bool with_items) {
  // A failed query and a missing row both end in false, so the caller cannot tell them apart.
  auto read = db.query_first(migration_sql::SELECT_REPORT_BINDING, {text(owner_id), text(run_id)}, map_report_binding);
  if (!read || !*read) return false;
  const ReportBinding& binding = **read;

  auto report = json::read_json(binding.report_json);
  // Exactly these five top-level keys: any extra or missing key fails the report.
  if (!report || !json_object_has_exactly(
                     *report, {"migrationVersion", "inventoryChecksum", "backupId", "projectId", "sources"})) {
    return false;
  }
  const json::Value& sources = (*report)["sources"];
  if (!sources.is_array() || !is_integer_one((*report)["migrationVersion"]) ||
      !is_string_equal((*report)["inventoryChecksum"], binding.inventory_checksum) ||
      !is_string_equal((*report)["backupId"], binding.backup_id) ||
      !is_string_equal((*report)["projectId"], binding.project_id)) {
    return false;
  }
  const std::size_t count = sources.size();
  // The report must have at least one source, and its count must agree with the stored
  // source_count and with the caller's list. For example, 3 report sources need source_count 3 and
  // three expected sources.
  if (count == 0 || static_cast<std::int64_t>(count) != binding.source_count || count != expected.size()) {
    return false;
  }

  std::vector<OrderedItemRow> items;
  if (with_items) {
    auto rows = db.query_all(migration_sql::SELECT_ORDERED_ITEMS, {text(run_id)}, map_ordered_item_row);
    // Items are matched to sources by position, so the ordered query must return exactly one row
    // per report source.
    if (!rows || rows->size() != count) return false;
    items = std::move(*rows);
  }

  std::size_t floorplan_revisions = 0;
  std::optional<std::size_t> previous_index;
  std::set<std::string, std::less<>> keys_seen;
  std::set<std::string, std::less<>> artifacts_seen;
  for (std::size_t i = 0; i < count; ++i) {
    const json::Value& source = sources.items()[i];
    const ExpectedSource& want = expected[i];
    // Each source entry carries exactly these seven keys.
    if (!json_object_has_exactly(source, {"sourceKey", "sourceChecksum", "parsedStatus", "role", "disposition",
                                          "destination", "warnings"})) {
      return false;
    }
    const json::Value& key = source["sourceKey"];
    const json::Value& checksum = source["sourceChecksum"];
    const json::Value& status = source["parsedStatus"];
    // The checksum must be a lowercase hex digest and the parsed status one of the known values.
    if (!key.is_string() || !checksum.is_string() || !is_lower_hex_digest(checksum.as_string())) return false;
    if (!status.is_string() || !is_known_parsed_status(status.as_string())) return false;
    // A key not in the legacy source table fails. Its table index gives the ordering checked next.
    auto role = legacy_source_role(key.as_string());
    if (!role) return false;
    // Strictly increasing legacy order, so no key occurs twice.
    if (previous_index && role->index <= *previous_index) return false;
    previous_index = role->index;
    // The report must agree with the caller's expected source at the same position on key,
    // checksum, parsed status and role.
    if (want.source_key != key.as_string() || want.source_checksum != checksum.as_string() ||
        want.parsed_status != status.as_string() || want.role != role->role) {
      return false;
    }
    if (!is_string_equal(source["role"], role->role) || !is_string_array(source["warnings"])) return false;

    const json::Value& disposition = source["disposition"];
    const json::Value& destination = source["destination"];
    // Every destination must point back to the run's backup through recoveryReference.
    if (!disposition.is_string() || !destination.is_object() ||
        !is_string_equal(destination["recoveryReference"], binding.backup_id)) {
      return false;
    }
    const std::string_view settled = disposition.as_string();
    // An import names either a revision or an artifact alongside the reference. The two
    // backup-only dispositions name the reference alone, and any other disposition fails.
    if (settled == "IMPORTED") {
      if (!json_object_has_exactly(destination, {"recoveryReference", "revisionId"}) &&
          !json_object_has_exactly(destination, {"recoveryReference", "artifactId"})) {
        return false;
      }
    } else if (settled == "RECOVERY_ONLY" || settled == "SKIPPED_AMBIGUOUS") {
      if (!json_object_has_exactly(destination, {"recoveryReference"})) return false;
    } else {
      return false;
    }
    // Only the floorplan source may name a revision, and it must be the project's active revision.
    // Each such source is counted.
    if (const json::Value* revision = destination.find("revisionId"); revision != nullptr && revision->is_string()) {
      if (key.as_string() != FLOORPLAN_KEY || revision->as_string() != binding.active_revision_id) return false;
      ++floorplan_revisions;
    }

    // Without items, the check stops at the report's own shape and the revision count.
    if (!with_items) continue;
    if (!keys_seen.insert(std::string(key.as_string())).second) return false;
    // items[i] is the row paired with report source i; the pairing relies on SELECT_ORDERED_ITEMS
    // returning rows in the same order.
    const OrderedItemRow& item = items[i];
    auto item_destination = parse_optional_json(item.destination_json);
    auto item_warnings = parse_optional_json(item.warning_json);
    // An item whose destination or warnings is absent or unparsable fails, since
    // parse_optional_json gives nullopt for both.
    if (!item_destination || !item_warnings) return false;
    if (item.source_key != key.as_string() || item.source_checksum != checksum.as_string() || item.status != settled) {
      return false;
    }
    // Destination and warnings are compared as JSON values, so the stored text need not match the
    // report byte for byte.
    if (json::json_values_differ(destination, *item_destination) ||
        json::json_values_differ(source["warnings"], *item_warnings)) {
      return false;
    }
    // Each artifact may be named once. It must exist in the project for this owner and match this
    // source's key and checksum.
    if (const json::Value* artifact = destination.find("artifactId"); artifact != nullptr && artifact->is_string()) {
      if (!artifacts_seen.insert(std::string(artifact->as_string())).second) return false;
      auto bound = select_artifact_binding(db, owner_id, binding.project_id, artifact->as_string());
      if (!bound || !*bound) return false;
      if (!artifact_matches_source(**bound, binding, key.as_string(), checksum.as_string())) return false;
    }
  }
  // Exactly one source must name the active revision; zero or two fail.
  if (floorplan_revisions != 1) return false;

  if (with_items) {
    // The project holds no artifact that the report does not name.
    auto artifacts = count_project_artifacts(db, owner_id, binding.project_id);
    // Only artifacts named in the report were counted, so any extra artifact in the project makes
    // the totals differ.
    if (!artifacts || *artifacts != static_cast<std::int64_t>(artifacts_seen.size())) return false;
  }
  return true;
}

}  // namespace

// Three text columns followed by two nullable ones, in the order of SELECT_ORDERED_ITEMS.
SqlResult<OrderedItemRow> map_ordered_item_row(const Row& row) {
  RowReader r(row);
  OrderedItemRow item{r.text(), r.text(), r.text(), r.optional_text(), r.optional_text()};
  return r.finish(std::move(item));
}

// Scoped by owner and project; an artifact of another project yields no row rather than an error.
SqlResult<std::optional<ArtifactBindingRow>> select_artifact_binding(Connection& db, std::string_view owner_id,
                                                                     std::string_view project_id,
                                                                     std::string_view artifact_id) {
  return db.query_first(migration_sql::SELECT_ARTIFACT_BINDING, {text(owner_id), text(project_id), text(artifact_id)},
                        [](const Row& row) -> SqlResult<ArtifactBindingRow> {
                          RowReader r(row);
                          ArtifactBindingRow binding{r.text(), r.text(), r.text(), r.text()};
                          return r.finish(std::move(binding));
                        });
}

SqlResult<std::int64_t> count_project_artifacts(Connection& db, std::string_view owner_id,
                                                std::string_view project_id) {
  return db.query_one(migration_sql::COUNT_PROJECT_ARTIFACTS, {text(owner_id), text(project_id)}, map_int64);
}

SqlResult<std::int64_t> migration_items_settled(Connection& db, std::string_view owner_id, std::string_view run_id) {
  return db.query_one(migration_sql::ITEMS_SETTLED, {text(owner_id), text(run_id)}, map_int64);
}

// A non-object fails. Otherwise the object must have as many members as names given, and each name
// must be present.
bool json_object_has_exactly(const json::Value& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (!value.contains(name)) return false;
  }
  return true;
}

bool is_known_parsed_status(std::string_view text) noexcept {
  return text == "VALID" || text == "MALFORMED" || text == "CONFLICTING";
}

// Absent text and unparsable text both give nullopt.
std::optional<json::Document> parse_optional_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = json::read_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

StoreResult<void> check_stage_prerequisites(Connection& db, std::string_view owner_id, std::string_view run_id,
                                            std::span<const ExpectedSource> expected_sources, MigrationStage target,
                                            const std::optional<std::string>& /*project_id*/) {
  // Every prerequisite failure below returns this same conflict.
  const auto missing = [] { return std::unexpected(migration_conflict("migration_prerequisite_missing")); };
  SqlText target_statement = migration_sql::REVISIONS_IMPORTED_TARGET;
  bool with_items = true;
  // RevisionsImported checks the report alone against REVISIONS_IMPORTED_TARGET. ArtifactsImported
  // adds the items and requires ITEMS_SETTLED. Verified and LegacyHidden add the items and use
  // SETTLED_AND_BOUND_TARGET.
  switch (target) {
    case MigrationStage::RevisionsImported: with_items = false; break;
    case MigrationStage::ArtifactsImported: target_statement = migration_sql::ITEMS_SETTLED; break;
    case MigrationStage::Verified:
    case MigrationStage::LegacyHidden: target_statement = migration_sql::SETTLED_AND_BOUND_TARGET; break;
    default:
      // No advance ends before REVISIONS_IMPORTED; nothing promises such a stage.
      return missing();
  }

  // Steps 1 to 3: whatever fails, a database failure included, is the one conflict; it does not
  // say which prerequisite is missing. The item pass repeats every report check of the binding
  // pass on a fresh read, so for the later targets it stands for both.
  if (!require_migration_revision(db, owner_id, run_id)) return missing();
  // For the later targets this one call runs the item pass.
  if (!report_binds(db, owner_id, run_id, expected_sources, with_items)) return missing();

  // Step 4: the target's own statement; its failure is the database's and is passed on.
  auto value = VL_TRY(lift(db.query_one(target_statement, {text(owner_id), text(run_id)}, map_int64)));
  // The target statement must yield exactly 1; any other value is a missing prerequisite, not an
  // error.
  if (value != 1) return missing();
  return {};
}

}  // namespace vl::store
