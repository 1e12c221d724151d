// The migrated project on a real encrypted store: its creation with the run's step to
// PROJECT_CREATED in one transaction, its replays up to VERIFIED, every refusal leaving the store as
// it was, and the read of the import revision a run's project holds.
#include "migration_fixture.hpp"

namespace vl::store::test {
namespace {

// The updated_at each creation passes. At PROJECT_CREATED the run's updated_at must equal it for a
// replay to match.
const std::string UPDATED = "2026-03-02T09:00:00Z";

class MigrationProjects : public MigrationTest {
public:
  // The owner defaults to o1, the same owner create passes. project_row("mp", "o2") therefore
  // gives a project of another owner.
  static NewProject project_row(const std::string& id = "mp", const std::string& owner = "o1") {
    return NewProject{id, owner, std::nullopt, "Legacy home", "residential", "en-IN", "metre", "2024-03-01T10:00:00Z"};
  }
  // Key version 1 with a 12-byte nonce and a 48-byte ciphertext of filler bytes. Creation refuses
  // any other version, as the "key version 2" case shows.
  static KeyEnvelopeRow envelope_row(const std::string& project = "mp", std::int64_t version = 1) {
    return KeyEnvelopeRow{project,
                          version,
                          "AES-256-GCM",
                          std::vector<std::uint8_t>(12, 5),
                          std::vector<std::uint8_t>(48, 6),
                          "2024-03-01T10:00:00Z"};
  }
  // Owner o1 and run run1 are fixed. The defaults form the one matching creation, and each
  // argument can be changed alone to provoke one mismatch.
  StoreResult<MigrationProjectCreation> create(const NewProject& project = project_row(),
                                               const KeyEnvelopeRow& envelope = envelope_row(),
                                               const std::string& updated_at = UPDATED,
                                               const std::string& checksum = RUN_CHECKSUM) {
    return create_migration_project(*store, "o1", "run1", checksum, updated_at, project, envelope);
  }
  // What a refused creation must have left alone: the projects, envelopes and the run's row.
  std::string state() {
    // Reads as projects/envelopes/stage/project/updated_at/resolution, for example
    // "1/1/PROJECT_CREATED/mp/" + UPDATED + "/ACTIVE" after a creation. COALESCE prints '-' while
    // the run has no project.
    return std::to_string(count("SELECT COUNT(*) FROM zizav_ivevi_projects")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM spatial_project_key_envelopes")) + "/" +
           text_of(
               "SELECT stage || '/' || COALESCE(project_id, '-') || '/' || updated_at || '/' || resolution FROM "
               "spatial_migration_runs WHERE id = 'run1'");
  }
  void backed_up() {
    // An empty project is stored as none, so the run sits at BACKUP_COMPLETE with no project and
    // one source, and its backup exists: the state a creation starts from.
    insert_run("BACKUP_COMPLETE", 1, "");
    insert_backup();
  }
};

TEST_F(MigrationProjects, CreationInsertsTheHiddenProjectAndMovesTheRun) {
  backed_up();
  auto created = create();
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->run.stage, MigrationStage::ProjectCreated);
  EXPECT_EQ(created->run.project_id, "mp");
  EXPECT_EQ(created->run.updated_at, UPDATED);
  // The run's created_at keeps the value insert_run wrote; only stage, project_id and updated_at
  // move.
  EXPECT_EQ(created->run.created_at, "t0");
  EXPECT_EQ(created->project.id, "mp");
  EXPECT_EQ(created->project.title, "Legacy home");
  EXPECT_EQ(created->project.created_at, "2024-03-01T10:00:00Z");
  EXPECT_EQ(created->project.updated_at, "2024-03-01T10:00:00Z");
  // A new project has no revision yet: its number is 0 and it has no active revision id.
  EXPECT_EQ(created->project.active_revision_number, 0);
  EXPECT_FALSE(created->project.active_revision_id);
  EXPECT_EQ(created->envelope.key_version, 1);
  EXPECT_EQ(created->envelope.ciphertext, std::vector<std::uint8_t>(48, 6));
  // The one envelope written is stored as the current one.
  EXPECT_EQ(count("SELECT is_current FROM spatial_project_key_envelopes WHERE project_id = 'mp'"), 1);
  EXPECT_EQ(state(), "1/1/PROJECT_CREATED/mp/" + UPDATED + "/ACTIVE");

  // Hidden from the ordinary reads until the run reaches LEGACY_HIDDEN.
  EXPECT_FALSE(get_project(*store, "o1", "mp").value());
  EXPECT_TRUE(list_projects(*store, "o1").value().empty());
  EXPECT_FALSE(load_current_key_envelope(*store, "o1", "mp").value());
  // Reached only through its run and the run's checksum.
  EXPECT_TRUE(load_migration_project(*store, "o1", "run1", RUN_CHECKSUM, "mp").value());
  set_stage("LEGACY_HIDDEN");
  EXPECT_TRUE(get_project(*store, "o1", "mp").value());
}

TEST_F(MigrationProjects, ReplaysWriteNothingAndAnswerTheRunAsItStands) {
  backed_up();
  auto created = create();
  ASSERT_TRUE(created);
  // Snapshot after the first creation, so the replay can be shown to write nothing.
  const std::string after = state();

  auto again = create();
  ASSERT_TRUE(again) << again.error().message;
  // The replay answers the run as stored, not a new one built from its arguments.
  EXPECT_EQ(again->run, created->run);
  EXPECT_EQ(again->project.id, "mp");
  EXPECT_EQ(state(), after);

  // At PROJECT_CREATED the run's updated_at is the creation's own: another one is a mismatch.
  auto later = create(project_row(), envelope_row(), "2026-03-02T09:00:01Z");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().detail_kind(), "migration_project_replay_mismatch");
  // Past it, any updated_at replays, and the run is answered at its stage.
  for (const char* stage : {"REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", "VERIFIED"}) {
    // No WHERE is needed because run1 is the only run. Setting updated_at to 't9' shows that the
    // replay returns the stored value, not the one it was given.
    sql(std::string("UPDATE spatial_migration_runs SET stage = '") + stage + "', updated_at = 't9'");
    auto replay = create(project_row(), envelope_row(), "2026-03-05T00:00:00Z");
    ASSERT_TRUE(replay) << stage;
    EXPECT_EQ(store::migration_stage_name(replay->run.stage), stage);
    EXPECT_EQ(replay->run.updated_at, "t9");
  }
  // Every replay above left the single project in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zizav_ivevi_projects"), 1);

  // A replay must be the same creation: every field of the project, and its first envelope.
  NewProject other_title = project_row();
  other_title.title = "Another title";
  EXPECT_EQ(create(other_title).error().detail_kind(), "migration_project_replay_mismatch");
  NewProject organised = project_row();
  organised.organization_id = "org-1";
  // An organization id where the creation had none also counts as a mismatch.
  EXPECT_EQ(create(organised).error().detail_kind(), "migration_project_replay_mismatch");
  // A changed envelope gives its own mismatch reason, separate from the project's.
  sql("UPDATE spatial_project_key_envelopes SET created_at = 'elsewhen'");
  EXPECT_EQ(create().error().detail_kind(), "migration_project_key_replay_mismatch");
  // The envelope is restored and the project soft-deleted. The replay then finds no live project,
  // so the answer is NotFound rather than a mismatch.
  sql("UPDATE spatial_project_key_envelopes SET created_at = '2024-03-01T10:00:00Z';"
      "UPDATE zizav_ivevi_projects SET deleted_at = 'gone'");
  auto deleted = create();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, StoreErrorKind::NotFound);
}

TEST_F(MigrationProjects, RefusalsLeaveTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::function<void(MigrationProjects&)> setup;
    std::function<StoreResult<MigrationProjectCreation>(MigrationProjects&)> call;
    StoreErrorKind kind;
    std::string reason;
  };
  const auto plain = [](MigrationProjects& t) { return t.create(); };
  const auto backed = [](MigrationProjects& t) { t.backed_up(); };
  // Each case has its own setup and call. Only the cases that reach a run carry a conflict reason.
  const Case cases[] = {
      {"a project of another owner", backed, [](MigrationProjects& t) { return t.create(project_row("mp", "o2")); },
       StoreErrorKind::Validation, ""},
      {"an envelope of another project", backed,
       [](MigrationProjects& t) { return t.create(project_row(), envelope_row("other")); }, StoreErrorKind::Validation,
       ""},
      {"an envelope of key version 2", backed,
       [](MigrationProjects& t) { return t.create(project_row(), envelope_row("mp", 2)); }, StoreErrorKind::Validation,
       ""},
      {"no run", [](MigrationProjects&) {}, plain, StoreErrorKind::NotFound, ""},
      {"another inventory", backed,
       [](MigrationProjects& t) { return t.create(project_row(), envelope_row(), UPDATED, digest('e')); },
       StoreErrorKind::Conflict, "migration_project_scope_conflict"},
      {"a rolled-back run",
       [](MigrationProjects& t) {
         t.backed_up();
         t.sql("UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'");
       },
       plain, StoreErrorKind::Conflict, "migration_project_scope_conflict"},
      {"no backup", [](MigrationProjects& t) { t.insert_run("BACKUP_COMPLETE", 1, ""); }, plain,
       StoreErrorKind::Conflict, "migration_project_prerequisite_missing"},
      {"a project recorded at BACKUP_COMPLETE",
       [](MigrationProjects& t) {
         // The run already names a project while still at BACKUP_COMPLETE, which counts as a
         // missing prerequisite, not a stage conflict.
         t.add_project("mp", "o1");
         t.insert_run("BACKUP_COMPLETE", 1, "mp");
         t.insert_backup();
       },
       plain, StoreErrorKind::Conflict, "migration_project_prerequisite_missing"},
      {"still INVENTORIED", [](MigrationProjects& t) { t.insert_run("INVENTORIED", 1, ""); }, plain,
       StoreErrorKind::Conflict, "migration_project_stage_conflict"},
      {"LEGACY_HIDDEN",
       [](MigrationProjects& t) {
         t.add_project("mp", "o1");
         t.insert_run("LEGACY_HIDDEN", 1, "mp");
         t.insert_backup();
       },
       plain, StoreErrorKind::Conflict, "migration_project_stage_conflict"},
      {"another project already created",
       [](MigrationProjects& t) {
         // The run is already at PROJECT_CREATED with "mp". Creating "mp-2" is a new creation, not
         // a replay, so the stage refuses it.
         t.add_project("mp", "o1");
         t.insert_run("PROJECT_CREATED", 1, "mp");
         t.insert_backup();
       },
       [](MigrationProjects& t) { return t.create(project_row("mp-2"), envelope_row("mp-2")); },
       StoreErrorKind::Conflict, "migration_project_stage_conflict"},
      {"a project id another owner holds",
       [](MigrationProjects& t) {
         // The id "mp" is taken by owner o2, so an otherwise valid creation for o1 hits the id
         // conflict.
         t.add_project("mp", "o2");
         t.backed_up();
       },
       plain, StoreErrorKind::Conflict, "project_id_conflict"},
  };
  for (const Case& c : cases) {
    // A fresh store for each case inside one test, so no case sees another's rows.
    TearDown();
    SetUp();
    c.setup(*this);
    // state() reads run1's row, so the before/after comparison is made only when a run exists; the
    // "no run" case has none.
    const bool has_run = count("SELECT COUNT(*) FROM spatial_migration_runs") == 1;
    const std::string before = has_run ? state() : std::string();
    auto answer = c.call(*this);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name;
    EXPECT_EQ(answer.error().detail_kind(), c.reason) << c.name;
    if (has_run) {
      EXPECT_EQ(state(), before) << c.name;
    }
  }
}

TEST_F(MigrationProjects, AFailingStatementRollsTheProjectBack) {
  backed_up();
  // The run's step is refused by SQLite itself: the project and envelope inserted before it go too.
  sql("CREATE TRIGGER refuse_stage BEFORE UPDATE OF stage ON spatial_migration_runs BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  // Taken after the trigger exists, so the trigger itself is part of the state compared.
  const std::string before = state();
  auto refused = create();
  ASSERT_FALSE(refused);
  // The trigger's abort surfaces as a Storage error, not a Conflict, and the whole transaction is
  // undone.
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Storage);
  EXPECT_EQ(state(), before);
  sql("DROP TRIGGER refuse_stage");
  // Once the trigger is gone the same creation succeeds, so the refused attempt left nothing
  // behind to block it.
  EXPECT_TRUE(create());
}

TEST_F(MigrationProjects, TheImportRevisionIsReadOnlyOnceTheStoresContractHolds) {
  // A two-source plan brought to REVISIONS_IMPORTED, so the import revision and its command exist.
  build(plan_of(2), "REVISIONS_IMPORTED");
  auto rows = verify_migration_revision(*store, "o1", "run1");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->project_id, "mp");
  EXPECT_EQ(rows->revision.id, "m-r1");
  EXPECT_EQ(rows->revision.revision_number, 1);
  EXPECT_EQ(rows->revision.migration_report_json, report_of(plan_of(2)));
  // The import revision holds exactly one command, at ordinal 0.
  ASSERT_EQ(rows->commands.size(), 1u);
  EXPECT_EQ(rows->commands[0].ordinal, 0);
  EXPECT_EQ(rows->commands[0].command.id, "m-c1");
  EXPECT_EQ(rows->commands[0].command.type, "snapshot.initialize");

  // Another owner's run, a head that is not the import revision, or a rolled-back run: the conflict.
  EXPECT_EQ(verify_migration_revision(*store, "o2", "run1").error().detail_kind(),
            "migration_revision_contract_invalid");
  // Written past the table's guard against changes, as a damaged or foreign file would hold it.
  sql("DROP TRIGGER spatial_revisions_reject_update");
  // Any edit to the revision's reason breaks the contract.
  sql("UPDATE spatial_revisions SET reason = 'edited'");
  EXPECT_EQ(verify_migration_revision(*store, "o1", "run1").error().detail_kind(),
            "migration_revision_contract_invalid");
  // Putting the reason back restores the contract, so the refusal above came from that one column.
  sql("UPDATE spatial_revisions SET reason = 'Loss-safe import of legacy Vastu floorplan'");
  ASSERT_TRUE(verify_migration_revision(*store, "o1", "run1"));
  // The same revision is refused once its run is rolled back.
  sql("UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'");
  EXPECT_EQ(verify_migration_revision(*store, "o1", "run1").error().detail_kind(),
            "migration_revision_contract_invalid");
}

}  // namespace
}  // namespace vl::store::test
