// Storing a legacy source as an artifact of the migrated project, and binding a stored one back to
// its source.
#include "artifacts.hpp"
#include "vl/base/try.hpp"

#include "frame.hpp"

#include "backup.hpp"
#include "vl/migration/catalogue.hpp"
#include "vl/migration/commands.hpp"
#include "vl/migration/contract.hpp"
#include "vl/migration/limits.hpp"

#include "vl/spatial/limits.hpp"

#include "vl/fw/ipc/limits.hpp"

#include <utility>

namespace vl::migration {

namespace {

// One depth rule from the page to the store and back: every value the legacy parser calls VALID
// travels in an artifact put (three levels down in the arguments), and its sealed payload (one
// level around it) reads back wherever the artifact is checked again.
static_assert(LEGACY_JSON_MAX_DEPTH + 3 == fw::MAX_INVOKE_BODY_DEPTH);
// A legacy value at the parser's depth limit sits one level deeper once wrapped as the sealed
// payload's `value`, and three deeper inside the artifact-put arguments; if either limit changes
// without the other, the build stops here.
static_assert(LEGACY_JSON_MAX_DEPTH + 1 == spatial::STORED_JSON_MAX_DEPTH);

// Kind-aware: a number whose kind is not Unsigned, such as a floating 1.0, fails even though it
// equals 1.
bool is_integer_one(const json::Value& value) {
  return json::kind_of(value) == json::Kind::Unsigned && json::get_u64(value) == 1u;
}

// A missing member (a null result of `find`) and a non-string value both answer false, so callers
// can pass `find` results straight in.
bool is_text(const json::Value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// Compares the key count first, then each listed key's presence. With distinct listed keys, the
// object's keys are then exactly the list: {"label", "x"} against {"label"} fails on size before
// any lookup.
bool has_exactly(const json::Value& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!value.contains(key)) return false;
  }
  return true;
}

// Shared by the put, where failure is VALIDATION, and by the stored-row check, which turns any
// failure into INTEGRITY. It ties the artifact to some source of the inventory, not yet to a
// particular present source.
std::expected<void, SpatialRepositoryError> metadata_holds(std::string_view inventory_checksum, std::string_view kind,
                                                           std::string_view engine_version, std::string_view label,
                                                           const json::Value& payload, const json::Value& provenance) {
  const auto invalid = [] { return fail(spatial::VALIDATION); };
  // What the store asks of every migration artifact: a provenance naming a source of the inventory
  // that is stored as an artifact, and the kind and engine version that source's role fixes.
  if (!store::migration_artifact_metadata_holds(kind, engine_version, provenance, inventory_checksum)) {
    return invalid();
  }
  // The sealed payload describes that same source, with the role and label the catalogue gives it.
  if (!has_exactly(payload, {"migrationVersion", "inventoryChecksum", "sourceKey", "sourceChecksum", "parsedStatus",
                             "role", "value"})) {
    return invalid();
  }
  // Read after the store check has passed. The key selects the catalogue role, and the label must
  // be the catalogue label at that role's index.
  const std::string_view key = provenance["sourceKey"].as_string();
  const auto source = store::legacy_source_role(key);
  if (!source || !is_text(payload.find("sourceKey"), key) ||
      !is_text(payload.find("sourceChecksum"), provenance["sourceChecksum"].as_string()) ||
      !is_text(payload.find("role"), source->role) || label != LEGACY_SOURCES[source->index].label) {
    return invalid();
  }
  // The migration version must be the unsigned integer 1, and the payload must name the same
  // inventory checksum the run holds.
  if (!is_integer_one(payload["migrationVersion"]) || !is_text(payload.find("inventoryChecksum"), inventory_checksum)) {
    return invalid();
  }
  // Only the three parser outcomes pass here. Whether the status is the source's own is decided
  // later, by matching against the inventory.
  const json::Value& status = payload["parsedStatus"];
  if (!status.is_string() ||
      (status.as_string() != "CONFLICTING" && status.as_string() != "MALFORMED" && status.as_string() != "VALID")) {
    return invalid();
  }
  return {};
}

// The migration's road for the artifact put: the run's still hidden project, reached through the
// run's access; an artifact only of a present source the run's backup holds, exactly as it holds it.
class RunRoad final : public spatial::ArtifactPutRoad {
public:
  // Keeps a reference, not a copy, so the road must not outlive the access input it was built
  // from.
  explicit RunRoad(const MigrationAccessInput& access) : m_access(access) {}

  // Needs no store: the run's access must be valid, the put must target the run's own owner and
  // project, and the metadata rules must hold.
  Result<void> check_input(const spatial::ArtifactPutInput& input) const override {
    VL_TRY(validate_migration_access(m_access));
    if (input.owner_id != m_access.owner_id || input.project_id != m_access.project_id) {
      return fail(spatial::VALIDATION);
    }
    return validate_migration_artifact_metadata(m_access.inventory_checksum, input);
  }

  // The run, its backup and the source first.
  Result<void> check_store(const spatial::UnlockedRepository& repository,
                           const spatial::ArtifactPutInput& input) const override {
    // The backup is reopened and re-verified on every put, so the source compared below comes from
    // the sealed copy, never from the caller.
    const auto [run, backup] = VL_TRY(detail::read_backed_up_run(repository, m_access.owner_id, m_access.run_id));
    const auto loaded = VL_TRY(load_migration_backup(repository, m_access.owner_id, run, backup));
    const VerifiedInventory& inventory = loaded.inventory;

    // The floor plan never becomes an artifact. A source without a payload cannot match, and the
    // put's `value` must equal the backup's, compared kind-aware.
    if (!input.payload.is_object()) return fail(spatial::VALIDATION);
    const PresentSource* source = find_present_source(inventory, input.payload);
    if (source == nullptr || source->source_key == FLOORPLAN_KEY || !source->payload ||
        json::json_values_differ(*source->payload, input.payload["value"])) {
      return fail(spatial::VALIDATION);
    }
    // An attachment belongs to the floor plan it was drawn on: none without it, none it contradicts.
    if (source->role == store::ROLE_ATTACHMENT &&
        (!inventory.floor_plan || migration_warnings(*source, inventory.floor_plan))) {
      return fail(spatial::VALIDATION);
    }
    return {};
  }

  Result<std::optional<store::ArtifactRow>> stored_artifact(const spatial::UnlockedRepository& repository,
                                                            const spatial::ArtifactPutInput& input) const override {
    // The lookup is bound to the owner, run and inventory checksum, so an artifact id stored by
    // another run is not found through this road.
    return mapped(store::load_migration_artifact(*repository.store, m_access.owner_id, m_access.run_id,
                                                 m_access.inventory_checksum, input.artifact_id));
  }

  // A stored migration artifact was sealed under the hidden project's current key, as a new one is.
  Result<std::optional<store::KeyEnvelopeRow>> opening_envelope(const spatial::UnlockedRepository& repository,
                                                                const store::ArtifactRow&) const override {
    // Both directions use the same envelope, the hidden project's current key; the row and the
    // input are not consulted.
    return project_envelope(repository);
  }
  Result<std::optional<store::KeyEnvelopeRow>> sealing_envelope(const spatial::UnlockedRepository& repository,
                                                                const spatial::ArtifactPutInput&) const override {
    return project_envelope(repository);
  }

  store::StoreResult<store::ArtifactRow> insert(const spatial::UnlockedRepository& repository,
                                                store::ArtifactRow row) const override {
    // The binding records the owner, run and inventory checksum, the same three the lookups above
    // filter on.
    return store::insert_migration_artifact(
        *repository.store, std::move(row),
        store::MigrationArtifactBinding{m_access.owner_id, m_access.run_id, m_access.inventory_checksum});
  }

private:
  Result<std::optional<store::KeyEnvelopeRow>> project_envelope(const spatial::UnlockedRepository& repository) const {
    return mapped(store::load_migration_key_envelope(*repository.store, m_access.owner_id, m_access.run_id,
                                                     m_access.inventory_checksum, m_access.project_id));
  }

  const MigrationAccessInput& m_access;
};

}  // namespace

std::expected<void, SpatialRepositoryError> validate_migration_artifact_metadata(
    std::string_view inventory_checksum, const spatial::ArtifactPutInput& input) {
  return metadata_holds(inventory_checksum, input.kind, input.engine_version, input.label, input.payload,
                        input.engine_provenance);
}

// Linear scan; the first source whose key, checksum, parsed status and role all match as strings
// wins. A missing or non-string field in the payload matches no source.
const PresentSource* find_present_source(const VerifiedInventory& inventory, const json::Value& payload) {
  const json::Value* key = payload.find("sourceKey");
  const json::Value* checksum = payload.find("sourceChecksum");
  const json::Value* status = payload.find("parsedStatus");
  const json::Value* role = payload.find("role");
  for (const PresentSource& source : inventory.present_sources) {
    if (is_text(key, source.source_key) && is_text(checksum, source.source_checksum) &&
        is_text(status, source.parsed_status) && is_text(role, source.role)) {
      return &source;
    }
  }
  return nullptr;
}

std::expected<json::Document, SpatialRepositoryError> read_migration_artifact_content(
    const spatial::UnlockedRepository& repository, const MigrationAccessInput& access, const store::ArtifactRow& row,
    bool project_visible) {
  std::expected<std::string, SpatialRepositoryError> text;
  // Once the project is visible its own key path opens the row; before that, only the run's
  // envelope for the hidden project can.
  if (project_visible) {
    text = spatial::read_artifact_content(repository, row);
  } else {
    const auto envelope = VL_TRY(mapped(store::load_migration_key_envelope(
        *repository.store, access.owner_id, access.run_id, access.inventory_checksum, access.project_id)));
    // A stored artifact with no envelope to open it is damage, not a bad request.
    if (!envelope) return fail(spatial::INTEGRITY);
    text = spatial::decrypt_artifact_content(repository.root_key, row, *envelope);
  }
  // A decryption error passes through unchanged; plaintext that does not parse as stored JSON is
  // INTEGRITY.
  if (!text) return fail(text.error());
  auto content = spatial::parse_stored_json(*text);
  if (!content) return fail(spatial::INTEGRITY);
  return std::move(*content);
}

std::expected<void, SpatialRepositoryError> check_migration_artifact_binding(const MigrationAccessInput& access,
                                                                             const store::ArtifactRow& row,
                                                                             const json::Value& content,
                                                                             const PresentSource& source) {
  // Every failure here is INTEGRITY, because the row was already accepted and stored.
  const auto broken = [] { return fail(spatial::INTEGRITY); };
  auto manifest = spatial::parse_stored_json(row.storage_manifest_json);
  // The manifest must be exactly {"label": text}; that label is then judged as the put's label
  // was.
  if (!manifest || !has_exactly(*manifest, {"label"}) || !(*manifest)["label"].is_string()) return broken();
  auto provenance = spatial::parse_stored_json(row.engine_provenance_json);
  if (!provenance) return broken();
  // The metadata rules' own VALIDATION is discarded and replaced by INTEGRITY.
  if (!metadata_holds(access.inventory_checksum, row.kind, row.engine_version, (*manifest)["label"].as_string(),
                      content, *provenance)) {
    return broken();
  }
  // The row must belong to the run's owner and project, not just carry valid metadata.
  if (!content.is_object() || row.owner_id != access.owner_id || row.project_id != access.project_id) {
    return broken();
  }
  // Beyond naming some inventory source, the content must name this particular source on all four
  // fields.
  if (!is_text(content.find("sourceKey"), source.source_key) ||
      !is_text(content.find("sourceChecksum"), source.source_checksum) ||
      !is_text(content.find("parsedStatus"), source.parsed_status) || !is_text(content.find("role"), source.role)) {
    return broken();
  }
  // The stored value must equal the backup's payload for the source, compared kind-aware.
  if (!source.payload || json::json_values_differ(*source.payload, content["value"])) return broken();
  return {};
}

// Nested scan of sources by items; no sources answers false. Example: sources {A:c1, B:c2} with
// items {A:c1} leaves B unmatched, so it answers true. A matching key with a different checksum
// counts as missing.
bool source_without_item(std::span<const PresentSource> sources, std::span<const store::MigrationItemRow> items) {
  for (const PresentSource& source : sources) {
    bool found = false;
    for (const store::MigrationItemRow& item : items) {
      if (item.source_key == source.source_key && item.source_checksum == source.source_checksum) {
        found = true;
        break;
      }
    }
    if (!found) return true;
  }
  return false;
}

// The road is a temporary that lives until the full call ends, so its reference to `access` stays
// valid for the whole put; the caller window is not used.
CommandAnswer spatial_migration_artifact_put(fw::CallerWindow, spatial::SpatialRepositoryState& state,
                                             const MigrationAccessInput& access, spatial::ArtifactPutInput input) {
  return spatial::put_sealed_artifact(state, input, RunRoad(access));
}

}  // namespace vl::migration
