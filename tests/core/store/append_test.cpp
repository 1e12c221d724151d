// The revision append transaction with its replay and compare-and-set paths, the migration
// revision contract and its verification.
#include <future>
#include "vl/json/writer.hpp"

#include "repo_fixture.hpp"

namespace vl::store::test {
namespace {

// The project row's active-revision columns and update time, compared as a whole by the defaulted
// ==. A test therefore sees id, hash, number and update time move together or not at all.
struct Head {
  std::optional<std::string> id;
  std::optional<std::string> hash;
  std::int64_t number;
  std::string updated_at;
  bool operator==(const Head&) const = default;
};

class AppendTest : public RepoTest {
public:
  // Reads the project row under the writer lock, so the read never runs between an append's
  // statements. The defaults name the project most cases create.
  Head head(const std::string& project = "p1", const std::string& owner = "o1") {
    auto writer = store->lock_writer();
    auto row = select_project(writer.connection(), owner, project);
    EXPECT_TRUE(row && *row);
    return Head{(*row)->active_revision_id, (*row)->active_revision_hash, (*row)->active_revision_number,
                (*row)->updated_at};
  }
  // Everything an append can write, so a failed one can be shown to have left nothing.
  std::string footprint() {
    // Builds one string: the revision count, the command count, and per project its id, active
    // revision id ('-' when none), number and update time. For example, two revisions on p1 give
    // "2/2/p1:r2:2:<time>", so any insert or head move shows up as a different string.
    return text_of(
        "SELECT (SELECT count(*) FROM spatial_revisions) || '/' || (SELECT count(*) FROM spatial_commands) || '/' ||"
        " (SELECT group_concat(id || ':' || coalesce(active_revision_id, '-') || ':' || active_revision_number || ':'"
        " || updated_at, ',') FROM zizav_ivevi_projects)");
  }
  // Checks a refused append is a Conflict with the shared message and the specific reason in
  // detail_kind. Because ASSERT_FALSE is inside a helper, a success returns only from this helper,
  // and the caller's later checks still run.
  void expect_conflict(const StoreResult<AppendOutcome>& result, const char* reason, const std::string& what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind, StoreErrorKind::Conflict) << what;
    EXPECT_EQ(result.error().message, "spatial repository conflict") << what;
    EXPECT_EQ(result.error().detail_kind(), reason) << what;
  }
};

// An empty project starts with no id or hash and number 0. The first append moves the head without
// replaying, and the second must name the first as its parent.
TEST_F(AppendTest, NewRevisionsExtendTheHead) {
  add_project("p1", "o1");
  EXPECT_EQ(head(), (Head{std::nullopt, std::nullopt, 0, "2026-01-01"}));

  auto first = append_revision(*store, "o1", "p1", revision(1, {command("c1", "k1"), command("c2", "k2")}));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->replayed);
  EXPECT_TRUE(first->active_revision_moved);
  EXPECT_EQ(first->revision.id, "r1");
  // Command ids come back in the order given, and the ordinals below are 0 and 1 in that same
  // order.
  EXPECT_EQ(first->revision.ordered_command_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(first->revision.normalized_snapshot_json, R"({"rooms":[],"version":1})");
  // The head's update time becomes the revision's creation time, no longer the project's initial
  // value.
  EXPECT_EQ(head(), (Head{"r1", digest('1'), 1, "2026-01-01T00:00:00Z"}));
  // The ordered ids are stored as a JSON array text, which the refused append below relies on
  // being writable.
  EXPECT_EQ(text_of("SELECT ordered_command_ids_json FROM spatial_revisions"), R"(["c1","c2"])");
  // Each command row takes its revision's creation time and user.
  EXPECT_EQ(text_of("SELECT group_concat(id || '@' || ordinal || '@' || created_at || '@' || user_id, ' ') FROM"
                    " (SELECT * FROM spatial_commands ORDER BY ordinal)"),
            "c1@0@2026-01-01T00:00:00Z@u1 c2@1@2026-01-01T00:00:00Z@u1");

  auto second = append_revision(*store, "o1", "p1", revision(2, {command("c3", "k3")}));
  ASSERT_TRUE(second);
  // The parent id and hash are the previous head's, which is what lets the append pass the
  // compare-and-set.
  EXPECT_EQ(second->revision.parent_revision_id, "r1");
  EXPECT_EQ(second->revision.parent_content_hash, digest('1'));
  EXPECT_EQ(head(), (Head{"r2", digest('2'), 2, "2026-01-02T00:00:00Z"}));

  // An id that cannot be written into the JSON id list stops the append before any insert.
  auto unwritable = append_revision(*store, "o1", "p1", revision(3, {command("c\xff", "k4")}));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, StoreErrorKind::Validation);
  EXPECT_EQ(unwritable.error().message, "revision command identifiers are invalid");
  // Number still 2: the validation refusal committed nothing for revision 3.
  EXPECT_EQ(head().number, 2);
}

// The writer lock is held on this thread while the appends run on others. They can only return
// within the timeout if the command count is rejected before the lock is awaited.
TEST_F(AppendTest, CommandCountIsCheckedBeforeWaitingForTheWriter) {
  add_project("p1", "o1");
  std::vector<CommandAppendRecord> many;
  // Thirty-three commands, c0 to c32, with matching keys.
  for (int i = 0; i < 33; ++i) many.push_back(command("c" + std::to_string(i), "k" + std::to_string(i)));
  {
    auto held = store->lock_writer();
    // Zero and thirty-three sit on either side of the counts accepted elsewhere: one in other
    // cases, thirty-two below.
    for (std::ptrdiff_t n : {0, 33}) {
      // Runs on another thread; n is captured by value so each call slices its own prefix of the
      // vector.
      auto call = std::async(std::launch::async, [&, n] {
        return append_revision(*store, "o1", "p1",
                               revision(1, std::vector<CommandAppendRecord>(many.begin(), many.begin() + n)));
      });
      ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << n;
      auto refused = call.get();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, StoreErrorKind::Validation);
      EXPECT_EQ(refused.error().message, "revision command count is invalid");
    }
  }
  // Dropping the last leaves thirty-two commands, the largest count shown accepted.
  many.pop_back();
  auto accepted = append_revision(*store, "o1", "p1", revision(1, many));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->revision.ordered_command_ids.size(), 32u);
  // Thirty-two commands take ordinals 0 through 31.
  EXPECT_EQ(count("SELECT max(ordinal) FROM spatial_commands"), 31);
}

// Two appends make r2 the head, so revision 3 with r2 as parent is the only shape that extends it.
TEST_F(AppendTest, AppendsThatDoNotExtendTheHeadLeaveNothing) {
  add_project("p1", "o1");
  ASSERT_TRUE(append_revision(*store, "o1", "p1", revision(1, {command("c1", "k1")})));
  ASSERT_TRUE(append_revision(*store, "o1", "p1", revision(2, {command("c2", "k2")})));
  const std::string before = footprint();

  struct Case {
    const char* what;
    std::function<void(RevisionAppendRecord&)> change;
    const char* reason;  // empty: the number error
  };
  // Each change spoils one thing about an otherwise valid revision 3. The first four fail the
  // compare-and-set on the parent; the last two fail the number check.
  const Case cases[] = {
      {"parent is the head's predecessor",
       [](RevisionAppendRecord& r) {
         // r1 is a real past revision of this project, yet not the head; the compare-and-set wants
         // the exact head.
         r.parent_revision_id = "r1";
         r.parent_content_hash = digest('1');
       },
       "cas_conflict"},
      {"no parent on a project with a head",
       [](RevisionAppendRecord& r) {
         // A record with no parent is the shape of a first revision, which does not fit a project
         // that already has a head.
         r.parent_revision_id.reset();
         r.parent_content_hash.reset();
       },
       "cas_conflict"},
      {"parent id without hash", [](RevisionAppendRecord& r) { r.parent_content_hash.reset(); }, "cas_conflict"},
      {"parent hash that is not the head's", [](RevisionAppendRecord& r) { r.parent_content_hash = digest('9'); },
       "cas_conflict"},
      {"number skips one", [](RevisionAppendRecord& r) { r.revision_number = 4; }, ""},
      {"number repeats the head's", [](RevisionAppendRecord& r) { r.revision_number = 2; }, ""},
  };
  // Each case starts from a fresh revision 3, so one case's change never leaks into the next.
  for (const auto& c : cases) {
    RevisionAppendRecord record = revision(3, {command("c3", "k3")});
    c.change(record);
    auto result = append_revision(*store, "o1", "p1", std::move(record));
    // An empty reason string marks the number cases, which answer with Validation rather than
    // Conflict.
    if (*c.reason != '\0') {
      expect_conflict(result, c.reason, c.what);
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().kind, StoreErrorKind::Validation) << c.what;
      EXPECT_EQ(result.error().message, "revision number does not extend the active head");
    }
    // An unchanged footprint shows the refused append inserted no row and moved no head.
    EXPECT_EQ(footprint(), before) << c.what;
  }
  // The unspoiled record still succeeds, so the refusals stored neither c3 nor k3 and left the
  // head at r2.
  EXPECT_TRUE(append_revision(*store, "o1", "p1", revision(3, {command("c3", "k3")})));
}

// Project p2 has no head, so each record passes the parent check and reaches the inserts. Only the
// database refuses it there, and each case must roll back every insert made before the refusal.
TEST_F(AppendTest, SqliteRefusalsRollBackTheWholeAppend) {
  add_project("p1", "o1");
  add_project("p2", "o1");
  ASSERT_TRUE(append_revision(*store, "o1", "p1", revision(1, {command("c1", "k1")})));
  const std::string before = footprint();
  struct Case {
    const char* what;
    RevisionAppendRecord record;
  };
  std::vector<Case> cases;
  // Both commands pass the lookup (neither is stored); the second insert hits the unique key.
  cases.push_back(
      {"two commands with one idempotency key", revision(1, {command("x1", "same"), command("x2", "same")}, "p2-")});
  // Without the third argument the revision id is the one p1's first append already holds.
  cases.push_back({"revision id used by another project", revision(1, {command("x1", "kx")})});
  // c1 is the command id already stored with p1's revision.
  cases.push_back({"command id used elsewhere", revision(1, {command("x1", "kx"), command("c1", "ky")}, "p2-")});
  auto long_reason = revision(1, {command("x1", "kx")}, "p2-");
  // 201 characters is one past the limit named in the case.
  long_reason.reason = std::string(201, 'r');
  cases.push_back({"reason over 200 characters", long_reason});
  // The command's third argument is its payload text, broken here so the database refuses it.
  auto bad_json = revision(1, {command("x1", "kx", "{broken")}, "p2-");
  cases.push_back({"payload that is not JSON", bad_json});
  for (auto& c : cases) {
    // Each record is moved exactly once, since every case runs a single append.
    auto result = append_revision(*store, "o1", "p2", std::move(c.record));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, StoreErrorKind::Storage) << c.what;
    // Every database refusal here carries the same detail, so the case cannot be read back from
    // the error.
    EXPECT_EQ(detail_json(*result.error().detail), R"({"sqlite_code":"OTHER"})") << c.what;
    EXPECT_EQ(footprint(), before) << c.what;
    auto writer = store->lock_writer();
    // Not in a transaction: the failed append rolled back rather than leaving its transaction open
    // on the writer.
    EXPECT_FALSE(writer->in_transaction());
  }
}

// The original is appended, then r2 makes it no longer the head. A replay must still answer with
// r1 and leave the head where it is.
TEST_F(AppendTest, RepeatsAreAnsweredAgainOrRefused) {
  add_project("p1", "o1");
  // A factory, so every case mutates its own copy of the same content. c1 keeps the default
  // payload, which the cases rewrite.
  const auto original = [] { return revision(1, {command("c1", "k1"), command("c2", "k2", R"({"z":[3]})")}); };
  ASSERT_TRUE(append_revision(*store, "o1", "p1", original()));
  ASSERT_TRUE(append_revision(*store, "o1", "p1", revision(2, {command("c3", "k3")})));
  const std::string before = footprint();

  struct Case {
    const char* what;
    std::function<void(RevisionAppendRecord&)> change;
    const char* outcome;  // "replay", or the conflict reason
  };
  // Payloads and snapshots match as JSON values, so member order and spacing do not count, and a
  // null report equals none. Actor text, by contrast, must match exactly, and 1.0 is not 1. Any
  // other field that differs is an idempotency conflict. A mix of stored and new keys is a partial
  // replay.
  const Case cases[] = {
      {"the very same append", [](RevisionAppendRecord&) {}, "replay"},
      {"payload members reordered and spaced",
       [](RevisionAppendRecord& r) { r.commands[0].normalized_payload_json = R"( { "y" : [1,2], "x" : 1 } )"; },
       "replay"},
      {"report given as null", [](RevisionAppendRecord& r) { r.migration_report_json = "null"; }, "replay"},
      {"snapshot members reordered",
       [](RevisionAppendRecord& r) { r.normalized_snapshot_json = R"({"version":1,"rooms":[]})"; }, "replay"},
      {"actor members reordered",
       [](RevisionAppendRecord& r) { r.commands[1].actor_json = R"({"id":"u1","kind":"user"})"; },
       "idempotency_conflict"},
      {"integer written as float in the snapshot",
       [](RevisionAppendRecord& r) { r.normalized_snapshot_json = R"({"rooms":[],"version":1.0})"; },
       "idempotency_conflict"},
      {"payload value changed",
       [](RevisionAppendRecord& r) { r.commands[0].normalized_payload_json = R"({"x":2,"y":[1,2]})"; },
       "idempotency_conflict"},
      {"second payload given the first's",
       [](RevisionAppendRecord& r) { r.commands[1].normalized_payload_json = r.commands[0].normalized_payload_json; },
       "idempotency_conflict"},
      {"commands in another order", [](RevisionAppendRecord& r) { std::swap(r.commands[0], r.commands[1]); },
       "idempotency_conflict"},
      {"fewer commands than stored", [](RevisionAppendRecord& r) { r.commands.pop_back(); }, "idempotency_conflict"},
      {"another reason", [](RevisionAppendRecord& r) { r.reason = "other"; }, "idempotency_conflict"},
      {"another creation time", [](RevisionAppendRecord& r) { r.created_at = "2027"; }, "idempotency_conflict"},
      {"a user id dropped", [](RevisionAppendRecord& r) { r.commands[0].user_id.reset(); }, "idempotency_conflict"},
      {"a report where none was stored", [](RevisionAppendRecord& r) { r.migration_report_json = "{}"; },
       "idempotency_conflict"},
      {"one new key beside a stored one", [](RevisionAppendRecord& r) { r.commands[1].idempotency_key = "new"; },
       "partial_replay"},
  };
  for (const auto& c : cases) {
    RevisionAppendRecord record = original();
    c.change(record);
    auto result = append_revision(*store, "o1", "p1", std::move(record));
    // A replay must return the stored revision, not the request.
    if (std::string_view(c.outcome) == "replay") {
      // The streamed detail_kind is evaluated only when the assertion fails, so it never touches
      // error() on a success.
      ASSERT_TRUE(result) << c.what << ": " << result.error().detail_kind();
      EXPECT_TRUE(result->replayed) << c.what;
      EXPECT_FALSE(result->active_revision_moved) << c.what;
      EXPECT_EQ(result->revision.id, "r1") << c.what;
      // The snapshot text returned is the stored one, even when the request sent its members
      // reordered.
      EXPECT_EQ(result->revision.normalized_snapshot_json, R"({"rooms":[],"version":1})") << c.what;
    } else {
      expect_conflict(result, c.outcome, c.what);
    }
    // Replays and refusals alike add nothing to the store.
    EXPECT_EQ(footprint(), before) << c.what;
  }
}

// A stored JSON text the reader refuses (SQLite's own check lets a repeated key through) is no
// match even for the very same bytes sent again: equal texts count as equal values only when they
// read as one.
TEST_F(AppendTest, StoredTextsThatDoNotReadMatchNothingNotEvenThemselves) {
  // Each case repeats one key in a JSON text that the first append still stores.
  const std::pair<const char*, std::function<void(RevisionAppendRecord&)>> cases[] = {
      {"payload", [](RevisionAppendRecord& r) { r.commands[0].normalized_payload_json = R"({"x":1,"x":1})"; }},
      {"snapshot", [](RevisionAppendRecord& r) { r.normalized_snapshot_json = R"({"rooms":[],"rooms":[]})"; }},
  };
  // n gives each case its own project, p1 and then p2, so each first append lands on an empty
  // project.
  int n = 0;
  for (const auto& [what, repeat_a_key] : cases) {
    const std::string project = "p" + std::to_string(++n);
    add_project(project, "o1");
    // Builds the identical record twice; command ids carry the project's name so the two projects
    // never share one.
    const auto record = [&] {
      auto r = revision(1, {command(project + "c1", "k1")}, project);
      repeat_a_key(r);
      return r;
    };
    // The duplicated key does not stop the first append from being stored.
    ASSERT_TRUE(append_revision(*store, "o1", project, record())) << what;
    // Sending the same bytes again is a conflict, not a replay, because the stored text does not
    // read as a value to match.
    expect_conflict(append_revision(*store, "o1", project, record()), "idempotency_conflict", what);
  }
}

// Only the last case makes an append. Each earlier case must be refused as not found without
// storing anything.
TEST_F(AppendTest, UserAppendsNeedAVisibleProject) {
  add_project("p1", "o1");
  struct Case {
    const char* what;
    const char* owner;
    const char* project;
    const char* stage;
    const char* resolution;
    bool found;
  };
  const Case cases[] = {
      {"unknown project", "o1", "nope", nullptr, nullptr, false},
      {"another owner's project", "o2", "p1", nullptr, nullptr, false},
      {"migration not yet hidden", "o1", "p1", "VERIFIED", "ACTIVE", false},
      {"migration rolled back", "o1", "p1", "LEGACY_HIDDEN", "ROLLED_BACK", false},
      {"migration finished", "o1", "p1", "LEGACY_HIDDEN", "ACTIVE", true},
  };
  for (const auto& c : cases) {
    // Both migration tables are emptied, so each case sees only the run it adds.
    sql("DELETE FROM spatial_migration_backups; DELETE FROM spatial_migration_runs;");
    if (c.stage != nullptr) add_run("run1", "o1", "p1", c.stage, c.resolution);
    auto result = append_revision(*store, c.owner, c.project, revision(1, {command("c1", "k1")}));
    // Success is expected only when the project is visible to this owner.
    EXPECT_EQ(result.has_value(), c.found) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().kind, StoreErrorKind::NotFound) << c.what;
      // Unknown, foreign and mid-migration projects get the same kind and message, so the reply
      // does not tell them apart.
      EXPECT_EQ(result.error().message, "not found") << c.what;
    }
  }
}

// ---- Migration appends and the contract ----------------------------------------------------------

const std::string CHECKSUM = digest('c');

// An import that meets the contract for project "mp", CHECKSUM and "backup-run1". The arguments
// let callers build a report that names another project or backup.
RevisionAppendRecord migration_record(const std::string& project = "mp", const std::string& backup = "backup-run1") {
  // The same snapshot text goes into the revision and, wrapped, into the command payload; the
  // contract compares the two.
  const std::string snapshot = R"({"rooms":[{"id":"a","w":2.5}],"unit":"m"})";
  return RevisionAppendRecord{
      .id = "m-r1",
      .revision_number = 1,
      .parent_revision_id = std::nullopt,
      .parent_content_hash = std::nullopt,
      .schema_version = 2,
      .content_hash = digest('7'),
      .normalized_snapshot_json = snapshot,
      .verification_state = "DRAFT",
      .provenance_digest = digest('d'),
      .engine_provenance_json =
          R"({"adapter":"floorPlanV1ToSpatialProject","inventoryChecksum":")" + CHECKSUM + R"(","migrationVersion":1})",
      .author_json = R"({"id":"legacy-vastu-migration-v1","kind":"migration"})",
      .reason = "Loss-safe import of legacy Vastu floorplan",
      .migration_report_json = R"({"backupId":")" + backup + R"(","inventoryChecksum":")" + CHECKSUM +
                               R"(","migrationVersion":1,"projectId":")" + project + R"(","sources":[]})",
      .created_at = "2026-04-01T00:00:00Z",
      .commands = {CommandAppendRecord{
          .id = "m-c1",
          .actor_json = R"({"id":"legacy-vastu-migration-v1","kind":"migration"})",
          .user_id = std::nullopt,
          .device_id = "legacy-vastu-migration-v1",
          .idempotency_key = "import-1",
          .base_revision_hash = std::nullopt,
          .type = "snapshot.initialize",
          .schema_version = 1,
          .normalized_payload_json = R"({"snapshot":)" + snapshot + "}",
          .payload_hash = digest('e'),
      }},
  };
}

// Each case changes one thing about a valid import. Every rule is checked against the expected
// project, checksum and backup.
TEST(MigrationContract, EveryRuleIsEnforced) {
  struct Case {
    const char* what;
    std::function<void(RevisionAppendRecord&)> change;
    bool holds;
  };
  const Case cases[] = {
      {"the import as built", [](RevisionAppendRecord&) {}, true},
      {"members of every object in another order",
       [](RevisionAppendRecord& r) {
         // Reordering author members and the nested snapshot members still holds, so these are
         // compared as JSON values.
         r.author_json = R"({"kind":"migration","id":"legacy-vastu-migration-v1"})";
         r.commands[0].normalized_payload_json = R"({"snapshot":{"unit":"m","rooms":[{"w":2.5,"id":"a"}]}})";
       },
       true},
      {"sources with entries",
       [](RevisionAppendRecord& r) {
         // Entries inside sources are not checked, only that sources is an array.
         r.migration_report_json = R"({"backupId":"backup-run1","inventoryChecksum":")" + CHECKSUM +
                                   R"(","migrationVersion":1,"projectId":"mp","sources":[{"k":1}]})";
       },
       true},
      {"no commands", [](RevisionAppendRecord& r) { r.commands.clear(); }, false},
      {"two commands", [](RevisionAppendRecord& r) { r.commands.push_back(r.commands[0]); }, false},
      {"revision number 2", [](RevisionAppendRecord& r) { r.revision_number = 2; }, false},
      {"a parent", [](RevisionAppendRecord& r) { r.parent_revision_id = "x"; }, false},
      {"schema version 3", [](RevisionAppendRecord& r) { r.schema_version = 3; }, false},
      {"verified state", [](RevisionAppendRecord& r) { r.verification_state = "VERIFIED"; }, false},
      {"another reason", [](RevisionAppendRecord& r) { r.reason += "."; }, false},
      {"author with a display name",
       [](RevisionAppendRecord& r) {
         // The author must have exactly id and kind, and nothing more.
         r.author_json = R"({"id":"legacy-vastu-migration-v1","kind":"migration","name":"M"})";
       },
       false},
      {"author that is not JSON", [](RevisionAppendRecord& r) { r.author_json = "migration"; }, false},
      {"command actor with a display name",
       [](RevisionAppendRecord& r) {
         r.commands[0].actor_json = R"({"id":"legacy-vastu-migration-v1","kind":"migration","name":"M"})";
       },
       false},
      {"command with a user id", [](RevisionAppendRecord& r) { r.commands[0].user_id = "u"; }, false},
      {"command from another device", [](RevisionAppendRecord& r) { r.commands[0].device_id = "d"; }, false},
      {"command with a base hash", [](RevisionAppendRecord& r) { r.commands[0].base_revision_hash = digest('1'); },
       false},
      {"another command type", [](RevisionAppendRecord& r) { r.commands[0].type = "room.add"; }, false},
      {"command schema 2", [](RevisionAppendRecord& r) { r.commands[0].schema_version = 2; }, false},
      {"provenance with a fourth member",
       [](RevisionAppendRecord& r) {
         // The provenance must have exactly its three members.
         r.engine_provenance_json = R"({"adapter":"floorPlanV1ToSpatialProject","extra":0,"inventoryChecksum":")" +
                                    CHECKSUM + R"(","migrationVersion":1})";
       },
       false},
      {"provenance version written 1.0",
       [](RevisionAppendRecord& r) {
         // 1.0 is refused even though it equals 1: the version must be written as an integer.
         r.engine_provenance_json = R"({"adapter":"floorPlanV1ToSpatialProject","inventoryChecksum":")" + CHECKSUM +
                                    R"(","migrationVersion":1.0})";
       },
       false},
      {"provenance of another inventory",
       [](RevisionAppendRecord& r) {
         // The provenance checksum must be the expected one.
         r.engine_provenance_json = R"({"adapter":"floorPlanV1ToSpatialProject","inventoryChecksum":")" + digest('1') +
                                    R"(","migrationVersion":1})";
       },
       false},
      {"no report", [](RevisionAppendRecord& r) { r.migration_report_json.reset(); }, false},
      {"sources as an object",
       [](RevisionAppendRecord& r) {
         // sources must be an array; an object fails.
         r.migration_report_json = R"({"backupId":"backup-run1","inventoryChecksum":")" + CHECKSUM +
                                   R"(","migrationVersion":1,"projectId":"mp","sources":{}})";
       },
       false},
      {"report version as a string",
       [](RevisionAppendRecord& r) {
         // migrationVersion must be a number, not a string.
         r.migration_report_json = R"({"backupId":"backup-run1","inventoryChecksum":")" + CHECKSUM +
                                   R"(","migrationVersion":"1","projectId":"mp","sources":[]})";
       },
       false},
      {"report of another backup",
       [](RevisionAppendRecord& r) {
         *r.migration_report_json = migration_record("mp", "b2").migration_report_json.value();
       },
       false},
      {"report of another project",
       [](RevisionAppendRecord& r) { *r.migration_report_json = migration_record("p9").migration_report_json.value(); },
       false},
      {"payload with a second member",
       [](RevisionAppendRecord& r) {
         // The payload may hold only its snapshot member.
         r.commands[0].normalized_payload_json = R"({"snapshot":{"rooms":[{"id":"a","w":2.5}],"unit":"m"},"x":1})";
       },
       false},
      {"payload snapshot differing from the revision's",
       [](RevisionAppendRecord& r) {
         // A payload snapshot that differs in one value from the revision's fails.
         r.commands[0].normalized_payload_json = R"({"snapshot":{"rooms":[{"id":"a","w":2.5}],"unit":"ft"}})";
       },
       false},
  };
  for (const auto& c : cases) {
    RevisionAppendRecord record = migration_record();
    c.change(record);
    auto checked = check_migration_revision_contract(record, "mp", CHECKSUM, "backup-run1");
    EXPECT_EQ(checked.has_value(), c.holds) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, StoreErrorKind::Validation);
      EXPECT_EQ(checked.error().message, "migration revision contract is invalid");
      // Contract failures carry no detail.
      EXPECT_FALSE(checked.error().detail);
    }
  }
}

// Every case fails and stores no revision. Only a run past its import with a backup and the right
// checksum counts as found, which makes it a stage Conflict; all the others are NotFound.
TEST_F(AppendTest, MigrationAppendNeedsAnActiveRunWithABackup) {
  struct Case {
    const char* what;
    const char* stage;
    const char* resolution;
    bool backup;
    std::string project;
    std::string checksum;
    // NotFound unless a case names Conflict.
    StoreErrorKind kind = StoreErrorKind::NotFound;
  };
  const Case cases[] = {
      {"inventoried", "INVENTORIED", "ACTIVE", true, "mp", CHECKSUM},
      {"backup complete", "BACKUP_COMPLETE", "ACTIVE", true, "mp", CHECKSUM},
      {"no backup", "PROJECT_CREATED", "ACTIVE", false, "mp", CHECKSUM},
      {"rolled back", "PROJECT_CREATED", "ROLLED_BACK", true, "mp", CHECKSUM},
      // The run is found, only too late: the stage conflict the migration's own append answers.
      {"legacy hidden", "LEGACY_HIDDEN", "ACTIVE", true, "mp", CHECKSUM, StoreErrorKind::Conflict},
      {"legacy hidden without a backup", "LEGACY_HIDDEN", "ACTIVE", false, "mp", CHECKSUM},
      {"legacy hidden, rolled back", "LEGACY_HIDDEN", "ROLLED_BACK", true, "mp", CHECKSUM},
      {"another project", "PROJECT_CREATED", "ACTIVE", true, "p1", CHECKSUM},
      {"another checksum", "PROJECT_CREATED", "ACTIVE", true, "mp", digest('9')},
      {"another checksum, legacy hidden", "LEGACY_HIDDEN", "ACTIVE", true, "mp", digest('9')},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, so runs and projects from earlier cases are gone.
    TearDown();
    SetUp();
    add_project("mp", "o1");
    add_project("p1", "o1");
    // The run always belongs to "mp". The p1 case therefore appends under a run bound to another
    // project.
    add_run("run1", "o1", "mp", c.stage, c.resolution, c.backup);
    // The report names the project appended to, so the contract check passes and the run binding
    // decides the outcome.
    auto result = append_revision(*store, "o1", c.project, migration_record(c.project),
                                  MigrationAppendContext{"run1", c.checksum});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
    if (c.kind == StoreErrorKind::Conflict) {
      EXPECT_EQ(result.error().detail_kind(), "migration_revision_stage_conflict") << c.what;
    }
    EXPECT_EQ(count("SELECT count(*) FROM spatial_revisions"), 0) << c.what;
  }
}

TEST_F(AppendTest, MigrationAppendImportsOnceThenOnlyReplays) {
  add_project("mp", "o1");
  add_run("run1", "o1", "mp", "PROJECT_CREATED");
  // Binds each migration append to run1 and the expected checksum.
  const MigrationAppendContext binding{"run1", CHECKSUM};

  auto broken = migration_record();
  broken.reason = "manual";
  // A record that breaks the contract is refused before anything is stored.
  auto refused = append_revision(*store, "o1", "mp", broken, binding);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "migration revision contract is invalid");

  auto imported = append_revision(*store, "o1", "mp", migration_record(), binding);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_FALSE(imported->replayed);
  // The head takes the import's id, hash, number one and creation time.
  EXPECT_EQ(head("mp"), (Head{"m-r1", digest('7'), 1, "2026-04-01T00:00:00Z"}));
  // The project stays hidden from the owner while its run is under way.
  EXPECT_FALSE(append_revision(*store, "o1", "mp", migration_record()));

  // Moves the run past its import stage. The stored import is still answered as a replay, but a
  // new import is refused.
  sql("UPDATE spatial_migration_runs SET stage = 'REVISIONS_IMPORTED'");
  auto again = append_revision(*store, "o1", "mp", migration_record(), binding);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  auto other = migration_record();
  // Both the key and the id change, so this is a new import rather than a partial replay of
  // import-1.
  other.commands[0].idempotency_key = "import-2";
  other.commands[0].id = "m-c2";
  expect_conflict(append_revision(*store, "o1", "mp", other, binding), "migration_revision_stage_conflict",
                  "new import past PROJECT_CREATED");
  // The contract is checked for replays too.
  auto broken_replay = migration_record();
  broken_replay.reason = "manual";
  auto refused_replay = append_revision(*store, "o1", "mp", broken_replay, binding);
  ASSERT_FALSE(refused_replay);
  // The replay path still applies the contract, refusing with Validation.
  EXPECT_EQ(refused_replay.error().kind, StoreErrorKind::Validation);
}

// After an import, verification rebuilds the revision from storage and returns it with its
// project, the head and its ordered commands.
TEST_F(AppendTest, VerificationRebuildsTheImportedRevision) {
  add_project("mp", "o1");
  add_run("run1", "o1", "mp", "PROJECT_CREATED");
  ASSERT_TRUE(append_revision(*store, "o1", "mp", migration_record(), MigrationAppendContext{"run1", CHECKSUM}));
  {
    auto writer = store->lock_writer();
    // Needs the writer connection, taken under the lock for the whole block.
    auto verified = verify_migration_revision(writer.connection(), "o1", "run1");
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->project_id, "mp");
    const RevisionAppendRecord expected = migration_record();
    const RevisionAppendRecord& got = verified->revision;
    EXPECT_EQ(got.id, expected.id);
    EXPECT_EQ(got.content_hash, expected.content_hash);
    // The report text comes back exactly as appended.
    EXPECT_EQ(got.migration_report_json, expected.migration_report_json);
    ASSERT_EQ(got.commands.size(), 1u);
    EXPECT_EQ(got.commands[0].id, "m-c1");
    EXPECT_EQ(got.commands[0].idempotency_key, "import-1");
    EXPECT_EQ(got.commands[0].normalized_payload_json, expected.commands[0].normalized_payload_json);
    // The head as stored and its commands in ordinal order come along for the migration to rebuild from.
    EXPECT_EQ(verified->head.id, expected.id);
    EXPECT_EQ(verified->head.project_id, "mp");
    EXPECT_EQ(verified->head.ordered_command_ids, (std::vector<std::string>{"m-c1"}));
    ASSERT_EQ(verified->commands.size(), 1u);
    EXPECT_EQ(verified->commands[0].ordinal, 0);
    EXPECT_EQ(verified->commands[0].command.id, "m-c1");
    EXPECT_TRUE(require_migration_revision(writer.connection(), "o1", "run1"));
    // A wrong owner and an unknown run give the same contract-invalid detail.
    for (auto [owner, run] : {std::pair{"o2", "run1"}, std::pair{"o1", "run9"}}) {
      auto refused = verify_migration_revision(writer.connection(), owner, run);
      ASSERT_FALSE(refused);
      EXPECT_EQ(detail_json(*refused.error().detail), R"({"kind":"migration_revision_contract_invalid"})");
    }
  }

  // User work after the import, or a rolled-back run, no longer verifies.
  sql("UPDATE spatial_migration_runs SET stage = 'LEGACY_HIDDEN'");
  auto later = revision(2, {command("u-c1", "u-k1")}, "m-");
  // The parent hash is set to the import's, which the compare-and-set needs to match the head.
  later.parent_content_hash = digest('7');
  ASSERT_TRUE(append_revision(*store, "o1", "mp", later));
  // A user revision on top of the import is enough to fail the requirement, and a rolled-back run
  // fails it too. Both give Conflict.
  for (const char* change : {"", "UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'"}) {
    // An empty entry means no extra change for that pass.
    if (*change != '\0') sql(change);
    auto writer = store->lock_writer();
    auto refused = require_migration_revision(writer.connection(), "o1", "run1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreErrorKind::Conflict);
    EXPECT_EQ(detail_json(*refused.error().detail), R"({"kind":"migration_revision_contract_invalid"})");
  }
}

}  // namespace
}  // namespace vl::store::test
