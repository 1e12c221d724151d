// Row readers of the spatial tables, the strict command id list decoder and JSON text equality.
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/value.hpp"
#include "vl/store/limits.hpp"

namespace vl::store {

// Each RowReader read takes the next column, and the elements of a braced initializer are
// evaluated left to right, so these fields must stay in the order of VL_PROJECT_COLUMNS; moving
// one shifts every later column into the wrong field.
SqlResult<ProjectRow> map_project_row(const Row& row) {
  RowReader r(row);
  ProjectRow project{
      .id = r.text(),
      .owner_id = r.text(),
      .organization_id = r.optional_text(),
      .title = r.text(),
      .property_program = r.text(),
      .locale = r.text(),
      .display_unit = r.text(),
      .active_revision_id = r.optional_text(),
      .active_revision_hash = r.optional_text(),
      .active_revision_number = r.int64(),
      .created_at = r.text(),
      .updated_at = r.text(),
      .deleted_at = r.optional_text(),
  };
  return r.finish(std::move(project));
}

// Reads follow VL_ENVELOPE_COLUMNS in order, with the nonce and ciphertext columns taken as bytes.
SqlResult<KeyEnvelopeRow> map_key_envelope_row(const Row& row) {
  RowReader r(row);
  KeyEnvelopeRow envelope{
      .project_id = r.text(),
      .key_version = r.int64(),
      .wrapping_algorithm = r.text(),
      .nonce = r.bytes(),
      .ciphertext = r.bytes(),
      .created_at = r.text(),
  };
  return r.finish(std::move(envelope));
}

// Traced: ["a","b"] gives {"a","b"} and [] gives an empty list, not nullopt. ["a",1], {} or text
// that is not JSON give nullopt, so one bad element rejects the whole list.
std::optional<std::vector<std::string>> decode_command_ids(std::string_view text) {
  auto value = json::read_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(value->size());
  for (const json::Value& element : value->items()) {
    if (!element.is_string()) return std::nullopt;
    ids.emplace_back(element.as_string());
  }
  return ids;
}

// An empty known snapshot and no flag to report into, so the snapshot column is always copied into
// the row.
SqlResult<RevisionRow> map_revision_row(const Row& row) { return map_revision_row_sharing(row, {}, nullptr); }

SqlResult<RevisionRow> map_revision_row_sharing(const Row& row, std::string_view known_snapshot, bool* known) {
  // The id list is read and decoded before any other column.
  auto ids_text = VL_TRY(row.text(8));
  // Index 8 is ordered_command_ids_json in SELECT_REVISION's column order; a list that
  // decode_command_ids rejects fails the whole row as a Mapping access error before the reader
  // touches any other column.
  auto ids = decode_command_ids(ids_text);
  if (!ids) return std::unexpected(SqliteError::access(SqliteError::Cause::Mapping));

  RowReader r(row);
  RevisionRow revision;
  revision.id = r.text();
  revision.project_id = r.text();
  revision.revision_number = r.int64();
  revision.parent_revision_id = r.optional_text();
  revision.parent_content_hash = r.optional_text();
  revision.schema_version = r.int64();
  revision.content_hash = r.text();
  // The snapshot is taken as a view so that an equal one, possibly megabytes, is never copied. The
  // flag is written first because the copy decision on the next line reads it back.
  const std::string_view snapshot = r.text_view();
  if (known != nullptr) *known = snapshot == known_snapshot;
  if (known == nullptr || !*known) revision.normalized_snapshot_json = snapshot;
  (void)r.text();  // ordered_command_ids_json, decoded above
  revision.ordered_command_ids = std::move(*ids);
  revision.verification_state = r.text();
  revision.provenance_digest = r.text();
  revision.engine_provenance_json = r.text();
  revision.author_json = r.text();
  revision.reason = r.text();
  revision.migration_report_json = r.optional_text();
  revision.created_at = r.text();
  return r.finish(std::move(revision));
}

SqlResult<CommandRow> map_command_row(const Row& row) {
  return map_command_row_viewing(row, [](std::int64_t, std::string_view payload, CommandAppendRecord& command) {
    command.normalized_payload_json = payload;
  });
}

// Reads follow SELECT_COMMAND_BY_IDEMPOTENCY's column order. The ordinal is read early so that it
// can be handed to the payload reader together with the payload view.
SqlResult<CommandRow> map_command_row_viewing(const Row& row, const CommandPayloadReader& payload) {
  RowReader r(row);
  CommandRow command;
  command.command.id = r.text();
  command.project_id = r.text();
  command.result_revision_id = r.text();
  command.ordinal = r.int64();
  command.command.actor_json = r.text();
  command.command.user_id = r.optional_text();
  command.command.device_id = r.text();
  command.command.idempotency_key = r.text();
  command.command.base_revision_hash = r.optional_text();
  command.command.type = r.text();
  command.command.schema_version = r.int64();
  // The payload column is consumed here, between schema_version and payload_hash, whether or not
  // the reader keeps it, so the next read lands on payload_hash.
  payload(command.ordinal, r.text_view(), command.command);
  command.command.payload_hash = r.text();
  return r.finish(std::move(command));
}

SqlResult<ArtifactRow> map_artifact_row(const Row& row) {
  RowReader r(row);
  ArtifactRow artifact{
      .id = r.text(),
      .project_id = r.text(),
      .revision_id = r.text(),
      .owner_id = r.text(),
      .kind = r.text(),
      .storage_manifest_json = r.text(),
      .key_version = r.int64(),
      .encryption_version = r.int64(),
      .nonce = r.bytes(),
      .ciphertext = r.bytes(),
      .ciphertext_checksum = r.text(),
      .media_asset_id = r.optional_text(),
      .engine_version = r.text(),
      .engine_provenance_json = r.text(),
      .created_at = r.text(),
      .updated_at = r.text(),
  };
  return r.finish(std::move(artifact));
}

SqlResult<KeyRotationRow> map_key_rotation_row(const Row& row) {
  RowReader r(row);
  KeyRotationRow rotation{
      .project_id = r.text(),
      .owner_id = r.text(),
      .from_key_version = r.int64(),
      .target_key_version = r.int64(),
      .phase = r.text(),
      .started_at = r.text(),
      .updated_at = r.text(),
  };
  return r.finish(std::move(rotation));
}

SqlResult<ContractCommandRow> map_contract_command_row(const Row& row) {
  RowReader r(row);
  CommandAppendRecord command{
      .id = r.text(),
      .actor_json = r.text(),
      .user_id = r.optional_text(),
      .device_id = r.text(),
      .idempotency_key = r.text(),
      .base_revision_hash = r.optional_text(),
      .type = r.text(),
      .schema_version = r.int64(),
      .normalized_payload_json = r.text(),
      .payload_hash = r.text(),
  };
  // ordinal is the last column of SELECT_CONTRACT_COMMANDS, so it is read after the command's
  // fields even though ContractCommandRow lists it first.
  std::int64_t ordinal = r.int64();
  return r.finish(ContractCommandRow{ordinal, std::move(command)});
}

bool json_text_equal(std::string_view a, std::string_view b) {
  const json::ReadOptions stored{.max_depth = STORED_JSON_MAX_DEPTH};
  // The same bytes are the same value when they are one at all: checked once, neither read into a
  // value (a replayed append compares megabytes of its own text with what it stored).
  if (a == b) return json::check_json(a, stored).has_value();
  // Differing bytes are parsed in full, left side first. An invalid left returns false without
  // parsing the right, and two valid texts are compared as values, e.g. {"a":1,"b":2} equals
  // {"b":2,"a":1}.
  auto left = json::read_json(a, stored);
  if (!left) return false;
  auto right = json::read_json(b, stored);
  if (!right) return false;
  return !json::json_values_differ(*left, *right);
}

bool optional_json_text_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a && !b) return true;
  if (a && b) return json_text_equal(*a, *b);
  // Exactly one side is present here, and it matches absence only when its bytes are "null". Texts
  // such as " null" or "null " do not count, since this is a byte comparison and not a JSON read.
  return (a ? *a : *b) == "null";
}

}  // namespace vl::store
