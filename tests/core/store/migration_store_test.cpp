// The legacy migration's side of the store: runs, backups and items, the catalogue and item ids,
// what a run reaches of its hidden project, the migration artifact insert, and the guards of a
// stage advance and of a rollback, all on a real encrypted store with rows written here.
#include "migration_fixture.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"

namespace vl::store::test {
namespace {

// The leading ASSERT returns before error() is read from a successful result. Every migration
// conflict carries the same message, so only the detail kind tells the cases apart.
void expect_migration_conflict(const StoreResult<void>& result, std::string_view reason, const std::string& what) {
  ASSERT_FALSE(result) << what;
  EXPECT_EQ(result.error().kind, StoreErrorKind::Conflict) << what;
  EXPECT_EQ(result.error().message, "spatial migration conflict") << what;
  EXPECT_EQ(result.error().detail_kind(), reason) << what;
}

// ---- Runs, backups, items, catalogue -------------------------------------------------------------

TEST_F(MigrationTest, RunsAndBackupsAreReadForTheirOwnerOnly) {
  // The project exists, but the run is written with no project, so the run reads back with
  // project_id empty.
  add_project("mp", "o1");
  insert_run("BACKUP_COMPLETE", 3, "");
  auto run = get_migration_run(*store, "o1", "run1");
  ASSERT_TRUE(run && *run);
  // Fields in order: id, owner, no project, inventory checksum, 3 sources, stage, ACTIVE
  // resolution, nothing for the unnamed field, then created t0 and updated t1 as insert_run writes
  // them.
  EXPECT_EQ(**run, (MigrationRun{"run1", "o1", std::nullopt, RUN_CHECKSUM, 3, MigrationStage::BackupComplete, "ACTIVE",
                                 std::nullopt, "t0", "t1"}));
  EXPECT_FALSE(get_migration_backup(*store, "o1", "run1").value()) << "a run without a backup";
  insert_backup();
  auto backup = get_migration_backup(*store, "o1", "run1");
  ASSERT_TRUE(backup && *backup);
  EXPECT_EQ((*backup)->id, "backup-run1");
  // insert_backup writes a nonce of twelve zero bytes and verified_at "tv".
  EXPECT_EQ((*backup)->nonce, std::vector<std::uint8_t>(12, 0));
  EXPECT_EQ((*backup)->verified_at, "tv");
  // Another owner: none, not an error; the backup's owner is its run's.
  EXPECT_FALSE(get_migration_run(*store, "o2", "run1").value());
  EXPECT_FALSE(get_migration_backup(*store, "o2", "run1").value());
}

TEST_F(MigrationTest, StageTextsAreExactNames) {
  // Values 0 through 6 are cast as the seven stages. Each name must parse back to its own stage.
  for (std::uint8_t i = 0; i <= 6; ++i) {
    auto stage = static_cast<MigrationStage>(i);
    EXPECT_EQ(parse_migration_stage(migration_stage_name(stage)), stage);
  }
  // Lower case, a leading or trailing space, an empty text and unknown words are all refused, so
  // parsing is an exact match.
  for (std::string_view other : {"legacy_hidden", "VERIFIED ", " VERIFIED", "", "Verified", "DONE"}) {
    EXPECT_FALSE(parse_migration_stage(other)) << other;
  }
  // A stored stage outside the seven names is never passed on: the run cannot be read.
  insert_run("VERIFIED", 1, "");
  sql("PRAGMA ignore_check_constraints = ON; UPDATE spatial_migration_runs SET stage = 'verified';"
      "PRAGMA ignore_check_constraints = OFF;");
  auto run = get_migration_run(*store, "o1", "run1");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, StoreErrorKind::Storage);
  // The unreadable stage surfaces as a Storage error with code OTHER, not as a default stage.
  EXPECT_EQ(detail_json(*run.error().detail), R"({"sqlite_code":"OTHER"})");
}

TEST_F(MigrationTest, ItemsAreFoundThroughTheirRunsOwner) {
  insert_run("INVENTORIED", 2, "");
  // The item id is the item checksum of run, source key and source checksum, computed as the store
  // would compute it.
  const std::string id = migration_item_checksum("run1", "vl-vastu-plan", digest('1'));
  // Values are positional: id, run, source key, source checksum, status, destination (NULL),
  // warnings JSON, time.
  sql("INSERT INTO spatial_migration_items VALUES ('" + id + "','run1','vl-vastu-plan','" + digest('1') +
      "','PENDING',NULL,'[\"w\"]','t')");
  auto writer = store->lock_writer();
  auto item = select_migration_item(writer.connection(), "o1", id);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item,
            (MigrationItemRow{id, "run1", "vl-vastu-plan", digest('1'), "PENDING", std::nullopt, R"(["w"])", "t"}));
  // The owner comes from the item's run, so o2 finds nothing rather than getting an error.
  EXPECT_FALSE(select_migration_item(writer.connection(), "o2", id).value());
  EXPECT_TRUE(select_migration_item_by_source(writer.connection(), "o1", "run1", "vl-vastu-plan").value());
  // No run2 exists, and o2 does not own run1, so both lookups by source find nothing.
  EXPECT_FALSE(select_migration_item_by_source(writer.connection(), "o1", "run2", "vl-vastu-plan").value());
  EXPECT_FALSE(select_migration_item_by_source(writer.connection(), "o2", "run1", "vl-vastu-plan").value());
}

TEST(MigrationItemChecksum, HashesLengthPrefixedFields) {
  // The byte example: tag, zero byte, then "r1", "k", "c" each after its 8-byte big-endian length.
  std::string bytes = "vl-spatial-migration-item-v1";
  bytes.push_back('\0');
  for (std::string_view field : {"r1", "k", "c"}) {
    // Shifts 56 down to 0 emit the length most-significant byte first. For "r1", whose size is 2,
    // that is seven zero bytes and then 0x02.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((field.size() >> shift) & 0xff));
    bytes += field;
  }
  // 29 bytes for the 28-byte tag and its zero byte, then 8+2, 8+1 and 8+1 for the three fields: 57
  // in all.
  ASSERT_EQ(bytes.size(), 29u + 8 + 2 + 8 + 1 + 8 + 1);
  EXPECT_EQ(migration_item_checksum("r1", "k", "c"), crypto::to_hex(crypto::sha256(bytes)));
  // Differently split inputs stay apart; an empty field still counts.
  EXPECT_NE(migration_item_checksum("ab", "c", "x"), migration_item_checksum("a", "bc", "x"));
  EXPECT_NE(migration_item_checksum("", "ab", "x"), migration_item_checksum("ab", "", "x"));
  // SHA-256 gives 32 bytes, which is 64 hex characters.
  EXPECT_EQ(migration_item_checksum("r1", "k", "c").size(), 64u);
}

TEST(LegacySourceRoles, KnowsTheTwelveKeysExactly) {
  // Indexes 0 and 11 are the first and last of the twelve keys. The loop shows that matching is
  // case-sensitive and refuses trailing spaces and prefixes.
  EXPECT_EQ(legacy_source_role("vl-vastu-floorplan")->index, 0u);
  EXPECT_EQ(legacy_source_role("vl-vastu-floorplan")->role, ROLE_CANONICAL_GEOMETRY);
  EXPECT_EQ(legacy_source_role("indexeddb:veloran-vastu/captures")->index, 11u);
  EXPECT_EQ(legacy_source_role("indexeddb:veloran-vastu/captures")->role, ROLE_REFERENCED_ARTIFACT);
  for (std::string_view other : {"VL-VASTU-PLAN", "vl-vastu-plan ", "", "vl-vastu", "indexeddb:veloran-vastu"}) {
    EXPECT_FALSE(legacy_source_role(other)) << other;
  }
}

// ---- What a run reaches --------------------------------------------------------------------------

TEST_F(MigrationTest, AccessFollowsTheRunsStageAndResolution) {
  // Built once. Each case then rewrites stage and resolution in place on the single run.
  build(plan_of(1), "REVISIONS_IMPORTED");
  struct Case {
    const char* stage;
    const char* resolution;
    bool envelope, artifact, project;
  };
  // ACTIVE runs reach their project at every stage, the envelope from PROJECT_CREATED to VERIFIED,
  // and artifacts from REVISIONS_IMPORTED to VERIFIED. At LEGACY_HIDDEN only the project is
  // reached, and a rolled-back run reaches nothing.
  const Case cases[] = {
      {"INVENTORIED", "ACTIVE", false, false, true},      {"BACKUP_COMPLETE", "ACTIVE", false, false, true},
      {"PROJECT_CREATED", "ACTIVE", true, false, true},   {"REVISIONS_IMPORTED", "ACTIVE", true, true, true},
      {"ARTIFACTS_IMPORTED", "ACTIVE", true, true, true}, {"VERIFIED", "ACTIVE", true, true, true},
      {"LEGACY_HIDDEN", "ACTIVE", false, false, true},    {"VERIFIED", "ROLLED_BACK", false, false, false},
  };
  for (const auto& c : cases) {
    sql(std::string("UPDATE spatial_migration_runs SET stage = '") + c.stage + "', resolution = '" + c.resolution +
        "'");
    const std::string what = std::string(c.stage) + " " + c.resolution;
    EXPECT_EQ(load_migration_key_envelope(*store, "o1", "run1", RUN_CHECKSUM, "mp")->has_value(), c.envelope) << what;
    EXPECT_EQ(load_migration_artifact(*store, "o1", "run1", RUN_CHECKSUM, artifact_id(1))->has_value(), c.artifact)
        << what;
    EXPECT_EQ(load_migration_project(*store, "o1", "run1", RUN_CHECKSUM, "mp")->has_value(), c.project) << what;
    // Another checksum or owner reaches nothing.
    EXPECT_FALSE(load_migration_project(*store, "o1", "run1", digest('9'), "mp").value()) << what;
    EXPECT_FALSE(load_migration_key_envelope(*store, "o2", "run1", RUN_CHECKSUM, "mp").value()) << what;
  }
  sql("UPDATE spatial_migration_runs SET stage = 'VERIFIED', resolution = 'ACTIVE'");
  // Even at VERIFIED and ACTIVE, a soft-deleted project is not reached.
  sql("UPDATE zizav_ivevi_projects SET deleted_at = 'x'");
  EXPECT_FALSE(load_migration_project(*store, "o1", "run1", RUN_CHECKSUM, "mp").value());
}

TEST_F(MigrationTest, AnArtifactOfAnotherProjectIsNone) {
  build(plan_of(1), "VERIFIED");
  // The owner's other, visible project with an artifact of its own.
  add_project("p2", "o1");
  ASSERT_TRUE(append_revision(*store, "o1", "p2", revision(1, {command("p2-c", "p2-k")}, "p2-")));
  ASSERT_TRUE(insert_artifact(*store, artifact_for("other", "p2", "p2-r1", "o1")));
  // The run reaches only artifacts of its own project, whether or not p2 is named.
  EXPECT_FALSE(load_migration_artifact(*store, "o1", "run1", RUN_CHECKSUM, "other").value());
  EXPECT_FALSE(load_migration_artifact(*store, "o1", "run1", RUN_CHECKSUM, "other", "p2").value());
  // Naming a project keeps the answer to that project.
  EXPECT_TRUE(load_migration_artifact(*store, "o1", "run1", RUN_CHECKSUM, artifact_id(1), "mp").value());
  // Naming a project the artifact is not in gives none.
  EXPECT_FALSE(load_migration_artifact(*store, "o1", "run1", RUN_CHECKSUM, artifact_id(1), "p2").value());
}

// ---- The migration artifact insert ---------------------------------------------------------------

TEST_F(MigrationTest, BoundInsertTakesAnIdOnceAndAddsOnlyWhileImporting) {
  build(plan_of(2), "REVISIONS_IMPORTED");
  // build already inserted this artifact, so its id is taken at every stage tried below.
  const ArtifactRow first = migration_artifact(m_plan[1], 1);
  for (const char* stage : {"REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", "VERIFIED"}) {
    set_stage(stage);
    // The put judges a replay; here the same bytes and changed ones alike find the id taken.
    EXPECT_EQ(insert_migration_artifact(*store, first, binding()).error().detail_kind(), "artifact_id_conflict");
    ArtifactRow changed = first;
    changed.updated_at = "later";
    EXPECT_EQ(insert_migration_artifact(*store, changed, binding()).error().detail_kind(), "artifact_id_conflict");
  }
  // A new id, refused once the run is past REVISIONS_IMPORTED.
  ArtifactRow fresh = migration_artifact(m_plan[2], 2);
  fresh.id = "new-one";
  for (const char* stage : {"ARTIFACTS_IMPORTED", "VERIFIED"}) {
    set_stage(stage);
    auto refused = insert_migration_artifact(*store, fresh, binding());
    ASSERT_FALSE(refused) << stage;
    EXPECT_EQ(refused.error().detail_kind(), "migration_artifact_stage_conflict") << stage;
  }
  // Stages where the access table reaches no artifact, and a rolled-back run, give NotFound rather
  // than a conflict.
  for (const char* change : {"stage = 'PROJECT_CREATED'", "stage = 'LEGACY_HIDDEN'",
                             "stage = 'REVISIONS_IMPORTED', resolution = 'ROLLED_BACK'"}) {
    sql(std::string("UPDATE spatial_migration_runs SET ") + change);
    auto refused = insert_migration_artifact(*store, first, binding());
    ASSERT_FALSE(refused) << change;
    EXPECT_EQ(refused.error().kind, StoreErrorKind::NotFound) << change;
  }
  sql("UPDATE spatial_migration_runs SET stage = 'REVISIONS_IMPORTED', resolution = 'ACTIVE'");
  // Without a binding, the hidden project's revision is not there for a plain put.
  fresh.id = "plain";
  // A plain put cannot see the hidden project's revision. The count shows that none of the refused
  // inserts added a row beyond the two already there.
  EXPECT_EQ(insert_artifact(*store, fresh).error().kind, StoreErrorKind::NotFound);
  EXPECT_EQ(count("SELECT count(*) FROM spatial_artifacts"), 2);
}

TEST_F(MigrationTest, BoundInsertRefusesForeignOwnersAndWrongMetadataBeforeLocking) {
  build(plan_of(4), "REVISIONS_IMPORTED");
  const ArtifactRow good = migration_artifact(m_plan[4], 4);  // an ATTACHMENT
  const auto provenance = [](std::string members) { return "{" + members + "}"; };
  // A valid provenance has exactly four members: migrationVersion, inventoryChecksum, sourceKey
  // and sourceChecksum. Each case below breaks one of them, or another field of the row.
  const std::string checksum = R"("inventoryChecksum":")" + RUN_CHECKSUM + R"(")";
  const std::string source = R"("sourceKey":"vl-vastu-property","sourceChecksum":")" + digest('4') + R"(")";
  struct Case {
    const char* what;
    std::function<void(ArtifactRow&)> change;
  };
  const Case cases[] = {
      {"a fifth member",
       [&](ArtifactRow& a) {
         a.engine_provenance_json = provenance(R"("migrationVersion":1,)" + checksum + "," + source + R"(,"x":1)");
       }},
      {"version 1.0",
       [&](ArtifactRow& a) {
         a.engine_provenance_json = provenance(R"("migrationVersion":1.0,)" + checksum + "," + source);
       }},
      {"version as text",
       [&](ArtifactRow& a) {
         a.engine_provenance_json = provenance(R"("migrationVersion":"1",)" + checksum + "," + source);
       }},
      {"upper-case source checksum",
       [&](ArtifactRow& a) {
         // 63 'A's followed by '4' keep the 64-character length, so case is the only thing wrong.
         a.engine_provenance_json =
             provenance(R"("migrationVersion":1,)" + checksum +
                        R"(,"sourceKey":"vl-vastu-property","sourceChecksum":")" + std::string(63, 'A') + R"(4")");
       }},
      {"the floor plan",
       [&](ArtifactRow& a) {
         a.engine_provenance_json =
             provenance(R"("migrationVersion":1,)" + checksum +
                        R"(,"sourceKey":"vl-vastu-floorplan","sourceChecksum":")" + digest('0') + R"(")");
       }},
      {"another inventory",
       [&](ArtifactRow& a) {
         a.engine_provenance_json =
             provenance(R"("migrationVersion":1,"inventoryChecksum":")" + digest('9') + R"(",)" + source);
       }},
      {"kind of another role", [](ArtifactRow& a) { a.kind = "RECOVERY"; }},
      {"another engine", [](ArtifactRow& a) { a.engine_version = "engine-1"; }},
      {"not JSON", [](ArtifactRow& a) { a.engine_provenance_json = "{"; }},
  };
  for (const auto& c : cases) {
    ArtifactRow bad = good;
    // A new id keeps an id conflict from being the reason for the refusal.
    bad.id = "bad";
    c.change(bad);
    auto refused = insert_migration_artifact(*store, bad, binding());
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().kind, StoreErrorKind::Validation) << c.what;
    EXPECT_EQ(refused.error().message, "migration artifact metadata is invalid") << c.what;
  }
  // A row of another owner never lands in the run's project, whatever its metadata.
  ArtifactRow foreign = good;
  foreign.id = "foreign";
  // A foreign owner is answered NotFound, not Validation, even though the rest of the row is
  // valid.
  foreign.owner_id = "o2";
  auto refused = insert_migration_artifact(*store, foreign, binding());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::NotFound);
  EXPECT_EQ(count("SELECT count(*) FROM spatial_artifacts WHERE id IN ('bad','foreign')"), 0);
}

TEST(MigrationReplayChecks, CompareTheCreationsFields) {
  const NewProject input{"mp", "o1", std::nullopt, "T", "residential", "en-US", "metric", "c0"};
  // The head revision, revision number and updated_at differ from anything in input, but the check
  // passes; only the creation's fields are compared.
  ProjectRow row{"mp", "o1", std::nullopt, "T",  "residential", "en-US", "metric", "r1",
                 "h",  1,    "c0",         "u9", std::nullopt};
  EXPECT_TRUE(check_migration_project_replay(row, input)) << "head and updated_at are not compared";
  row.deleted_at = "x";
  expect_migration_conflict(check_migration_project_replay(row, input), "migration_project_replay_mismatch", "deleted");
  row.deleted_at.reset();
  // An empty organization id is not the same as none.
  row.organization_id = "";
  expect_migration_conflict(check_migration_project_replay(row, input), "migration_project_replay_mismatch", "org");

  // Empty nonce and ciphertext still pass, so the bytes are not part of this check; version and
  // created_at are.
  KeyEnvelopeRow envelope{"mp", 1, "AES-256-GCM", {}, {}, "c0"};
  EXPECT_TRUE(check_migration_key_envelope_replay(envelope, input));
  envelope.key_version = 2;
  expect_migration_conflict(check_migration_key_envelope_replay(envelope, input),
                            "migration_project_key_replay_mismatch", "version 2");
}

// ---- Stage-advance prerequisites -----------------------------------------------------------------

TEST_F(MigrationTest, AnIntactRunMeetsEveryTarget) {
  // An eleven-source plan carried through to LEGACY_HIDDEN meets every target from
  // REVISIONS_IMPORTED on.
  build(plan_of(11), "LEGACY_HIDDEN");
  for (auto target : {MigrationStage::RevisionsImported, MigrationStage::ArtifactsImported, MigrationStage::Verified,
                      MigrationStage::LegacyHidden}) {
    auto checked = prerequisites(target);
    EXPECT_TRUE(checked) << migration_stage_name(target) << ": " << (checked ? "" : checked.error().detail_kind());
  }
  expect_migration_conflict(prerequisites(MigrationStage::BackupComplete), "migration_prerequisite_missing",
                            "no stage before REVISIONS_IMPORTED is promised");
}

TEST_F(MigrationTest, TheReportMustBindTheRun) {
  // Each case rewrites the stored report; the target's own statement would still pass.
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"version 1.0", R"("migrationVersion":1,"projectId")", R"("migrationVersion":1.0,"projectId")"},
      {"a sixth member", R"("projectId":"mp")", R"("projectId":"mp","extra":0)"},
      {"parsed status MISSING", R"("parsedStatus":"VALID","role":"CANONICAL)",
       R"("parsedStatus":"MISSING","role":"CANONICAL)"},
      {"both destinations", R"("revisionId":"m-r1")", R"("revisionId":"m-r1","artifactId":"x")"},
      {"a role that is not the table's", R"("role":"CANONICAL_GEOMETRY")", R"("role":"ATTACHMENT")"},
      {"another backup named", R"("recoveryReference":"backup-run1","revisionId")",
       R"("recoveryReference":"b2","revisionId")"},
      {"another revision", R"("revisionId":"m-r1")", R"("revisionId":"m-r2")"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    build(plan_of(1), "REVISIONS_IMPORTED");
    std::string report = report_of(m_plan);
    // Each fragment must occur in the built report, otherwise the case would test nothing.
    auto at = report.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    report.replace(at, std::string_view(c.from).size(), c.to);
    // Written past the table's guard against changes, as a damaged or foreign file would hold it.
    sql("DROP TRIGGER spatial_revisions_reject_update");
    // The report is written into the SQL literal as it is.
    sql("UPDATE spatial_revisions SET migration_report_json = '" + report + "'");
    auto checked = prerequisites(MigrationStage::RevisionsImported);
    expect_migration_conflict(checked, "migration_prerequisite_missing", c.what);
    auto writer = store->lock_writer();
    // The run, its project with a revision, and its backup are all still joined. The refusal
    // therefore comes from the report alone.
    EXPECT_EQ(writer
                  ->query_one(SqlText("SELECT COUNT(*) FROM spatial_migration_runs AS run JOIN zizav_ivevi_projects "
                                      "AS project ON project.id = run.project_id JOIN spatial_migration_backups AS "
                                      "backup ON backup.run_id = run.id WHERE run.owner_id = 'o1' AND run.id = "
                                      "'run1' AND project.active_revision_number > 0"),
                              {}, map_int64)
                  .value(),
              1)
        << c.what;
  }
}

TEST_F(MigrationTest, TheSourcesMustBeTheInventorysInLegacyOrder) {
  build(plan_of(2), "REVISIONS_IMPORTED");
  // expected() gives the plan's sources in legacy order. Each case below alters only the list
  // passed in, never the stored rows.
  auto sources = expected();
  std::vector<std::pair<const char*, std::vector<ExpectedSource>>> cases;
  cases.push_back({"one too few", {sources.begin(), sources.end() - 1}});
  auto reversed = sources;
  std::swap(reversed[1], reversed[2]);
  cases.push_back({"reverse order", reversed});
  auto other_checksum = sources;
  other_checksum[1].source_checksum = digest('f');
  cases.push_back({"another checksum", other_checksum});
  auto other_status = sources;
  other_status[2].parsed_status = "MALFORMED";
  cases.push_back({"another parsed status", other_status});
  cases.push_back({"none", {}});
  for (const auto& [what, list] : cases) {
    expect_migration_conflict(prerequisites(MigrationStage::RevisionsImported, list), "migration_prerequisite_missing",
                              what);
  }
  // The unchanged list still passes, so each refusal came from its own change.
  EXPECT_TRUE(prerequisites(MigrationStage::RevisionsImported, sources));
}

TEST_F(MigrationTest, ItemsAndArtifactsMustAgreeWithTheReport) {
  struct Case {
    const char* what;
    std::string change;  // SQL run after the run is built at VERIFIED
  };
  const std::string plan_item = migration_item_checksum("run1", "vl-vastu-plan", digest('1'));
  const Case cases[] = {
      {"an item still pending",
       "UPDATE spatial_migration_items SET status = 'PENDING' WHERE source_key = 'vl-vastu-plan'"},
      {"an item missing", "DELETE FROM spatial_migration_items WHERE source_key = 'vl-vastu-property'"},
      {"warnings NULL against an empty list",
       "UPDATE spatial_migration_items SET warning_json = NULL WHERE source_key = 'vl-vastu-plan'"},
      {"another destination",
       "UPDATE spatial_migration_items SET destination_json = '{\"recoveryReference\":\"backup-run1\"}' WHERE "
       "source_key = 'vl-vastu-plan'"},
      {"a recovery artifact stored as an attachment",
       "UPDATE spatial_artifacts SET kind = 'LEGACY_ATTACHMENT' WHERE id = 'mart-1'"},
      {"an artifact of another inventory",
       "UPDATE spatial_artifacts SET engine_provenance_json = replace(engine_provenance_json, '" + RUN_CHECKSUM +
           "', '" + digest('9') + "') WHERE id = 'mart-1'"},
      {"an artifact the report does not name",
       "INSERT INTO spatial_artifacts SELECT 'extra', project_id, revision_id, owner_id, kind, storage_manifest_json, "
       "key_version, encryption_version, nonce, ciphertext, ciphertext_checksum, media_asset_id, engine_version, "
       "engine_provenance_json, created_at, updated_at FROM spatial_artifacts WHERE id = 'mart-1'"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    build(plan_of(4), "VERIFIED");
    // The intact run passes before the change, so the refusal afterwards is caused by that change.
    ASSERT_TRUE(prerequisites(MigrationStage::ArtifactsImported)) << c.what;
    sql(c.change);
    // Every target from ARTIFACTS_IMPORTED on checks items and artifacts against the report.
    for (auto target : {MigrationStage::ArtifactsImported, MigrationStage::Verified, MigrationStage::LegacyHidden}) {
      expect_migration_conflict(prerequisites(target), "migration_prerequisite_missing",
                                std::string(c.what) + " at " + std::string(migration_stage_name(target)));
    }
    // The report binding alone still holds: REVISIONS_IMPORTED does not look at items or artifacts.
    EXPECT_TRUE(prerequisites(MigrationStage::RevisionsImported)) << c.what;
  }
  (void)plan_item;
}

TEST_F(MigrationTest, DatabaseFailuresAreTheConflictBeforeTheTargetAndPassedOnIn) {
  // LEGACY_HIDDEN is the furthest stage, so every step of the check runs.
  build(plan_of(2), "LEGACY_HIDDEN");
  // Steps 1 to 3 read commands, runs and items: a failure there is only a missing prerequisite.
  for (const char* table : {"spatial_commands", "spatial_migration_backups", "spatial_migration_items"}) {
    deny(table);
    expect_migration_conflict(prerequisites(MigrationStage::LegacyHidden), "migration_prerequisite_missing", table);
    // Cleared after each table, so the next case starts with no authorizer.
    allow_all();
  }
  // Only the target's own statement walks the destinations with json_each.
  deny("json_each");
  // The json_each refusal is passed on as a Storage error carrying SQLITE_AUTH, not turned into a
  // conflict.
  auto failed = prerequisites(MigrationStage::LegacyHidden);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StoreErrorKind::Storage);
  EXPECT_EQ(detail_json(*failed.error().detail), R"({"sqlite_code":"SQLITE_AUTH"})");
  EXPECT_TRUE(prerequisites(MigrationStage::RevisionsImported)) << "a target without json_each is untouched";
  allow_all();
  EXPECT_TRUE(prerequisites(MigrationStage::LegacyHidden));
}

// ---- Rollback guard ------------------------------------------------------------------------------

TEST_F(MigrationTest, RollbackNeedsTheFinalStageAndNothingButTheMigrationsWork) {
  {
    // A run without a project is allowed at any stage, with nothing read.
    MigrationRun bare{"run9",   "o1",         std::nullopt, RUN_CHECKSUM, 1, MigrationStage::Verified,
                      "ACTIVE", std::nullopt, "t",          "t"};
    // Any read of the runs table would now be refused, so the success below shows the guard read
    // nothing.
    deny("spatial_migration_runs");
    auto writer = store->lock_writer();
    EXPECT_TRUE(check_rollback_allowed(writer.connection(), bare, "backup-run1"));
  }
  allow_all();
  build(plan_of(2), "VERIFIED");
  // The run is read fresh on each call, so stage changes made by set_stage are seen. "backup-run1"
  // is the id of the backup that build writes.
  const auto guard = [&](std::string_view reference = "backup-run1") {
    auto run = get_migration_run(*store, "o1", "run1").value().value();
    auto writer = store->lock_writer();
    return check_rollback_allowed(writer.connection(), run, reference);
  };
  // VERIFIED is not final. A rollback needs LEGACY_HIDDEN.
  expect_migration_conflict(guard(), "migration_rollback_project_not_terminal", "VERIFIED");
  set_stage("LEGACY_HIDDEN");
  EXPECT_TRUE(guard());
  // A reference other than the run's own backup counts as user work.
  expect_migration_conflict(guard("another-backup"), "migration_rollback_user_work_present", "another reference");

  // Each of the five values on its own refuses.
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"no IMPORTED item names the revision",
       [&] {
         // The floor-plan item is no longer IMPORTED, so no IMPORTED item names the import
         // revision.
         sql("UPDATE spatial_migration_items SET status = 'RECOVERY_ONLY' WHERE source_key = 'vl-vastu-floorplan'");
       }},
      {"a second revision",
       [&] {
         // Any revision appended after the import is user work.
         auto later = revision(2, {command("u-c1", "u-k1")}, "m-");
         later.parent_content_hash = digest('7');
         ASSERT_TRUE(append_revision(*store, "o1", "mp", later));
       }},
      {"an artifact only a pending item names",
       [&] { sql("UPDATE spatial_migration_items SET status = 'PENDING' WHERE source_key = 'vl-vastu-plan'"); }},
      {"an analysis",
       [&] {
         // An analysis counts whatever its status; even a FAILED one refuses the rollback.
         sql("INSERT INTO spatial_analyses (id, project_id, revision_id, owner_id, status, engine_version, "
             "engine_provenance_json, created_at, updated_at) VALUES "
             "('an1','mp','m-r1','o1','FAILED','e','{}','t','t')");
       }},
      {"a completed key rotation",
       [&] {
         // A second envelope plus a completed rotation from key version 1 to 2.
         sql("INSERT INTO spatial_project_key_envelopes VALUES ('mp',2,'AES-256-GCM',zeroblob(12),zeroblob(48),0,'k2');"
             "INSERT INTO spatial_project_key_rotations (project_id, from_key_version, target_key_version, phase, "
             "started_at, updated_at) VALUES ('mp',1,2,'COMPLETE','t','t')");
       }},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    build(plan_of(2), "LEGACY_HIDDEN");
    // Each fresh run passes first, so the refusal comes from the one change alone.
    ASSERT_TRUE(guard()) << "before " << c.what;
    c.change();
    expect_migration_conflict(guard(), "migration_rollback_user_work_present", c.what);
  }

  // A failure inside the revision check is the conflict; one among the five counts is passed on.
  deny("spatial_commands");
  expect_migration_conflict(guard(), "migration_rollback_user_work_present", "commands unreadable");
  allow_all();
  // A refused read of analyses is passed on with SQLITE_AUTH rather than reported as user work.
  deny("spatial_analyses");
  auto failed = guard();
  ASSERT_FALSE(failed);
  EXPECT_EQ(detail_json(*failed.error().detail), R"({"sqlite_code":"SQLITE_AUTH"})");
  allow_all();
}

}  // namespace
}  // namespace vl::store::test
