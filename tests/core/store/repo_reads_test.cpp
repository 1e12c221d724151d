// Projects under the visibility rule, key envelopes, revision reads, artifacts and key rotations.
#include "repo_fixture.hpp"
#include "vl/json/writer.hpp"

namespace vl::store::test {
namespace {

// Keeps the rows' order, so list order can be compared directly.
std::vector<std::string> ids_of(const std::vector<ProjectRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Every owner-facing read agrees on whether a project is visible, whatever a migration run says.
TEST_F(RepoTest, VisibilityFollowsEveryRunStageAndResolution) {
  // One run setting and whether the project must be visible under it.
  struct Case {
    const char* stage;
    const char* resolution;
    bool visible;
  };
  std::vector<Case> cases;
  // Seven stages times two resolutions give 14 cases.
  for (const char* stage : {"INVENTORIED", "BACKUP_COMPLETE", "PROJECT_CREATED", "REVISIONS_IMPORTED",
                            "ARTIFACTS_IMPORTED", "VERIFIED", "LEGACY_HIDDEN"}) {
    // hidden_stage is true for every stage except LEGACY_HIDDEN. So an ACTIVE run leaves the
    // project visible only at LEGACY_HIDDEN, and a ROLLED_BACK run is expected to hide it at every
    // stage.
    bool hidden_stage = std::string_view(stage) != "LEGACY_HIDDEN";
    cases.push_back({stage, "ACTIVE", !hidden_stage});
    cases.push_back({stage, "ROLLED_BACK", false});
  }
  int n = 0;
  for (const auto& c : cases) {
    // A new project and run per case keeps earlier cases' runs from touching this one.
    std::string project = "p" + std::to_string(n);
    std::string run = "run" + std::to_string(n);
    add_project(project, "o1");
    // Using the project id as revision prefix gives p0r1, p1r1 and so on, which keeps revision ids
    // unique across the projects in this test.
    ASSERT_TRUE(append_revision(*store, "o1", project, revision(1, {command("c-" + project, "k1")}, project)));
    ASSERT_TRUE(insert_artifact(*store, artifact_for("a" + project, project, project + "r1", "o1")));
    // n runs from 0 to 13 over the 16 characters, so each run gets its own inventory checksum.
    add_run(run, "o1", project, c.stage, c.resolution, true, "0123456789abcdef"[n]);
    ++n;

    // The guard is taken after this pass's helpers and ends with the pass. The next pass's helpers
    // then take the writer themselves.
    auto writer = store->lock_writer();
    auto visible = select_visible_project(writer.connection(), "o1", project);
    ASSERT_TRUE(visible);
    EXPECT_EQ(visible->has_value(), c.visible) << c.stage << " " << c.resolution;
    // select_project, select_artifact and select_current_key_envelope_for_migration ignore runs
    // and see the row in every case. The visible reads and select_current_key_version must match
    // c.visible.
    auto unfiltered = select_project(writer.connection(), "o1", project);
    ASSERT_TRUE(unfiltered);
    EXPECT_TRUE(unfiltered->has_value());
    auto listed = select_visible_projects(writer.connection(), "o1");
    ASSERT_TRUE(listed);
    auto in_list = ids_of(*listed);
    EXPECT_EQ(std::find(in_list.begin(), in_list.end(), project) != in_list.end(), c.visible) << c.stage;
    EXPECT_EQ(select_current_key_version(writer.connection(), "o1", project)->has_value(), c.visible);
    EXPECT_EQ(select_visible_artifact(writer.connection(), "o1", "a" + project)->has_value(), c.visible);
    EXPECT_TRUE(select_artifact(writer.connection(), "o1", "a" + project)->has_value());
    EXPECT_TRUE(select_current_key_envelope_for_migration(writer.connection(), "o1", project)->has_value());
  }
}

TEST_F(RepoTest, OwnerScopedReadsAndListOrder) {
  // Expected list is c first for its later created_at, then a before b, which share a created_at
  // and are ordered by id. z belongs to o2, gone is deleted and hid is hidden.
  add_project("b", "o1", "2026-01-02");
  add_project("a", "o1", "2026-01-02");
  add_project("c", "o1", "2026-01-03");
  add_project("z", "o2", "2026-01-09");
  add_project("gone", "o1", "2026-01-09");
  sql("UPDATE zizav_ivevi_projects SET deleted_at = 'x' WHERE id = 'gone'");
  // One hiding run among runs that do not hide is enough.
  add_project("hid", "o1", "2026-01-09");
  // Both runs are ACTIVE and carry different checksum characters.
  add_run("r-ok", "o1", "hid", "LEGACY_HIDDEN", "ACTIVE", true, '1');
  add_run("r-bad", "o1", "hid", "VERIFIED", "ACTIVE", true, '2');

  auto writer = store->lock_writer();
  auto listed = select_visible_projects(writer.connection(), "o1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"c", "a", "b"}));
  // An owner with no projects gets an empty list, not an error.
  EXPECT_TRUE(select_visible_projects(writer.connection(), "nobody")->empty());
  // Visibility is scoped by owner: o2 cannot see o1's project a.
  EXPECT_FALSE(select_visible_project(writer.connection(), "o2", "a")->has_value());
  // Even the unfiltered read skips a project whose deleted_at is set.
  EXPECT_FALSE(select_project(writer.connection(), "o1", "gone")->has_value());

  // Row 0 is c. It has no organization and no appended revision, so its active revision number is
  // 0 with no id, and updated_at equals created_at.
  const ProjectRow& row = (*listed)[0];
  EXPECT_EQ(row.owner_id, "o1");
  EXPECT_FALSE(row.organization_id);
  EXPECT_EQ(row.active_revision_number, 0);
  EXPECT_FALSE(row.active_revision_id);
  EXPECT_EQ(row.created_at, "2026-01-03");
  EXPECT_EQ(row.updated_at, "2026-01-03");
  EXPECT_FALSE(row.deleted_at);
}

TEST_F(RepoTest, ProjectAndEnvelopeInsertsRefuseDuplicates) {
  add_project("p1", "o1");
  sql("UPDATE zizav_ivevi_projects SET deleted_at = 'x' WHERE id = 'p1'");
  auto writer = store->lock_writer();
  Connection& db = writer.connection();
  // An id once stored is never stored again: not for another owner, not after deletion.
  for (const char* owner : {"o1", "o2"}) {
    // Both attempts get the same project_id_conflict detail, whichever owner tries.
    auto again = insert_project(db, NewProject{"p1", owner, "org", "T", "r", "en", "m", "t"});
    ASSERT_FALSE(again);
    EXPECT_EQ(detail_json(*again.error().detail), R"({"kind":"project_id_conflict"})");
  }
  // A fresh id goes through, and the organization id passed in is stored and read back.
  ASSERT_TRUE(insert_project(db, NewProject{"p2", "o1", "org-1", "T", "r", "en", "m", "t2"}));
  EXPECT_EQ(*select_project(db, "o1", "p2").value()->organization_id, "org-1");

  // p2 was inserted directly, so it has no envelope yet and this version-1 envelope is its first.
  KeyEnvelopeRow second{"p2", 1, "AES-256-GCM", std::vector<std::uint8_t>(12), std::vector<std::uint8_t>(48), "t"};
  ASSERT_TRUE(insert_key_envelope(db, second));
  second.key_version = 2;  // a second current envelope for the project
  auto duplicate = insert_key_envelope(db, second);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, StoreErrorKind::Storage);
  // The second current envelope is refused by the database. It surfaces as a generic Storage error
  // with code OTHER, not as a conflict kind.
  EXPECT_EQ(detail_json(*duplicate.error().detail), R"({"sqlite_code":"OTHER"})");
}

TEST_F(RepoTest, KeyEnvelopeLoads) {
  add_project("p1", "o1");
  // Raw row for version 2 with is_current 0, a 64-byte ciphertext and created_at 'k2'. Version 1
  // stays the current one.
  sql("INSERT INTO spatial_project_key_envelopes VALUES ('p1',2,'AES-256-GCM',zeroblob(12),zeroblob(64),0,'k2')");
  auto one = load_key_envelope(*store, "o1", "p1", 1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->nonce, std::vector<std::uint8_t>(12, 1));
  EXPECT_EQ((*one)->ciphertext.size(), 48u);
  auto two = load_key_envelope(*store, "o1", "p1", 2);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->created_at, "k2");
  // A missing version, or another owner, gives an empty result rather than an error.
  EXPECT_FALSE(load_key_envelope(*store, "o1", "p1", 3)->has_value());
  EXPECT_FALSE(load_key_envelope(*store, "o2", "p1", 1)->has_value());
  auto current = load_current_key_envelope(*store, "o1", "p1");
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->key_version, 1);
}

TEST(CommandIds, StrictDecoding) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> ids;
  };
  using Ids = std::vector<std::string>;
  // Accepted inputs: arrays of strings with any JSON whitespace between tokens, duplicates kept in
  // order, escapes decoded into UTF-8, and the empty array. Refused inputs: empty or blank text,
  // non-string elements, objects, null, text after the array, a trailing comma, an unknown escape
  // and a lone string.
  const Case cases[] = {
      {R"(["c1","c2"])", Ids{"c1", "c2"}},
      {" \n\t[ \"b\" ,\r\n \"a\" , \"b\" ] \n", Ids{"b", "a", "b"}},
      {R"(["\u00e9\n"])", Ids{"\xc3\xa9\n"}},
      {"[]", Ids{}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {R"(["a",null])", std::nullopt},
      {R"(["a"] x)", std::nullopt},
      {R"(["a"],)", std::nullopt},
      {R"(["\x"])", std::nullopt},
      {"\"a\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_command_ids(c.text), c.ids) << c.text;
}

TEST_F(RepoTest, RevisionReadDecodesIdsAndFailsOnAnUndecodableList) {
  add_project("p1", "o1");
  // With no prefix the revision id is r1, and its commands are stored as the ordered id list c1,
  // c2.
  auto first = append_revision(*store, "o1", "p1", revision(1, {command("c1", "k1"), command("c2", "k2")}));
  ASSERT_TRUE(first);
  auto writer = store->lock_writer();
  Connection& db = writer.connection();
  auto read = select_revision(db, "p1", "r1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->ordered_command_ids, (std::vector<std::string>{"c1", "c2"}));
  // Revision 1 has no parent and no migration report.
  EXPECT_FALSE((*read)->parent_revision_id);
  EXPECT_FALSE((*read)->parent_content_hash);
  EXPECT_FALSE((*read)->migration_report_json);
  // A revision is found only under its own project.
  EXPECT_FALSE(select_revision(db, "other", "r1")->has_value());
  EXPECT_FALSE(select_revision(db, "p1", "r9")->has_value());

  // Stored by hand (the store itself never writes such a list): numbers instead of ids.
  ASSERT_TRUE(db.execute_batch(
      "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, parent_content_hash,"
      " schema_version, content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state,"
      " provenance_digest, engine_provenance_json, author_json, reason, created_at) VALUES ('bad','p1',2,'r1','" +
      digest('1') + "',2,'" + digest('9') + "','{}',' [1, 2] ','DRAFT','" + digest('d') + "','{}','{}','r','t')"));
  auto bad = select_revision(db, "p1", "bad");
  // The undecodable list fails the whole read as Storage OTHER instead of giving an empty or
  // partial list.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::Storage);
  EXPECT_EQ(detail_json(*bad.error().detail), R"({"sqlite_code":"OTHER"})");
}

TEST_F(RepoTest, ArtifactInsertTakesAnIdOnceAndKeepsVisibility) {
  add_project("p1", "o1");
  add_project("p2", "o1");
  ASSERT_TRUE(append_revision(*store, "o1", "p1", revision(1, {command("c1", "k1")})));
  // Prefix p2- makes this revision p2-r1, distinct from p1's r1.
  ASSERT_TRUE(append_revision(*store, "o1", "p2", revision(1, {command("c2", "k2")}, "p2-")));

  ArtifactRow artifact = artifact_for("a1", "p1", "r1", "o1");
  auto stored = insert_artifact(*store, artifact);
  ASSERT_TRUE(stored) << stored.error().message;
  // The insert hands back the row it stored, equal field by field to the input.
  EXPECT_EQ(*stored, artifact);
  auto read = get_artifact(*store, "o1", "a1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, artifact);
  EXPECT_FALSE(get_artifact(*store, "o2", "a1")->has_value());

  // A taken identifier is a conflict whatever the row holds, the same bytes included: whether a
  // put repeats the stored one is judged by the put, from the opened payload.
  std::vector<std::pair<const char*, std::function<void(ArtifactRow&)>>> changes = {
      {"the same row", [](ArtifactRow&) {}},
      {"updated_at", [](ArtifactRow& a) { a.updated_at = "2026-02-02"; }},
      {"empty media id", [](ArtifactRow& a) { a.media_asset_id = ""; }},
      {"nonce", [](ArtifactRow& a) { a.nonce[11] ^= 1; }},
      {"ciphertext", [](ArtifactRow& a) { a.ciphertext.push_back(0); }},
      {"manifest bytes", [](ArtifactRow& a) { a.storage_manifest_json = R"({"chunks": 1})"; }},
      {"key version", [](ArtifactRow& a) { a.key_version = 2; }},
      {"kind", [](ArtifactRow& a) { a.kind = "OTHER"; }},
  };
  // Each variant is a copy of the stored row with one change, and none of them may be written.
  for (const auto& [what, change] : changes) {
    ArtifactRow changed = artifact;
    change(changed);
    auto refused = insert_artifact(*store, changed);
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().kind, StoreErrorKind::Conflict) << what;
    EXPECT_EQ(refused.error().message, "spatial repository conflict");
    EXPECT_EQ(detail_json(*refused.error().detail), R"({"kind":"artifact_id_conflict"})") << what;
  }
  // After all the refusals, only a1 is stored.
  EXPECT_EQ(count("SELECT count(*) FROM spatial_artifacts"), 1);

  // The artifact's revision must be one of the owner's visible project.
  struct Target {
    const char* what;
    std::string project, revision, owner;
  };
  const Target targets[] = {
      {"revision of another project", "p1", "p2-r1", "o1"},
      {"revision that does not exist", "p1", "r7", "o1"},
      {"another owner's project", "p1", "r1", "o2"},
      {"project that does not exist", "p9", "r1", "o1"},
  };
  // Every bad target gives the same NotFound with message "not found", whether the revision, the
  // project or the owner is wrong.
  for (const auto& t : targets) {
    auto refused = insert_artifact(*store, artifact_for("a2", t.project, t.revision, t.owner));
    ASSERT_FALSE(refused) << t.what;
    EXPECT_EQ(refused.error().kind, StoreErrorKind::NotFound) << t.what;
    EXPECT_EQ(refused.error().message, "not found");
  }

  // Hidden by a migration run: the revision exists but is not the owner's to write to or read.
  add_run("run1", "o1", "p1", "VERIFIED");
  auto hidden = insert_artifact(*store, artifact_for("a3", "p1", "r1", "o1"));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind, StoreErrorKind::NotFound);
  // get_artifact follows visibility, while select_artifact in the block still sees a1. The block
  // ends the writer guard before sql() below takes the writer.
  EXPECT_FALSE(get_artifact(*store, "o1", "a1")->has_value());
  {
    auto writer = store->lock_writer();
    EXPECT_TRUE(select_artifact(writer.connection(), "o1", "a1")->has_value());
  }
  // At LEGACY_HIDDEN the same ACTIVE run stops hiding p1, so a1 is readable again.
  sql("UPDATE spatial_migration_runs SET stage = 'LEGACY_HIDDEN'");
  EXPECT_TRUE(get_artifact(*store, "o1", "a1")->has_value());
  // Deleting the project hides its artifact, but the row stays. The count below is still 1 because
  // a3 was never written.
  sql("UPDATE zizav_ivevi_projects SET deleted_at = 'x' WHERE id = 'p1'");
  EXPECT_FALSE(get_artifact(*store, "o1", "a1")->has_value());
  EXPECT_EQ(count("SELECT count(*) FROM spatial_artifacts"), 1);
}

TEST_F(RepoTest, ArtifactInsertFailingInSqliteLeavesNothing) {
  add_project("p1", "o1");
  ASSERT_TRUE(append_revision(*store, "o1", "p1", revision(1, {command("c1", "k1")})));
  ArtifactRow artifact = artifact_for("a1", "p1", "r1", "o1");
  artifact.key_version = 5;  // no such envelope
  auto refused = insert_artifact(*store, artifact);
  ASSERT_FALSE(refused);
  EXPECT_EQ(detail_json(*refused.error().detail), R"({"sqlite_code":"OTHER"})");
  // Retrying the same id succeeds, which shows the failed insert left no row behind. A leftover
  // row would have made this an artifact_id_conflict.
  artifact.key_version = 1;
  artifact.media_asset_id = "m1";
  ASSERT_TRUE(insert_artifact(*store, artifact));
  EXPECT_EQ(get_artifact(*store, "o1", "a1").value()->media_asset_id, "m1");
}

// ---- Key rotations -------------------------------------------------------------------------------

class RotationTest : public RepoTest {
public:
  void rotation(const std::string& project, int from, int target, const std::string& phase,
                const std::string& started) {
    // Inserts a raw rotation row; 'u0' fills its last column.
    sql("INSERT INTO spatial_project_key_rotations VALUES ('" + project + "'," + std::to_string(from) + "," +
        std::to_string(target) + ",'" + phase + "','" + started + "','u0')");
  }
  void envelope(const std::string& project, int version, const std::string& created) {
    // Inserts a non-current envelope (is_current 0) for the given version.
    sql("INSERT INTO spatial_project_key_envelopes VALUES ('" + project + "'," + std::to_string(version) +
        ",'AES-256-GCM',zeroblob(12),zeroblob(48),0,'" + created + "')");
  }
  // Gives envelope versions with their is_current flags in version order, then the rotation's
  // phase@updated_at, or '-' when there is no rotation row. After completing a rotation from 1 to
  // 2 it reads 1:0,2:1 COMPLETE@<created_at of envelope 2>.
  std::string state(const std::string& project) {
    return text_of(
        "SELECT (SELECT group_concat(key_version || ':' || is_current, ',') FROM (SELECT * FROM"
        " spatial_project_key_envelopes WHERE project_id = '" +
        project +
        "' ORDER BY key_version)) || ' ' ||"
        " coalesce((SELECT phase || '@' || updated_at FROM spatial_project_key_rotations WHERE project_id = '" +
        project + "'), '-')");
  }
};

TEST_F(RotationTest, PendingRotationsAreListedInStartOrder) {
  const char* projects[] = {"pa", "pb", "pc", "pd", "pe", "pf"};
  for (const char* p : projects) {
    // Only pf belongs to o2. Every project gets a version-2 envelope so its rotation to 2 has a
    // target.
    add_project(p, p == std::string("pf") ? "o2" : "o1");
    envelope(p, 2, "k2");
  }
  rotation("pb", 1, 2, "PREPARED", "2026-03-02");
  rotation("pa", 1, 2, "REWRAPPING", "2026-03-02");  // same start: by project id
  rotation("pc", 1, 2, "PREPARED", "2026-03-01");
  rotation("pd", 1, 2, "COMPLETE", "2026-03-01");  // complete: not listed
  rotation("pe", 1, 2, "PREPARED", "2026-03-01");
  rotation("pf", 1, 2, "VERIFIED", "2026-03-05");  // another owner: listed too
  sql("UPDATE zizav_ivevi_projects SET deleted_at = 'x' WHERE id = 'pe'");
  add_project("ph", "o1");
  envelope("ph", 2, "k2");
  rotation("ph", 1, 2, "PREPARED", "2026-03-01");
  add_run("run-h", "o1", "ph", "ARTIFACTS_IMPORTED");  // hidden: not listed

  // Expected order is earliest start first, with ties broken by project id. pd is complete, pe is
  // deleted and ph is hidden by its run, so none of them appear. pf, owned by another owner, does
  // appear.
  auto pending = load_pending_key_rotations(*store);
  ASSERT_TRUE(pending);
  std::vector<std::string> order;
  // owner_id is filled from the project, since the rotation row holds none of the owners passed
  // here.
  for (const auto& row : *pending) order.push_back(row.project_id + "/" + row.owner_id + "/" + row.phase);
  EXPECT_EQ(order,
            (std::vector<std::string>{"pc/o1/PREPARED", "pa/o1/REWRAPPING", "pb/o1/PREPARED", "pf/o2/VERIFIED"}));
  EXPECT_EQ((*pending)[0].from_key_version, 1);
  EXPECT_EQ((*pending)[0].target_key_version, 2);
  EXPECT_EQ((*pending)[0].started_at, "2026-03-01");
}

TEST_F(RotationTest, CompletionSwapsTheCurrentKeyOnce) {
  add_project("p1", "o1");
  envelope("p1", 2, "created-k2");
  rotation("p1", 1, 2, "PREPARED", "s");
  // Completion makes version 2 current and version 1 not, marks the rotation COMPLETE, and sets
  // its updated_at to the target envelope's created_at.
  ASSERT_TRUE(complete_key_rotation(*store, "o1", "p1", 2));
  EXPECT_EQ(state("p1"), "1:0,2:1 COMPLETE@created-k2");
  // Confirming a completed rotation changes nothing.
  ASSERT_TRUE(complete_key_rotation(*store, "o1", "p1", 2));
  EXPECT_EQ(state("p1"), "1:0,2:1 COMPLETE@created-k2");
  // A COMPLETE rotation no longer counts as pending.
  EXPECT_TRUE(load_pending_key_rotations(*store)->empty());
}

TEST_F(RotationTest, CompletionConflictsLeaveEverythingAsItWas) {
  struct Case {
    const char* what;
    std::function<void(RotationTest&)> setup;
    std::string owner;
    std::int64_t target;
  };
  // Each case sets up a state completion must refuse. These are: no row, a wrong target or owner,
  // the REWRAPPING and VERIFIED phases, and a COMPLETE row whose target is not current. The rest
  // are a source key that is no longer current, a target with no envelope, and a hidden project.
  const Case cases[] = {
      {"no rotation row", [](RotationTest&) {}, "o1", 2},
      {"another target", [](RotationTest& t) { t.rotation("p1", 1, 2, "PREPARED", "s"); }, "o1", 3},
      {"another owner", [](RotationTest& t) { t.rotation("p1", 1, 2, "PREPARED", "s"); }, "o2", 2},
      {"rewrapping", [](RotationTest& t) { t.rotation("p1", 1, 2, "REWRAPPING", "s"); }, "o1", 2},
      {"verified", [](RotationTest& t) { t.rotation("p1", 1, 2, "VERIFIED", "s"); }, "o1", 2},
      {"complete but another key current", [](RotationTest& t) { t.rotation("p1", 1, 2, "COMPLETE", "s"); }, "o1", 2},
      {"leaving a key that is not current",
       [](RotationTest& t) {
         t.envelope("p1", 3, "k3");
         t.sql(
             "UPDATE spatial_project_key_envelopes SET is_current = 0 WHERE key_version = 1;"
             "UPDATE spatial_project_key_envelopes SET is_current = 1 WHERE key_version = 3;");
         t.rotation("p1", 1, 2, "PREPARED", "s");
       },
       "o1", 2},
      {"target envelope missing",
       [](RotationTest& t) {
         // Foreign keys are off only for this insert, so the rotation can name version 4, which
         // has no envelope.
         t.sql(
             "PRAGMA foreign_keys = OFF; INSERT INTO spatial_project_key_rotations VALUES"
             " ('p1',1,4,'PREPARED','s','u0'); PRAGMA foreign_keys = ON;");
       },
       "o1", 4},
      {"hidden project",
       [](RotationTest& t) {
         t.rotation("p1", 1, 2, "PREPARED", "s");
         t.add_run("run1", "o1", "p1", "VERIFIED");
       },
       "o1", 2},
  };
  for (const auto& c : cases) {
    // TearDown and SetUp open a new store file per case, because m_opened gives each SetUp its own
    // file name.
    TearDown();
    SetUp();
    add_project("p1", "o1");
    envelope("p1", 2, "k2");
    c.setup(*this);
    // Snapshot before the call. The refused completion must leave envelopes and rotation exactly
    // as they were.
    std::string before = state("p1");
    auto completed = complete_key_rotation(*store, c.owner, "p1", c.target);
    ASSERT_FALSE(completed) << c.what;
    EXPECT_EQ(detail_json(*completed.error().detail), R"({"kind":"key_rotation_conflict"})") << c.what;
    EXPECT_EQ(state("p1"), before) << c.what;
    auto writer = store->lock_writer();
    // A refusal must also leave no transaction open on the writer.
    EXPECT_FALSE(writer->in_transaction());
  }
}

}  // namespace
}  // namespace vl::store::test
