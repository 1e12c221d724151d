// Pre-migration backups through the real application: the store and its read, replays and what a
// replay may not change, the checksums that tie a snapshot to its request, inventories that
// misdescribe themselves, the parser table and the capture rule as the page meets them.
#include "harness_fixture.hpp"
#include "payload_cases.hpp"

#include "vl/crypto/base64.hpp"
#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vl::migration::testing {
namespace {

// One data URL used both as the web-storage capture value and as the record's data URL, so the two
// captures hold the same image.
constexpr const char* CAPTURE_URL = "data:image/png;base64,iVBORw0KGgo=";

// Four present sources of every kind of claim: valid, malformed, and the two captures conflicting.
json::Document mixed_inventory() {
  // Both capture claims carry DUPLICATE_CAPTURE_SOURCE because the stored value and the record
  // hold the same URL; the malformed claim goes to the jobs text.
  return InventoryFixture()
      .stored(FLOORPLAN_KEY, compact(valid_floor_plan()))
      .stored(WORLD_JOBS_KEY, "jobs: none", malformed())
      .stored(LOCAL_CAPTURE_KEY, CAPTURE_URL, conflicting("DUPLICATE_CAPTURE_SOURCE"))
      .capture(CAPTURE_URL, 1700000000000, conflicting("DUPLICATE_CAPTURE_SOURCE"))
      .document();
}

// Adds nothing to MigrationHarness; it only gives these tests their own suite name.
class BackupHarness : public MigrationHarness {};

TEST_F(BackupHarness, StoreMovesTheRunAndReadGivesTheSnapshotBack) {
  const json::Document inventory = mixed_inventory();
  // Before any store, reading the run's backup is a validation error, the same answer given for an
  // unknown run.
  value(begin(begin_input("run-1", inventory)));
  EXPECT_EQ(error(read_backup("run-1")), VALIDATION_ERROR) << "no backup yet";

  // The store answers with the run: updatedAt takes the request's time, while createdAt keeps the
  // begin time CREATED.
  const json::Document stored =
      value(store_backup(backup_input("run-1", inventory, "backup-1", OWNER, "2026-03-02T08:00:00Z")));
  EXPECT_EQ(stored["stage"], "BACKUP_COMPLETE");
  EXPECT_EQ(stored["updatedAt"], "2026-03-02T08:00:00Z");
  EXPECT_EQ(stored["createdAt"], CREATED);
  EXPECT_EQ(value(get_run("run-1")), stored);

  const json::Document answer = value(read_backup("run-1"));
  EXPECT_EQ(answer["backupId"], "backup-1");
  EXPECT_EQ(answer["runId"], "run-1");
  // The snapshot reads back equal to the inventory that was stored, and verifiedAt is the store's
  // time.
  EXPECT_EQ(answer["snapshot"], inventory);
  EXPECT_EQ(answer["snapshotChecksum"], snapshot_checksum(inventory));
  EXPECT_EQ(answer["verifiedAt"], "2026-03-02T08:00:00Z");
  // The answer's text keeps its keys in a fixed order: backupId before runId, and snapshotChecksum
  // before verifiedAt.
  const std::string text = text_of(answer);
  EXPECT_LT(text.find("\"backupId\""), text.find("\"runId\""));
  EXPECT_LT(text.find("\"snapshotChecksum\""), text.find("\"verifiedAt\""));

  // The backup is the owner's alone, by its run.
  EXPECT_EQ(error(read_backup("run-1", "owner-2")), VALIDATION_ERROR);
  EXPECT_EQ(error(read_backup("no-run")), VALIDATION_ERROR);
  EXPECT_EQ(error(read_backup(std::string(257, 'r'))), VALIDATION_ERROR);
}

TEST_F(BackupHarness, ReplaysAnswerTheRunAndNothingElseMayChange) {
  const json::Document inventory = mixed_inventory();
  // stored is the run as the store answered it, and before is the backup as first read; both are
  // compared after the refused requests below.
  const json::Document stored = backed_up("run-1", inventory);
  const json::Document before = value(read_backup("run-1"));

  // A replay of the same request answers with the unchanged run instead of a conflict.
  EXPECT_EQ(value(store_backup(backup_input("run-1", inventory))), stored) << "the same request again";
  // A replay given as the array of the seven values in order is the same request.
  json::Builder array;
  array.begin_array().string("backup-run-1").string(OWNER).string("run-1").value(inventory["inventoryChecksum"]);
  array.string(snapshot_checksum(inventory)).value(inventory).string(CREATED).end_array();
  EXPECT_EQ(value(store_backup(array.finish())), stored);

  struct Case {
    const char* name;
    json::Document input;
    json::Document error;
  };
  json::Document other_inventory = InventoryFixture().stored(PLAN_KEY, "[]").document();
  // A changed backup id, time or snapshot on a run that already has its backup is a conflict;
  // another owner does not find the run, so it is a validation error.
  const Case cases[] = {
      {"another backup id", backup_input("run-1", inventory, "backup-2"), CONFLICT_ERROR},
      {"another time", backup_input("run-1", inventory, {}, OWNER, "2026-03-01T10:00:01Z"), CONFLICT_ERROR},
      // Another snapshot carries another inventory checksum than the run's.
      {"another snapshot", backup_input("run-1", other_inventory), CONFLICT_ERROR},
      {"another owner", backup_input("run-1", inventory, {}, "owner-2"), VALIDATION_ERROR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(store_backup(c.input)), c.error) << c.name;
  }
  // None of the refused requests altered the backup or the run.
  EXPECT_EQ(value(read_backup("run-1")), before) << "the stored backup is unchanged";
  EXPECT_EQ(value(get_run("run-1")), stored);
}

// Stores of one run racing each other: the same request is answered with the run by every one of
// them, through whichever replay it meets; of different requests exactly one wins.
TEST_F(BackupHarness, StoresOfOneRunSideBySide) {
  constexpr std::size_t CALLS = 8;
  const json::Document inventory = mixed_inventory();
  value(begin(begin_input("run-1", inventory)));
  // Eight identical requests are sent through invoke_all together.
  const std::vector<json::Document> same(CALLS, json::object({{"input", backup_input("run-1", inventory)}}));
  const auto answers = invoke_all("spatial_migration_backup_store", same);
  const json::Document run = value(get_run("run-1"));
  EXPECT_EQ(run["stage"], "BACKUP_COMPLETE");
  // Every answer equals the stored run, whichever request did the store and whichever replay the
  // others met.
  for (const json::Document& answer : answers) EXPECT_EQ(value(answer), run);

  const json::Document other = InventoryFixture().stored(PLAN_KEY, "[7]").stored(CAD_KEY, "[8]").document();
  value(begin(begin_input("run-2", other)));
  std::vector<json::Document> different;
  for (std::size_t i = 0; i < CALLS; ++i) {
    // The racing requests differ only in their backup id, so at most one of them can match the
    // stored backup.
    different.push_back(json::object({{"input", backup_input("run-2", other, "backup-2-" + std::to_string(i))}}));
  }
  std::size_t won = 0;
  std::string winner;
  const auto raced = invoke_all("spatial_migration_backup_store", different);
  for (std::size_t i = 0; i < CALLS; ++i) {
    // An answer with ok true is counted as the winner; every other answer must be a conflict.
    if (raced[i]["ok"] == true) {
      ++won;
      winner = "backup-2-" + std::to_string(i);
    } else {
      EXPECT_EQ(raced[i]["error"], CONFLICT_ERROR) << text_of(raced[i]);
    }
  }
  EXPECT_EQ(won, 1u);
  // The backup that was kept carries the winner's id.
  EXPECT_EQ(value(read_backup("run-2"))["backupId"], winner);
}

TEST_F(BackupHarness, ChecksumsTieTheSnapshotToTheRequestAndTheRun) {
  const json::Document inventory = mixed_inventory();
  value(begin(begin_input("run-1", inventory)));

  json::Document wrong_snapshot_sum = backup_input("run-1", inventory);
  // A well-formed snapshot checksum that does not match the snapshot is an integrity error, while
  // an inventory checksum that differs from the snapshot's own is a validation error.
  ASSERT_TRUE(wrong_snapshot_sum.set("/snapshotChecksum", std::string(64, '0')));
  EXPECT_EQ(error(store_backup(wrong_snapshot_sum)), INTEGRITY_ERROR) << "the snapshot is not the one named";

  json::Document wrong_inventory_sum = backup_input("run-1", inventory);
  ASSERT_TRUE(wrong_inventory_sum.set("/inventoryChecksum", std::string(64, 'f')));
  EXPECT_EQ(error(store_backup(wrong_inventory_sum)), VALIDATION_ERROR) << "the snapshot names another inventory";

  const json::Document other = InventoryFixture().stored(PLAN_KEY, "[]").document();
  // run-3 is begun claiming two sources while its inventory holds one present source, so its
  // backup is refused.
  value(begin(json::object({{"runId", "run-3"},
                            {"ownerId", OWNER},
                            {"inventoryChecksum", other["inventoryChecksum"]},
                            {"sourceCount", 2},
                            {"createdAt", CREATED}})));
  // A run begun with another count of present sources than its snapshot has.
  EXPECT_EQ(error(store_backup(backup_input("run-3", other))), VALIDATION_ERROR) << "two sources claimed, one present";
  EXPECT_EQ(error(store_backup(backup_input("no-run", other))), VALIDATION_ERROR);

  // Invalid requests are refused before the repository is looked at.
  for (const auto& [pointer, bad] :
       {std::pair{"/backupId", json::Document(" backup")}, std::pair{"/createdAt", json::Document("yesterday")},
        std::pair{"/ownerId", json::Document(std::string(129, 'o'))},
        std::pair{"/snapshotChecksum", json::Document(std::string(64, 'A'))}}) {
    json::Document input = backup_input("run-1", inventory);
    ASSERT_TRUE(input.set(pointer, bad));
    EXPECT_EQ(error(store_backup(input)), VALIDATION_ERROR) << pointer;
  }
  // No refused request moved either run past INVENTORIED.
  EXPECT_EQ(value(get_run("run-1"))["stage"], "INVENTORIED");
  EXPECT_EQ(value(get_run("run-3"))["stage"], "INVENTORIED");
}

TEST_F(BackupHarness, RunsThatCannotTakeABackup) {
  const json::Document inventory = mixed_inventory();
  // A backup id is unique across every run: the insert itself fails, and nothing moves.
  const json::Document first = InventoryFixture().stored(PLAN_KEY, "[3]").document();
  // run-0 takes the backup id "backup-run-0", which run-1 then asks for.
  backed_up("run-0", first);
  value(begin(begin_input("run-1", inventory)));
  EXPECT_EQ(error(store_backup(backup_input("run-1", inventory, "backup-run-0"))), INTEGRITY_ERROR);
  EXPECT_EQ(value(get_run("run-1"))["stage"], "INVENTORIED");
  EXPECT_EQ(error(read_backup("run-1")), VALIDATION_ERROR);

  // With the repository locked, the store and the read answer LOCKED_ERROR, but an inventory that
  // fails its checksum is still refused as an integrity error, because the inventory is judged
  // first.
  ASSERT_EQ(value(invoke("spatial_project_lock", json::object()))["state"], "LOCKED");
  EXPECT_EQ(error(store_backup(backup_input("run-1", inventory))), LOCKED_ERROR);
  json::Document invalid = backup_input("run-1", inventory);
  ASSERT_TRUE(invalid.set("/snapshotChecksum", std::string(64, '0')));
  EXPECT_EQ(error(store_backup(invalid)), INTEGRITY_ERROR) << "the inventory is judged before the repository";
  EXPECT_EQ(error(read_backup("run-1")), LOCKED_ERROR);
}

TEST_F(BackupHarness, InventoriesThatMisdescribeThemselvesAreRefused) {
  const json::Document base = mixed_inventory();
  // Wraps a single set at a JSON pointer as an edit, copying the pointer and the value into the
  // function.
  const auto set = [](const char* pointer, json::Document v) {
    return std::function<void(json::Document&)>([pointer, v](json::Document& d) { ASSERT_TRUE(d.set(pointer, v)); });
  };
  const struct {
    const char* name;
    std::function<void(json::Document&)> edit;
  } mutations[] = {
      {"an extra top-level key", set("/note", "x")},
      {"version 1.0", set("/version", 1.0)},
      {"eleven sources", [](json::Document& d) { ASSERT_TRUE(d.erase("/sources/11")); }},
      {"a malformed source claimed valid", set("/sources/10/parsedStatus", "VALID")},
      {"a valid source claimed malformed", set("/sources/0/parsedStatus", "MALFORMED")},
      {"the captures claimed valid", set("/sources/9/parsedStatus", "VALID")},
      {"byte size as a float", set("/sources/0/byteSize", 2.0)},
      {"raw text without its padding",
       [](json::Document& d) {
         std::string text(d["sources"][10]["rawUtf16Le"].as_string());
         while (text.ends_with("=")) text.pop_back();
         ASSERT_TRUE(d.set("/sources/10/rawUtf16Le", text));
       }},
      {"a missing source with a record", set("/sources/2/indexedDbRecords", json::array())},
  };
  // Each mutation gets its own run and owner letter, a, b, c and so on, because edits outside the
  // entries leave the inventory checksum unchanged.
  char seed = 'a';
  for (const auto& m : mutations) {
    json::Document doc = base;
    m.edit(doc);
    // The inventory checksum is recomputed after the edit, so the request is refused for the edit
    // itself and not for a stale checksum.
    doc = with_inventory_checksum(doc);
    // Edits outside the entries keep the inventory checksum: each inventory gets an owner of its own.
    const std::string run_id = std::string("run-") + seed;
    const std::string owner = std::string("owner-") + seed++;
    value(begin(begin_input(run_id, doc, owner)));
    // Every misdescribing inventory is refused as a validation error, and its run stays
    // INVENTORIED.
    EXPECT_EQ(error(store_backup(backup_input(run_id, doc, {}, owner))), VALIDATION_ERROR) << m.name;
    EXPECT_EQ(value(get_run(run_id, owner))["stage"], "INVENTORIED") << m.name;
  }
}

// Every row of the parser table as an inventory of that one source: stored with the claim its parse
// gives, refused with the other.
TEST_F(BackupHarness, ParserTableAsOneSourceInventories) {
  std::size_t n = 0;
  for (const PayloadCase& c : payload_cases()) {
    SCOPED_TRACE(c.name);
    // The right claim is valid when the row parses to a payload and malformed when it does not;
    // the wrong claim is the other one.
    const Claim right = c.payload ? valid() : malformed();
    const Claim wrong = c.payload ? malformed() : valid();
    // Two rows may hold the same value: each row's inventories get an owner of their own.
    const std::string run_id = "run-" + std::to_string(++n);
    const std::string owner = "owner-" + std::to_string(n);
    // The true claim must store and complete the backup, while the swapped claim on a separate run
    // is refused and leaves that run INVENTORIED.
    const json::Document good = InventoryFixture().stored(c.key, c.text, right).document();
    EXPECT_EQ(backed_up(run_id, good, owner)["stage"], "BACKUP_COMPLETE");

    const json::Document bad = InventoryFixture().stored(c.key, c.text, wrong).document();
    value(begin(begin_input(run_id + "-wrong", bad, owner)));
    EXPECT_EQ(error(store_backup(backup_input(run_id + "-wrong", bad, {}, owner))), VALIDATION_ERROR);
    EXPECT_EQ(value(get_run(run_id + "-wrong", owner))["stage"], "INVENTORIED");
  }
}

TEST_F(BackupHarness, CaptureRule) {
  const struct {
    const char* name;
    std::string local;    // the web-storage value
    std::string indexed;  // the record's dataUrl
    const char* warning;
  } cases[] = {
      {"the same image", CAPTURE_URL, CAPTURE_URL, "DUPLICATE_CAPTURE_SOURCE"},
      {"the same image, once as JSON", std::string("{\"image\":\"") + CAPTURE_URL + "\"}", CAPTURE_URL,
       "DUPLICATE_CAPTURE_SOURCE"},
      {"two images", CAPTURE_URL, "data:image/jpeg;base64,/9j=", "CONFLICTING_CAPTURE_SOURCE"},
      {"the record holds no data URL", CAPTURE_URL, "blob:https://old/1", "CONFLICTING_CAPTURE_SOURCE"},
  };
  char seed = 'a';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = std::string("run-") + seed++;
    // Builds an inventory of the two captures, the web-storage value and the record's data URL,
    // each with the claim it is given.
    const auto inventory = [&](Claim local, Claim indexed) {
      return InventoryFixture().stored(LOCAL_CAPTURE_KEY, c.local, local).capture(c.indexed, 1, indexed).document();
    };
    // The right claims mark both captures conflicting with the case's warning; the read shows the
    // warning on source 9 and CONFLICTING on source 11.
    const json::Document right = inventory(conflicting(c.warning), conflicting(c.warning));
    EXPECT_EQ(backed_up(run_id, right)["stage"], "BACKUP_COMPLETE");
    const json::Document read = value(read_backup(run_id));
    EXPECT_EQ(read["snapshot"]["sources"][9]["warnings"], json::array({c.warning}));
    EXPECT_EQ(read["snapshot"]["sources"][11]["parsedStatus"], "CONFLICTING");

    // The wrong warning is the other of the two capture warnings, so a duplicate case is tried as
    // conflicting and the reverse.
    const char* other = std::string_view(c.warning) == "DUPLICATE_CAPTURE_SOURCE" ? "CONFLICTING_CAPTURE_SOURCE"
                                                                                  : "DUPLICATE_CAPTURE_SOURCE";
    // Both captures claimed valid, or both given the other warning, must each be refused on a run
    // of its own.
    for (const json::Document& wrong :
         {inventory(valid(), valid()), inventory(conflicting(other), conflicting(other))}) {
      // std::to_string of a char gives its number, so seed 'c' makes the suffix "99", which keeps
      // these run ids apart from the letter ids.
      const std::string wrong_run = run_id + "-" + std::to_string(seed++);
      value(begin(begin_input(wrong_run, wrong)));
      EXPECT_EQ(error(store_backup(backup_input(wrong_run, wrong))), VALIDATION_ERROR);
    }
  }
}

}  // namespace
}  // namespace vl::migration::testing
