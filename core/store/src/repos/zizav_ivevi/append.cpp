// The revision append transaction and the migration revision contract.
#include <algorithm>
#include <limits>

#include "sql.hpp"
#include "statements.hpp"
#include "vl/base/try.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"
#include "vl/store/limits.hpp"

namespace vl::store {

namespace {

Param text(std::string_view value) { return value; }

StoreError validation(std::string_view message) { return StoreError::make(StoreErrorKind::Validation, message); }

// ---- Migration contract values -------------------------------------------------------------------

constexpr std::string_view MIGRATION_ACTOR_ID = "legacy-vastu-migration-v1";
// These four strings, the actor id above and the two schema versions below are the exact values
// check_migration_revision_contract demands of a migration's revision and its single command; a
// record that differs in any one of them is refused.
constexpr std::string_view MIGRATION_REASON = "Loss-safe import of legacy Vastu floorplan";
constexpr std::string_view MIGRATION_COMMAND_TYPE = "snapshot.initialize";
constexpr std::string_view MIGRATION_ADAPTER = "floorPlanV1ToSpatialProject";
constexpr std::string_view MIGRATION_VERIFICATION_STATE = "DRAFT";
constexpr std::int64_t MIGRATION_REVISION_SCHEMA_VERSION = 2;
constexpr std::int64_t MIGRATION_COMMAND_SCHEMA_VERSION = 1;

// Returns nullopt when read_json yields no value, so every caller treats unreadable JSON the same
// as JSON of the wrong shape: as a contract failure.
std::optional<json::Document> parse(std::string_view text) {
  auto value = json::read_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The text must parse, and its parsed value must not differ from an object with just the members
// kind "migration" and id MIGRATION_ACTOR_ID, which is built once on first use.
bool is_migration_actor(std::string_view text) {
  static const json::Document ACTOR = json::object({{"kind", "migration"}, {"id", MIGRATION_ACTOR_ID}});
  auto value = parse(text);
  return value && !json::json_values_differ(*value, ACTOR);
}

// An object with exactly these members, in any order.
bool has_exactly(const json::Value& value, std::initializer_list<std::string_view> members) {
  // The size test plus the contains test give an exact set of member names. For example,
  // {"a":1,"b":2} passes for {"a","b"}; {"a":1} fails on size, and {"a":1,"c":2} fails on
  // contains.
  if (!value.is_object() || value.size() != members.size()) return false;
  return std::all_of(members.begin(), members.end(), [&](std::string_view name) { return value.contains(name); });
}

bool is_integer_one(const json::Value& value) {
  // Only a value of kind Unsigned that equals 1 passes, so the string "1" is rejected.
  return json::kind_of(value) == json::Kind::Unsigned && json::get_u64(value) == 1u;
}

bool is_string_equal(const json::Value& value, std::string_view expected) {
  return value.is_string() && value.as_string() == expected;
}

}  // namespace

// Checks a record against the fixed shape of a migration's first revision. project_id,
// inventory_checksum and backup_id are the values the provenance and the report must repeat. Every
// rule fails with the same validation message, so the caller cannot tell which rule was broken.
StoreResult<void> check_migration_revision_contract(const RevisionAppendRecord& record, std::string_view project_id,
                                                    std::string_view inventory_checksum, std::string_view backup_id) {
  const auto invalid = [] { return std::unexpected(validation("migration revision contract is invalid")); };
  // This makes sure the command list is not empty before front() is read below.
  if (record.commands.empty()) return invalid();
  // A migration revision is always the project's first: number 1, no parent id, no parent hash,
  // and revision schema version 2.
  if (record.revision_number != 1 || record.parent_revision_id || record.parent_content_hash ||
      record.schema_version != MIGRATION_REVISION_SCHEMA_VERSION) {
    return invalid();
  }
  if (record.verification_state != MIGRATION_VERIFICATION_STATE || record.reason != MIGRATION_REASON) return invalid();
  if (!is_migration_actor(record.author_json)) return invalid();

  if (record.commands.size() != 1) return invalid();
  const CommandAppendRecord& command = record.commands.front();
  // The one command must carry the migration actor, no user id, the actor id as its device id, no
  // base revision hash, type snapshot.initialize, and command schema version 1.
  if (!is_migration_actor(command.actor_json) || command.user_id || command.device_id != MIGRATION_ACTOR_ID ||
      command.base_revision_hash || command.type != MIGRATION_COMMAND_TYPE ||
      command.schema_version != MIGRATION_COMMAND_SCHEMA_VERSION) {
    return invalid();
  }

  auto provenance = parse(record.engine_provenance_json);
  // The provenance holds exactly migrationVersion (the integer 1), adapter, and inventoryChecksum.
  // Its checksum must equal the one the caller bound the migration to.
  if (!provenance || !has_exactly(*provenance, {"migrationVersion", "adapter", "inventoryChecksum"}) ||
      !is_integer_one((*provenance)["migrationVersion"]) ||
      !is_string_equal((*provenance)["adapter"], MIGRATION_ADAPTER) ||
      !is_string_equal((*provenance)["inventoryChecksum"], inventory_checksum)) {
    return invalid();
  }

  // A migration must carry a report. Ordinary revisions may omit it.
  if (!record.migration_report_json) return invalid();
  auto report = parse(*record.migration_report_json);
  // The report repeats the version, the checksum, the backup and the project the run is bound to.
  // It also holds a sources array, whose elements are not checked here.
  if (!report || !has_exactly(*report, {"migrationVersion", "inventoryChecksum", "backupId", "projectId", "sources"}) ||
      !is_integer_one((*report)["migrationVersion"]) ||
      !is_string_equal((*report)["inventoryChecksum"], inventory_checksum) ||
      !is_string_equal((*report)["backupId"], backup_id) || !is_string_equal((*report)["projectId"], project_id) ||
      !(*report)["sources"].is_array()) {
    return invalid();
  }

  auto payload = parse(command.normalized_payload_json);
  auto snapshot = parse(record.normalized_snapshot_json);
  // The command's payload must be the object {"snapshot": X}, where X equals the revision's own
  // snapshot. This ties the single command to the state it produced.
  if (!payload || !snapshot || !has_exactly(*payload, {"snapshot"}) ||
      json::json_values_differ((*payload)["snapshot"], *snapshot)) {
    return invalid();
  }
  return {};
}

// Re-checks a stored migration from the database alone. It reads the run's head, loads the
// revision and its commands, rebuilds the append record, and runs the same contract check an
// append uses. Every refusal is reported as the one conflict code
// migration_revision_contract_invalid.
StoreResult<VerifiedMigrationRevision> verify_migration_revision(Connection& db, std::string_view owner_id,
                                                                 std::string_view run_id) {
  const auto refused = [] { return std::unexpected(repository_conflict("migration_revision_contract_invalid")); };
  struct Head {
    std::string project_id;
    std::string inventory_checksum;
    std::string backup_id;
    std::optional<std::string> revision_id;
    std::optional<std::string> revision_hash;
    std::int64_t revision_number;
    std::int64_t revision_count;
  };
  // The mapper reads the columns in the order of Head's fields: three texts, two optional texts,
  // then two integers.
  const auto head = VL_TRY(lift(db.query_first(
      sql::SELECT_VERIFICATION_HEAD, {text(owner_id), text(run_id)}, [](const Row& row) -> SqlResult<Head> {
        RowReader r(row);
        Head h{r.text(), r.text(), r.text(), r.optional_text(), r.optional_text(), r.int64(), r.int64()};
        return r.finish(std::move(h));
      })));
  if (!head) return refused();
  const Head& h = *head;
  // The project must have a head revision with a hash, numbered 1, and with exactly one revision
  // in total, so a migration followed by user edits fails here.
  if (!h.revision_id || !h.revision_hash || h.revision_number != 1 || h.revision_count != 1) return refused();

  auto revision = VL_TRY(select_revision(db, h.project_id, *h.revision_id));
  // The head's hash must match the hash stored on the revision row itself.
  if (!revision || revision->content_hash != *h.revision_hash) return refused();
  RevisionRow& stored = *revision;

  auto commands = VL_TRY(lift(db.query_all(sql::SELECT_CONTRACT_COMMANDS, {text(h.project_id), text(*h.revision_id)},
                                           map_contract_command_row)));
  // The commands must hold ordinals 0, 1, 2, … with no gaps, and match the revision's
  // ordered_command_ids position for position. For example, stored ids [a] with one command at
  // ordinal 0 whose id is a passes; any other ordinal or id is refused.
  if (commands.size() != stored.ordered_command_ids.size()) return refused();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].ordinal != static_cast<std::int64_t>(i)) return refused();
    if (commands[i].command.id != stored.ordered_command_ids[i]) return refused();
  }

  // The stored row is turned back into the append record shape so that
  // check_migration_revision_contract can be reused as it is.
  RevisionAppendRecord rebuilt{
      .id = stored.id,
      .revision_number = stored.revision_number,
      .parent_revision_id = stored.parent_revision_id,
      .parent_content_hash = stored.parent_content_hash,
      .schema_version = stored.schema_version,
      .content_hash = stored.content_hash,
      .normalized_snapshot_json = stored.normalized_snapshot_json,
      .verification_state = stored.verification_state,
      .provenance_digest = stored.provenance_digest,
      .engine_provenance_json = stored.engine_provenance_json,
      .author_json = stored.author_json,
      .reason = stored.reason,
      .migration_report_json = stored.migration_report_json,
      .created_at = stored.created_at,
      .commands = {},
  };
  for (const auto& row : commands) rebuilt.commands.push_back(row.command);
  // A contract failure is mapped to the conflict code, not passed through as a validation error.
  if (!check_migration_revision_contract(rebuilt, h.project_id, h.inventory_checksum, h.backup_id)) return refused();
  return VerifiedMigrationRevision{h.project_id, std::move(rebuilt), std::move(stored), std::move(commands)};
}

// Same checks as verify_migration_revision, but the verified data is thrown away; only success or
// failure is returned.
StoreResult<void> require_migration_revision(Connection& db, std::string_view owner_id, std::string_view run_id) {
  VL_TRY(verify_migration_revision(db, owner_id, run_id));
  return {};
}

// ---- Revisions -----------------------------------------------------------------------------------

StoreResult<std::optional<RevisionRow>> select_revision(Connection& db, std::string_view project_id,
                                                        std::string_view revision_id) {
  return lift(db.query_first(sql::SELECT_REVISION, {text(project_id), text(revision_id)}, map_revision_row));
}

StoreResult<std::optional<RevisionRow>> get_revision(LocalStore& store, std::string_view owner_id,
                                                     std::string_view project_id, std::string_view revision_id) {
  // Every write goes through the writer connection under this lock, so the two reads see one state
  // without a transaction of their own.
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  // A project the owner cannot see gives an empty optional, the same answer as a missing revision.
  auto project = VL_TRY(select_visible_project(db, owner_id, project_id));
  if (!project) return std::optional<RevisionRow>{};
  return select_revision(db, project_id, revision_id);
}

// Counts rows with this id and this content hash in the project. The append treats any count other
// than 1 as a mismatch with the parent.
StoreResult<std::int64_t> count_revision_by_hash(Connection& db, std::string_view project_id,
                                                 std::string_view revision_id, std::string_view content_hash) {
  return lift(
      db.query_one(sql::COUNT_REVISION_BY_HASH, {text(project_id), text(revision_id), text(content_hash)}, map_int64));
}

namespace {

// A stored command found by the idempotency key of one of the record's commands. Its payload is not
// copied out of its row: it is compared there, with the payload of the record's command at the
// stored command's ordinal, the only command a replay compares it with.
struct FoundCommand {
  CommandRow row;
  bool payload_matches = false;
};

// The viewing callback compares the stored payload in place. Its ordinal is range-checked before
// it indexes record.commands. For example, with two record commands a stored ordinal of 2, or -1,
// gives payload_matches false, not an out-of-range read.
SqlResult<FoundCommand> map_found_command(const Row& row, const RevisionAppendRecord& record) {
  bool payload_matches = false;
  auto command =
      VL_TRY(map_command_row_viewing(row, [&](std::int64_t ordinal, std::string_view payload, CommandAppendRecord&) {
        payload_matches =
            ordinal >= 0 && static_cast<std::uint64_t>(ordinal) < record.commands.size() &&
            json_text_equal(payload, record.commands[static_cast<std::size_t>(ordinal)].normalized_payload_json);
      }));
  return FoundCommand{std::move(command), payload_matches};
}

// `found` was found by `command`'s key and stands at its ordinal.
bool command_matches(const FoundCommand& found, const CommandAppendRecord& command, std::string_view project_id) {
  // Every identifying and content field must be equal, the payload comparison included, so a key
  // reused with any other content counts as a mismatch.
  const CommandAppendRecord& stored = found.row.command;
  return stored.id == command.id && stored.device_id == command.device_id &&
         stored.idempotency_key == command.idempotency_key && stored.type == command.type &&
         stored.payload_hash == command.payload_hash && found.row.project_id == project_id &&
         stored.actor_json == command.actor_json && stored.user_id == command.user_id &&
         stored.base_revision_hash == command.base_revision_hash && stored.schema_version == command.schema_version &&
         found.payload_matches;
}

// A revision row read for an append of `record`. A stored snapshot that is byte for byte the
// record's (a replay's, or the append's own read back) is not copied out of its row: the row's
// snapshot stays empty until give_snapshot hands it the record's text, once the record is done with.
struct StoredRevision {
  RevisionRow row;
  bool record_snapshot = false;

  std::string_view snapshot(const RevisionAppendRecord& record) const {
    return record_snapshot ? std::string_view(record.normalized_snapshot_json)
                           : std::string_view(row.normalized_snapshot_json);
  }
  // Callable only on an rvalue. It moves the record's snapshot text into the row, so the record
  // must not be read after this.
  RevisionRow give_snapshot(RevisionAppendRecord& record) && {
    if (record_snapshot) row.normalized_snapshot_json = std::move(record.normalized_snapshot_json);
    return std::move(row);
  }
};

StoreResult<std::optional<StoredRevision>> select_revision_for(Connection& db, std::string_view project_id,
                                                               std::string_view revision_id,
                                                               const RevisionAppendRecord& record) {
  return lift(db.query_first(
      sql::SELECT_REVISION, {text(project_id), text(revision_id)}, [&](const Row& row) -> SqlResult<StoredRevision> {
        StoredRevision stored;
        // map_revision_row_sharing sets record_snapshot when it leaves the row's snapshot empty in
        // favour of the record's text.
        stored.row = VL_TRY(map_revision_row_sharing(row, record.normalized_snapshot_json, &stored.record_snapshot));
        return stored;
      }));
}

// The cheap scalar fields are compared first. The command id order comes next, and the JSON texts
// last, through json_text_equal.
bool revision_matches(const StoredRevision& revision, const RevisionAppendRecord& record) {
  const RevisionRow& stored = revision.row;
  if (stored.id != record.id || stored.revision_number != record.revision_number ||
      stored.parent_revision_id != record.parent_revision_id ||
      stored.parent_content_hash != record.parent_content_hash || stored.schema_version != record.schema_version ||
      stored.content_hash != record.content_hash || stored.verification_state != record.verification_state ||
      stored.provenance_digest != record.provenance_digest || stored.reason != record.reason ||
      stored.created_at != record.created_at) {
    return false;
  }
  if (stored.ordered_command_ids.size() != record.commands.size()) return false;
  for (std::size_t i = 0; i < record.commands.size(); ++i) {
    if (stored.ordered_command_ids[i] != record.commands[i].id) return false;
  }
  return json_text_equal(revision.snapshot(record), record.normalized_snapshot_json) &&
         json_text_equal(stored.engine_provenance_json, record.engine_provenance_json) &&
         json_text_equal(stored.author_json, record.author_json) &&
         optional_json_text_equal(stored.migration_report_json, record.migration_report_json);
}

// Every command of the record was found: either the very same append, answered again, or a
// conflict.
StoreResult<AppendOutcome> replay(Connection& db, std::string_view project_id, RevisionAppendRecord& record,
                                  std::vector<FoundCommand> found) {
  const auto conflict = [] { return std::unexpected(repository_conflict("idempotency_conflict")); };
  // found arrives in the record's command order. Sorting by stored ordinal lets position i be
  // compared with record command i.
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundCommand& a, const FoundCommand& b) { return a.row.ordinal < b.row.ordinal; });
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Every command must point at the same result revision, the ordinals must run 0..n-1, and each
    // must match its record command. For example, if two record commands' keys both hit the stored
    // command at ordinal 0, the second has ordinal 0 where 1 is expected, so this is a conflict.
    if (found[i].row.result_revision_id != found[0].row.result_revision_id ||
        found[i].row.ordinal != static_cast<std::int64_t>(i) ||
        !command_matches(found[i], record.commands[i], project_id)) {
      return conflict();
    }
  }
  // found[0] is read here, so replay needs at least one command.
  auto stored = VL_TRY(select_revision_for(db, project_id, found[0].row.result_revision_id, record));
  if (!stored || !revision_matches(*stored, record)) return conflict();
  // A replay returns the stored revision and leaves the head where it is.
  return AppendOutcome{std::move(*stored).give_snapshot(record), /*replayed=*/true, /*active_revision_moved=*/false};
}

// Builds the JSON array text of the command ids in record order, for example ["c1","c2"]. It
// returns nullopt if append_json_string cannot encode an id.
std::optional<std::string> command_ids_text(const RevisionAppendRecord& record) {
  std::string out = "[";
  for (std::size_t i = 0; i < record.commands.size(); ++i) {
    if (i > 0) out += ',';
    if (!json::append_json_string(out, record.commands[i].id)) return std::nullopt;
  }
  out += ']';
  return out;
}

// Runs a whole append on an already open transaction: migration binding, project lookup, contract
// check, idempotency lookup (replay), stage and CAS checks, the inserts, the head move, and the
// read-back.
StoreResult<AppendOutcome> append_in_transaction(Connection& db, std::string_view owner_id, std::string_view project_id,
                                                 RevisionAppendRecord& record,
                                                 const std::optional<MigrationAppendContext>& migration) {
  // With a binding: the owner's active run of this project, holding a backup, at an admitted stage.
  std::string run_stage;
  // These stay empty when there is no migration, and are only read when there is one.
  std::string backup_id;
  if (migration) {
    // The row gives the run's stage, then its backup id. They are matched on owner, run, inventory
    // checksum and project.
    auto run = VL_TRY(lift(
        db.query_first(sql::SELECT_APPEND_RUN,
                       {text(owner_id), text(migration->run_id), text(migration->inventory_checksum), text(project_id)},
                       [](const Row& row) -> SqlResult<std::pair<std::string, std::string>> {
                         RowReader r(row);
                         std::pair<std::string, std::string> values{r.text(), r.text()};
                         return r.finish(std::move(values));
                       })));
    if (!run) {
      // The run is there but already at its final stage: a conflict of stage, as for a new
      // revision after PROJECT_CREATED, not a missing run.
      auto hidden = VL_TRY(lift(
          db.query_one(sql::COUNT_HIDDEN_APPEND_RUN,
                       {text(owner_id), text(migration->run_id), text(migration->inventory_checksum), text(project_id)},
                       map_int64)));
      // Only a count of exactly 1 is a stage conflict. Any other count means no such run, which is
      // reported as not found.
      if (hidden == 1) return std::unexpected(repository_conflict("migration_revision_stage_conflict"));
      return std::unexpected(not_found_error());
    }
    run_stage = std::move(run->first);
    backup_id = std::move(run->second);
  }

  // The migration reaches its project while its own run still hides it; a user append does not.
  auto project =
      VL_TRY(migration ? select_project(db, owner_id, project_id) : select_visible_project(db, owner_id, project_id));
  if (!project) return std::unexpected(not_found_error());
  if (migration) {
    // The contract is checked before the idempotency lookup, so a replayed migration must meet the
    // contract too.
    VL_TRY(check_migration_revision_contract(record, project_id, migration->inventory_checksum, backup_id));
  }
  const ProjectRow& head = *project;

  std::vector<FoundCommand> found;
  for (const auto& command : record.commands) {
    // Each command is looked up by project, device and idempotency key. A command whose key is not
    // found adds nothing to found.
    auto row = VL_TRY(lift(db.query_first(sql::SELECT_COMMAND_BY_IDEMPOTENCY,
                                          {text(project_id), text(command.device_id), text(command.idempotency_key)},
                                          [&](const Row& r) { return map_found_command(r, record); })));
    if (row) found.push_back(std::move(*row));
  }
  // All found means a replay, some found means a conflict, and none found means a new append.
  if (found.size() == record.commands.size()) return replay(db, project_id, record, std::move(found));
  if (!found.empty()) return std::unexpected(repository_conflict("partial_replay"));

  // The stage is checked only after the replay path, so a migration whose run has moved past
  // PROJECT_CREATED still gets its stored revision back when replayed.
  if (migration && run_stage != "PROJECT_CREATED") {
    return std::unexpected(repository_conflict("migration_revision_stage_conflict"));
  }

  const auto cas_conflict = [] { return std::unexpected(repository_conflict("cas_conflict")); };
  // Parent id and parent hash must be both present or both absent.
  if (record.parent_revision_id.has_value() != record.parent_content_hash.has_value()) return cas_conflict();
  // The parent must be the project's current head. For a first revision, both the parent and the
  // head's active revision are absent.
  if (record.parent_revision_id != head.active_revision_id || record.parent_content_hash != head.active_revision_hash) {
    return cas_conflict();
  }
  // The parent row must exist with exactly that hash.
  if (record.parent_revision_id) {
    auto parents =
        VL_TRY(count_revision_by_hash(db, project_id, *record.parent_revision_id, *record.parent_content_hash));
    if (parents != 1) return cas_conflict();
  }

  // The increment is guarded so that it cannot overflow a signed integer. For example, a head at 4
  // gives next 5, and the record must say 5.
  const std::int64_t next = head.active_revision_number == std::numeric_limits<std::int64_t>::max()
                                ? head.active_revision_number
                                : head.active_revision_number + 1;
  if (record.revision_number != next) {
    return std::unexpected(validation("revision number does not extend the active head"));
  }
  auto ids = command_ids_text(record);
  if (!ids) return std::unexpected(validation("revision command identifiers are invalid"));

  // The revision is stored with next as its number and the id array text as its ordered command
  // ids.
  VL_TRY(lift(db.execute(sql::INSERT_REVISION,
                         {text(record.id), text(project_id), next, text_or_null(record.parent_revision_id),
                          text_or_null(record.parent_content_hash), record.schema_version, text(record.content_hash),
                          text(record.normalized_snapshot_json), text(*ids), text(record.verification_state),
                          text(record.provenance_digest), text(record.engine_provenance_json), text(record.author_json),
                          text(record.reason), text_or_null(record.migration_report_json), text(record.created_at)})));

  // Each command's ordinal is its position in the record. replay and verify_migration_revision
  // rely on these ordinals running 0..n-1.
  for (std::size_t i = 0; i < record.commands.size(); ++i) {
    const CommandAppendRecord& command = record.commands[i];
    VL_TRY(lift(db.execute(
        sql::INSERT_COMMAND,
        {text(command.id), text(project_id), text(record.id), static_cast<std::int64_t>(i), text(command.actor_json),
         text_or_null(command.user_id), text(command.device_id), text(command.idempotency_key),
         text_or_null(command.base_revision_hash), text(command.type), command.schema_version,
         text(command.normalized_payload_json), text(command.payload_hash), text(record.created_at)})));
  }

  // The statement gets the new head values and also the head values read above. Any row count
  // other than 1 is reported as a CAS conflict.
  auto moved =
      VL_TRY(lift(db.execute(sql::MOVE_HEAD, {text(record.id), text(record.content_hash), next, text(record.created_at),
                                              text(project_id), text(owner_id), text_or_null(head.active_revision_id),
                                              text_or_null(head.active_revision_hash), head.active_revision_number})));
  if (moved != 1) return cas_conflict();

  // The revision is read back so the returned row is the one that was stored.
  auto written = VL_TRY(select_revision_for(db, project_id, record.id, record));
  if (!written) return std::unexpected(not_found_error());
  return AppendOutcome{std::move(*written).give_snapshot(record), /*replayed=*/false, /*active_revision_moved=*/true};
}

}  // namespace

// Takes the record by value, because a successful outcome moves its snapshot text out.
StoreResult<AppendOutcome> append_revision(LocalStore& store, std::string_view owner_id, std::string_view project_id,
                                           RevisionAppendRecord record,
                                           const std::optional<MigrationAppendContext>& migration) {
  // The command count is checked before the writer lock is taken, so a record with a bad count
  // never touches the database.
  if (record.commands.size() < MIN_REVISION_COMMANDS || record.commands.size() > MAX_REVISION_COMMANDS) {
    return std::unexpected(validation("revision command count is invalid"));
  }
  auto writer = store.lock_writer();
  Connection& db = writer.connection();
  // The whole append runs inside with_write_transaction, while the writer lock is held.
  return with_write_transaction(db, [&]() -> StoreResult<AppendOutcome> {
    return append_in_transaction(db, owner_id, project_id, record, migration);
  });
}

}  // namespace vl::store
