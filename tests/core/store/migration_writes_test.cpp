// The writes that start and fill a migration run, on a real encrypted store: the run's begin, its
// backup with the step to BACKUP_COMPLETE, and its items. Each case states what the store holds
// before, what the call answers and that a refusal wrote nothing.
#include "migration_fixture.hpp"

namespace vl::store::test {
namespace {

const std::string OTHER_CHECKSUM = digest('e');

std::string repeat_hex(const std::string& byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += byte;
  return out;
}

// Checks both the kind and the detail kind. Cases that pass an empty reason therefore require
// detail_kind() to answer empty, as the Storage and Validation cases do.
void expect_error(const StoreError& error, StoreErrorKind kind, std::string_view reason, const std::string& what) {
  EXPECT_EQ(error.kind, kind) << what;
  EXPECT_EQ(error.detail_kind(), reason) << what;
}

class MigrationWrites : public MigrationTest {
public:
  // Each of these three counters reads a whole table, not just run1's rows. The refusal checks
  // rely on that, so a stray row written for any run would show up.
  std::int64_t runs() { return count("SELECT COUNT(*) FROM spatial_migration_runs"); }
  std::int64_t backups() { return count("SELECT COUNT(*) FROM spatial_migration_backups"); }
  std::int64_t items() { return count("SELECT COUNT(*) FROM spatial_migration_items"); }
  // Joins stage and updated_at with a slash, so one comparison checks both. Before the backup it
  // reads "INVENTORIED/t1", as seen further down; after it,
  // "BACKUP_COMPLETE/2026-03-01T00:00:00Z", which is the backup row's timestamp.
  std::string stage() {
    return text_of("SELECT stage || '/' || updated_at FROM spatial_migration_runs WHERE id = 'run1'");
  }

  // Every field is fixed, so two calls with the same id build equal rows. That equality is what a
  // replay is compared on. The id parameter lets a second row differ from the first in its id
  // alone.
  static MigrationBackupRow backup_row(std::string id = "backup-1") {
    return MigrationBackupRow{std::move(id),
                              "run1",
                              1,
                              "AES-256-GCM",
                              std::vector<std::uint8_t>(12, 3),
                              std::vector<std::uint8_t>(40, 4),
                              digest('4'),
                              "2026-03-01T00:00:00Z",
                              "2026-03-01T00:00:00Z"};
  }
  // The id is derived from run, key and checksum, so a row built here is self-consistent. Changing
  // a field afterwards without recomputing the id makes it inconsistent, as wrong_id does below.
  // PENDING with no warnings is the only shape the cases accept for a new item.
  static MigrationItemRow item_row(const std::string& key, const std::string& checksum, const std::string& at = "t9") {
    return MigrationItemRow{migration_item_checksum("run1", key, checksum),
                            "run1",
                            key,
                            checksum,
                            "PENDING",
                            std::nullopt,
                            std::nullopt,
                            at};
  }
};

// ---- Begin ---------------------------------------------------------------------------------------

TEST_F(MigrationWrites, BeginCreatesTheRunAndAnswersItsReplayAsItStandsNow) {
  // Source count 3. The same time becomes both created_at and updated_at of the answered run.
  const NewMigrationRun begin{"run1", "o1", RUN_CHECKSUM, 3, "2026-02-01T00:00:00Z"};
  auto created = begin_migration_run(*store, begin);
  ASSERT_TRUE(created) << created.error().message;
  // A new run starts Inventoried and ACTIVE, with no resolution and no rollback reference.
  EXPECT_EQ(*created, (MigrationRun{"run1", "o1", std::nullopt, RUN_CHECKSUM, 3, MigrationStage::Inventoried, "ACTIVE",
                                    std::nullopt, "2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z"}));
  // An identical begin is a replay. It answers the stored run rather than an error.
  EXPECT_EQ(begin_migration_run(*store, begin).value(), *created);

  // A replay answers the run in whatever stage and resolution it has reached since.
  sql("UPDATE spatial_migration_runs SET stage = 'BACKUP_COMPLETE', resolution = 'ROLLED_BACK', "
      "rollback_reference = 'b1', updated_at = 't5'");
  // The row was changed directly after creation, so this replay answers the row as it reads now,
  // not as it was first created.
  auto later = begin_migration_run(*store, begin);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->stage, MigrationStage::BackupComplete);
  EXPECT_EQ(later->resolution, "ROLLED_BACK");
  EXPECT_EQ(later->rollback_reference, "b1");
  // Neither replay added a row.
  EXPECT_EQ(runs(), 1);
}

TEST_F(MigrationWrites, BeginRefusals) {
  struct Case {
    const char* name;
    NewMigrationRun begin;
    StoreErrorKind kind;
    std::string_view reason;
  };
  const std::string at = "2026-02-01T00:00:00Z";
  // Every case runs against run1, which is begun just below. The first three keep run1's inventory
  // checksum but change another field, so they count as mismatched replays. The next two reuse the
  // id with a different owner or inventory, so they reach the insert and fail there. The last
  // three use a fresh id and OTHER_CHECKSUM, so only the count can be at fault. Together with the
  // accepted ends below, this gives 1 to 1024 as the count range.
  const Case cases[] = {
      {"same inventory, another run id",
       {"run2", "o1", RUN_CHECKSUM, 3, at},
       StoreErrorKind::Conflict,
       "migration_replay_mismatch"},
      {"same inventory, another source count",
       {"run1", "o1", RUN_CHECKSUM, 4, at},
       StoreErrorKind::Conflict,
       "migration_replay_mismatch"},
      {"same inventory, another time",
       {"run1", "o1", RUN_CHECKSUM, 3, "2026-02-01T00:00:01Z"},
       StoreErrorKind::Conflict,
       "migration_replay_mismatch"},
      // The id is taken by the first run: the insert itself fails, as SQLite reports it.
      {"the run id of another owner's run", {"run1", "o2", RUN_CHECKSUM, 3, at}, StoreErrorKind::Storage, ""},
      {"the run id of another inventory", {"run1", "o1", OTHER_CHECKSUM, 3, at}, StoreErrorKind::Storage, ""},
      {"no sources", {"run9", "o1", OTHER_CHECKSUM, 0, at}, StoreErrorKind::Validation, ""},
      {"too many sources", {"run9", "o1", OTHER_CHECKSUM, 1025, at}, StoreErrorKind::Validation, ""},
      {"a negative count", {"run9", "o1", OTHER_CHECKSUM, -1, at}, StoreErrorKind::Validation, ""},
  };
  ASSERT_TRUE(begin_migration_run(*store, {"run1", "o1", RUN_CHECKSUM, 3, at}));
  for (const Case& c : cases) {
    auto refused = begin_migration_run(*store, c.begin);
    ASSERT_FALSE(refused) << c.name;
    expect_error(refused.error(), c.kind, c.reason, c.name);
    // All three invalid counts (0, 1025 and -1) share one message.
    if (c.kind == StoreErrorKind::Validation) {
      EXPECT_EQ(refused.error().message, "migration source count is invalid") << c.name;
    }
  }
  EXPECT_EQ(runs(), 1);
  // Concatenates owner, count and creation time. "o1" + "3" + at proves that no refused case
  // overwrote run1's fields.
  EXPECT_EQ(text_of("SELECT owner_id || source_count || created_at FROM spatial_migration_runs"), "o13" + at);
  // The range's ends are accepted.
  EXPECT_TRUE(begin_migration_run(*store, {"run-a", "o1", digest('1'), 1, at}));
  EXPECT_TRUE(begin_migration_run(*store, {"run-b", "o1", digest('2'), 1024, at}));
}

// ---- Backup --------------------------------------------------------------------------------------

TEST_F(MigrationWrites, BackupIsStoredOnceAndMovesTheRun) {
  // After this call the fixture's run1 reads "INVENTORIED/t1".
  insert_run("INVENTORIED", 2, "");
  const MigrationBackupRow row = backup_row();
  // The backup insert also moves the run to BACKUP_COMPLETE and stamps the row's updated_at on it.
  ASSERT_TRUE(insert_migration_backup(*store, "o1", row));
  EXPECT_EQ(stage(), "BACKUP_COMPLETE/2026-03-01T00:00:00Z");
  EXPECT_EQ(get_migration_backup(*store, "o1", "run1").value(), row);
  // The very row again is done already; any other is a conflict, and nothing changes.
  ASSERT_TRUE(insert_migration_backup(*store, "o1", row));
  MigrationBackupRow resealed = row;
  // Flipping one bit leaves a row that differs from the stored one in its nonce alone.
  resealed.nonce[0] ^= 1;
  // One row keeps the id but changes content; the other changes only the id. Both are refused as
  // conflicts because the run already holds a backup.
  for (const auto& [name, other] : {std::pair{"another nonce", resealed}, std::pair{"another id", backup_row("b-2")}}) {
    auto refused = insert_migration_backup(*store, "o1", other);
    ASSERT_FALSE(refused) << name;
    expect_error(refused.error(), StoreErrorKind::Conflict, "migration_backup_conflict", name);
  }
  EXPECT_EQ(backups(), 1);
  EXPECT_EQ(get_migration_backup(*store, "o1", "run1").value(), row);
}

// Each case rebuilds the fixture with TearDown and SetUp, so one case's arranged SQL cannot leak
// into the next.
TEST_F(MigrationWrites, BackupRefusalsLeaveTheRunAsItWas) {
  struct Case {
    const char* name;
    std::string arrange;  // SQL run on the run before the insert
    std::string owner;
    StoreErrorKind kind;
    std::string_view reason;
  };
  // The first case makes the run invisible to another owner, which gives NotFound. The fourth
  // writes the exact row backup_row() builds while the run stays INVENTORIED. An equal backup is
  // therefore a conflict, not a replay, when the stage does not match.
  const Case cases[] = {
      {"another owner's run", "", "o2", StoreErrorKind::NotFound, ""},
      {"a rolled-back run", "UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'", "o1",
       StoreErrorKind::Conflict, "migration_resolution_conflict"},
      {"a run past INVENTORIED without a backup", "UPDATE spatial_migration_runs SET stage = 'BACKUP_COMPLETE'", "o1",
       StoreErrorKind::Conflict, "migration_stage_conflict"},
      {"the row's backup at another stage",
       "INSERT INTO spatial_migration_backups VALUES ('backup-1','run1',1,"
       "'AES-256-GCM',x'030303030303030303030303',x'" +
           repeat_hex("04", 40) + "','" + digest('4') + "','2026-03-01T00:00:00Z','2026-03-01T00:00:00Z')",
       "o1", StoreErrorKind::Conflict, "migration_backup_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    insert_run("INVENTORIED", 2, "");
    if (!c.arrange.empty()) sql(c.arrange);
    // The stage and the backup count are snapshotted before the call, so each refusal is shown to
    // have written nothing.
    const std::string before = stage();
    const std::int64_t stored = backups();
    auto refused = insert_migration_backup(*store, c.owner, backup_row());
    ASSERT_FALSE(refused);
    expect_error(refused.error(), c.kind, c.reason, c.name);
    EXPECT_EQ(stage(), before);
    EXPECT_EQ(backups(), stored);
  }
  // A backup id another run's backup holds fails the insert; the stage update never runs.
  TearDown();
  SetUp();
  insert_run("INVENTORIED", 2, "");
  // run2 already holds a backup with the id backup-1. Inserting that id again for run1 fails in
  // SQLite with a Storage error, and the stage stays "INVENTORIED/t1".
  sql("INSERT INTO spatial_migration_runs VALUES ('run2','o1',NULL,'" + OTHER_CHECKSUM +
      "',1,'BACKUP_COMPLETE','ACTIVE',NULL,'t','t');"
      "INSERT INTO spatial_migration_backups VALUES ('backup-1','run2',1,'AES-256-GCM',zeroblob(12),zeroblob(16),'" +
      digest('5') + "','t','t')");
  auto taken = insert_migration_backup(*store, "o1", backup_row());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, StoreErrorKind::Storage);
  EXPECT_EQ(stage(), "INVENTORIED/t1");
}

// ---- Items ---------------------------------------------------------------------------------------

TEST_F(MigrationWrites, ItemsComeInCatalogueOrderUpToTheSourceCount) {
  // The source count is 3, and the run is already past its backup.
  insert_run("BACKUP_COMPLETE", 3, "");
  const auto plan = migration_run::CATALOGUE_KEYS;
  // Skipping positions is allowed; each item is answered as stored.
  for (std::size_t position : {1u, 2u, 9u}) {
    const MigrationItemRow row = item_row(plan[position], digest('1'));
    auto recorded = record_migration_item(*store, "o1", row);
    ASSERT_TRUE(recorded) << plan[position] << ": " << recorded.error().message;
    EXPECT_EQ(*recorded, row);
  }
  EXPECT_EQ(items(), 3);
  // An exact replay answers the stored item, even with the run full.
  EXPECT_EQ(record_migration_item(*store, "o1", item_row(plan[2], digest('1'))).value(),
            item_row(plan[2], digest('1')));

  struct Case {
    const char* name;
    MigrationItemRow row;
    StoreErrorKind kind;
    std::string_view reason;
  };
  // The id is hashed over digest('2') while the checksum field holds digest('1'), so the id does
  // not match the row.
  MigrationItemRow wrong_id = item_row(plan[10], digest('1'));
  wrong_id.id = migration_item_checksum("run1", plan[10], digest('2'));
  MigrationItemRow imported = item_row(plan[10], digest('1'));
  imported.status = "IMPORTED";
  MigrationItemRow with_warnings = item_row(plan[10], digest('1'));
  with_warnings.warning_json = "[]";
  // The Validation rows sit at plan[10], which would otherwise be past the count. Because they are
  // refused as Validation, the row itself is checked before the count. plan[3] lies behind the
  // stored plan[9], so it is an order conflict. plan[11] is in order, but a full run refuses it as
  // a replay mismatch.
  const Case cases[] = {
      {"the id of other fields", wrong_id, StoreErrorKind::Validation, ""},
      {"not pending", imported, StoreErrorKind::Validation, ""},
      {"warnings on a new item", with_warnings, StoreErrorKind::Validation, ""},
      {"a stored source at another time", item_row(plan[2], digest('1'), "t10"), StoreErrorKind::Conflict,
       "migration_item_replay_mismatch"},
      {"a stored source with another checksum", item_row(plan[2], digest('2')), StoreErrorKind::Conflict,
       "migration_item_replay_mismatch"},
      {"behind a later source", item_row(plan[3], digest('1')), StoreErrorKind::Conflict,
       "migration_item_source_order_conflict"},
      {"a key outside the catalogue", item_row("vl-vastu-notes", digest('1')), StoreErrorKind::Validation, ""},
      {"past the source count", item_row(plan[11], digest('1')), StoreErrorKind::Conflict,
       "migration_item_replay_mismatch"},
  };
  for (const Case& c : cases) {
    auto refused = record_migration_item(*store, "o1", c.row);
    ASSERT_FALSE(refused) << c.name;
    expect_error(refused.error(), c.kind, c.reason, c.name);
  }
  // No refused case added an item.
  EXPECT_EQ(items(), 3);
  // plan[0] lies behind plan[9] in a full run. Only the error's generic message is checked here.
  EXPECT_EQ(record_migration_item(*store, "o1", item_row(plan[0], digest('1'))).error().message,
            "spatial migration conflict");
}

TEST_F(MigrationWrites, ItemsNeedTheOwnersActiveRunAndAStatusChangeBlocksTheirReplay) {
  insert_run("BACKUP_COMPLETE", 3, "");
  const std::string key = "vl-vastu-plan";
  // Another owner cannot see run1, so the item is refused as NotFound.
  auto other_owner = record_migration_item(*store, "o2", item_row(key, digest('1')));
  ASSERT_FALSE(other_owner);
  EXPECT_EQ(other_owner.error().kind, StoreErrorKind::NotFound);

  ASSERT_TRUE(record_migration_item(*store, "o1", item_row(key, digest('1'))));
  // Once the item has moved on, the same record is no longer a replay.
  sql("UPDATE spatial_migration_items SET status = 'RECOVERY_ONLY'");
  auto moved = record_migration_item(*store, "o1", item_row(key, digest('1')));
  ASSERT_FALSE(moved);
  expect_error(moved.error(), StoreErrorKind::Conflict, "migration_item_replay_mismatch", "moved on");

  // Once the run is rolled back, even a new key is refused.
  sql("UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'");
  auto rolled_back = record_migration_item(*store, "o1", item_row("vl-vastu-cad", digest('1')));
  ASSERT_FALSE(rolled_back);
  expect_error(rolled_back.error(), StoreErrorKind::Conflict, "migration_resolution_conflict", "rolled back");
  EXPECT_EQ(items(), 1);

  // Read back through the run's owner only.
  const std::string id = migration_item_checksum("run1", key, digest('1'));
  // value() answers an optional. It is empty for the other owner even though the id exists.
  EXPECT_TRUE(get_migration_item(*store, "o1", id).value());
  EXPECT_FALSE(get_migration_item(*store, "o2", id).value());
}

TEST_F(MigrationWrites, AFailingStatementRollsTheWholeWriteBack) {
  insert_run("INVENTORIED", 2, "");
  // The stage update is refused by SQLite itself: the backup row inserted before it must go too.
  sql("CREATE TRIGGER refuse_stage BEFORE UPDATE OF stage ON spatial_migration_runs BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  auto refused = insert_migration_backup(*store, "o1", backup_row());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Storage);
  // No backup row remains and the stage is unchanged. The insert made before the update was
  // therefore undone.
  EXPECT_EQ(backups(), 0);
  EXPECT_EQ(stage(), "INVENTORIED/t1");

  sql("DROP TRIGGER refuse_stage; UPDATE spatial_migration_runs SET stage = 'BACKUP_COMPLETE';"
      "CREATE TRIGGER refuse_items AFTER INSERT ON spatial_migration_items BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto item = record_migration_item(*store, "o1", item_row("vl-vastu-plan", digest('1')));
  ASSERT_FALSE(item);
  EXPECT_EQ(items(), 0);
  sql("DROP TRIGGER refuse_items");
  // With the trigger dropped, the same record succeeds. The failed attempt left nothing that could
  // make it a replay or a conflict.
  EXPECT_TRUE(record_migration_item(*store, "o1", item_row("vl-vastu-plan", digest('1'))));
}

}  // namespace
}  // namespace vl::store::test
