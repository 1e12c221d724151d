// Migration items through the real application: one PENDING item per present source of the run's
// backed-up inventory, in catalogue order, replayed but never changed, and read back by the run's
// owner for that run only.
#include "harness_fixture.hpp"
#include "payload_cases.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vl::migration::testing {
namespace {

// Six present sources (floor plan, plan, CAD, property, a malformed world-jobs value, the IndexedDB
// capture) and six missing ones.
json::Document inventory() {
  // The six present sources sit at catalogue positions 0, 1, 2, 4, 10 and 11, which is how the
  // tests below index them; position 3 and the others are missing, so `item_input(3)` names a
  // source the inventory holds as missing.
  return InventoryFixture()
      .stored(FLOORPLAN_KEY, compact(valid_floor_plan()))
      .stored(PLAN_KEY, "[]")
      .stored(CAD_KEY, R"({"lines":[]})")
      .stored(PROPERTY_KEY, "office")
      .stored(WORLD_JOBS_KEY, "{", malformed())
      .capture("data:image/png;base64,AAAA")
      .document();
}

// Each test starts with run-1 begun and backed up over `inventory()`, so items can be recorded for
// run-1 at once.
class ItemHarness : public MigrationHarness {
protected:
  void SetUp() override {
    MigrationHarness::SetUp();
    // Kept before the backup so that `checksum_at` reads the very document that was backed up, not
    // a second build of it.
    m_inventory = inventory();
    backed_up("run-1", m_inventory);
  }

  // The checksum the inventory records for the source at catalogue position `position`.
  std::string checksum_at(std::size_t position) const {
    // The `sources` array is in catalogue order, so a position selects both the key in `CATALOGUE`
    // and its recorded checksum.
    return std::string(m_inventory["sources"][position]["sourceChecksum"].as_string());
  }

  // The six-key object form of an item, with no destination or warnings. The checksum always comes
  // from run-1's inventory, which also fits run-o2 because that run backs up the same inventory.
  json::Document item_input(std::size_t position, const std::string& run_id = "run-1",
                            const std::string& updated_at = CREATED) const {
    return json::object({{"ownerId", OWNER},
                         {"runId", run_id},
                         {"sourceKey", CATALOGUE[position].key},
                         {"sourceChecksum", checksum_at(position)},
                         {"status", "PENDING"},
                         {"updatedAt", updated_at}});
  }
  json::Document record(const json::Value& input) {
    // The command takes the item under `input`, whether it is an object or the array form.
    return invoke("spatial_migration_item_record", json::object({{"input", input}}));
  }
  json::Document get_item(const std::string& run_id, const std::string& id, const std::string& owner = OWNER) {
    // A read names owner, run and item id; a miss answers a null value rather than an error, as
    // the tests below expect.
    return invoke("spatial_migration_item_get", json::object({{"ownerId", owner}, {"runId", run_id}, {"itemId", id}}));
  }

  // The inventory run-1 was backed up with, shared by `checksum_at` and `item_input`.
  json::Document m_inventory;
};

TEST_F(ItemHarness, ItemsInCatalogueOrderReplayedButNeverChanged) {
  // Checked as raw text so that key order and the explicit nulls for destination and warnings are
  // tested; `ends_with` skips whatever the answer line carries before `ok`.
  const std::string line = invoke_text("spatial_migration_item_record", R"({"input":)" + text_of(item_input(1)) + "}");
  EXPECT_TRUE(line.ends_with(R"(,"ok":true,"value":{"id":")" + item_id("run-1", PLAN_KEY, checksum_at(1)) +
                             R"(","runId":"run-1","sourceKey":"vl-vastu-plan","sourceChecksum":")" + checksum_at(1) +
                             R"(","status":"PENDING","destination":null,"warnings":null,"updatedAt":")" + CREATED +
                             R"("}})"))
      << line;
  // The item id is derived by `item_id` from run, source key and checksum, so it is known before
  // the item exists.
  const json::Document plan = value(get_item("run-1", item_id("run-1", PLAN_KEY, checksum_at(1))));
  // Replaying the same input answers the stored item instead of writing a second one.
  EXPECT_EQ(value(record(item_input(1))), plan) << "the same record answers the same item";
  // The same item under another `updatedAt` is not a replay, so it is a conflict.
  EXPECT_EQ(error(record(item_input(1, "run-1", "2026-03-01T10:00:01Z"))), CONFLICT_ERROR) << "another time";

  // Sources may be left out, never added behind a later one.
  EXPECT_EQ(value(record(item_input(4)))["sourceKey"], PROPERTY_KEY);
  // Position 4 is already recorded, so position 0 would go backwards in catalogue order; skipping
  // forward is allowed, going back is not.
  EXPECT_EQ(error(record(item_input(0))), CONFLICT_ERROR) << "the floor plan after the plan";
  EXPECT_EQ(error(record(item_input(2))), CONFLICT_ERROR) << "the CAD geometry after the property";
  // Position 10 after 4 is allowed; a stored value that fails to parse still counts as present.
  EXPECT_EQ(value(record(item_input(10)))["sourceKey"], WORLD_JOBS_KEY) << "a malformed source is still present";
  EXPECT_EQ(value(record(item_input(11)))["sourceKey"], INDEXED_DB_CAPTURES_KEY);
  // Position 4 replays even after 10 and 11 were recorded: the order rule applies only to new
  // items.
  EXPECT_EQ(value(record(item_input(4))), value(get_item("run-1", item_id("run-1", PROPERTY_KEY, checksum_at(4)))));

  // Given as the array of its eight values in order.
  json::Builder array;
  // Positional form: owner, run, key, checksum, status, then destination and warnings as nulls,
  // then `updatedAt`.
  array.begin_array().string(OWNER).string("run-1").string(INDEXED_DB_CAPTURES_KEY).string(checksum_at(11));
  array.string("PENDING").null().null().string(CREATED).end_array();
  EXPECT_EQ(value(record(array.finish()))["sourceKey"], INDEXED_DB_CAPTURES_KEY);
}

TEST_F(ItemHarness, OnlyPresentSourcesOfABackedUpActiveRun) {
  struct Case {
    const char* name;
    json::Document input;
    json::Document error;
  };
  // Copies the valid input for `position` and changes one JSON pointer; a pointer that cannot be
  // set is reported instead of passing silently.
  const auto with = [this](const char* pointer, const json::Init& v, std::size_t position = 1) {
    json::Document input = item_input(position);
    EXPECT_TRUE(input.set(pointer, v)) << pointer;
    return input;
  };
  // run-2 is begun below without a backup, while run-9 never exists. The 64-character checksum has
  // a single upper-case digit, and a 129-byte owner is refused here although the read accepts 200
  // bytes further down.
  const Case cases[] = {
      {"a source the inventory holds as missing", item_input(3), VALIDATION_ERROR},
      {"the right key with another checksum", with("/sourceChecksum", checksum_at(2)), VALIDATION_ERROR},
      {"a key outside the catalogue", with("/sourceKey", "vl-vastu-notes"), VALIDATION_ERROR},
      {"a run without a backup", with("/runId", "run-2"), VALIDATION_ERROR},
      {"no such run", with("/runId", "run-9"), VALIDATION_ERROR},
      {"another owner's run", with("/ownerId", "owner-2"), VALIDATION_ERROR},
      {"status IMPORTED", with("/status", "IMPORTED"), VALIDATION_ERROR},
      {"a destination", with("/destination", json::object({{"recoveryReference", "backup-1"}})), VALIDATION_ERROR},
      {"warnings, even none", with("/warnings", json::array()), VALIDATION_ERROR},
      {"a source key with white space around it", with("/sourceKey", " vl-vastu-plan"), VALIDATION_ERROR},
      {"an upper-case checksum digit", with("/sourceChecksum", std::string(63, 'a') + "A"), VALIDATION_ERROR},
      {"an owner of 129 bytes", with("/ownerId", std::string(129, 'o')), VALIDATION_ERROR},
      {"a time that is not RFC 3339", with("/updatedAt", "2026-03-01"), VALIDATION_ERROR},
  };
  // Begun only, never backed up, so that run-2 exists but is not yet allowed to take items.
  value(begin(json::object({{"runId", "run-2"},
                            {"ownerId", OWNER},
                            {"inventoryChecksum", std::string(64, 'c')},
                            {"sourceCount", 1},
                            {"createdAt", CREATED}})));
  // Every case has to fail on its own; a case that recorded something would answer a value, and
  // `error` would not give the expected code.
  for (const Case& c : cases) {
    EXPECT_EQ(error(record(c.input)), c.error) << c.name;
  }
  // Null destination and warnings are absent.
  json::Document nulls = item_input(1);
  // Explicit nulls are accepted as if destination and warnings were left out, unlike the empty
  // warnings array above.
  ASSERT_TRUE(nulls.set("/destination", nullptr));
  ASSERT_TRUE(nulls.set("/warnings", nullptr));
  EXPECT_EQ(value(record(nulls))["status"], "PENDING");
}

TEST_F(ItemHarness, ARunTakesNoMoreItemsThanItsPresentSources) {
  // One present source: its item, then nothing else, whatever the page names.
  const json::Document single = InventoryFixture().stored(GRAPH_KEY, R"({"graph":{},"analysis":{}})").document();
  // An inventory with a single present source, the graph at catalogue position 3.
  backed_up("run-s", single);
  const std::string sum(single["sources"][3]["sourceChecksum"].as_string());
  const auto input = [&](std::string_view key, const std::string& checksum) {
    return json::object({{"ownerId", OWNER},
                         {"runId", "run-s"},
                         {"sourceKey", key},
                         {"sourceChecksum", checksum},
                         {"status", "PENDING"},
                         {"updatedAt", CREATED}});
  };
  // The only present source takes its item.
  EXPECT_EQ(value(record(input(GRAPH_KEY, sum)))["id"], item_id("run-s", GRAPH_KEY, sum));
  // The property key is missing from this inventory, so even a well-formed checksum is refused.
  EXPECT_EQ(error(record(input(PROPERTY_KEY, sum))), VALIDATION_ERROR);
  // The capture's checksum belongs to run-1's inventory; in run-s that source is missing.
  EXPECT_EQ(error(record(input(INDEXED_DB_CAPTURES_KEY, checksum_at(11)))), VALIDATION_ERROR);
  // A refused record leaves nothing behind: the id it would have had reads as null.
  EXPECT_EQ(value(get_item("run-s", item_id("run-s", PROPERTY_KEY, sum))), nullptr);
}

TEST_F(ItemHarness, GetAcrossRunsAndOwners) {
  // The floor plan at position 0 is the first item of run-1 here, so order does not refuse it.
  const json::Document item = value(record(item_input(0)));
  const std::string id(item["id"].as_string());
  EXPECT_EQ(value(get_item("run-1", id)), item);

  // The same inventory under another owner: another run, another item id for the same source.
  value(begin(begin_input("run-o2", m_inventory, "owner-2")));
  value(store_backup(backup_input("run-o2", m_inventory, "backup-o2", "owner-2")));
  json::Document theirs_input = item_input(0, "run-o2");
  // `item_input` always fills in `OWNER`, so the owner is replaced by hand.
  ASSERT_TRUE(theirs_input.set("/ownerId", "owner-2"));
  const json::Document theirs = value(record(theirs_input));
  // Same source key and checksum, yet another id, because the run id goes into `item_id`.
  EXPECT_NE(theirs["id"], item["id"]);

  // Ids are looked up within the named run; the right id under another run finds nothing.
  EXPECT_EQ(value(get_item("run-o2", id)), nullptr) << "the item of another run";
  EXPECT_EQ(value(get_item("run-1", id, "owner-2")), nullptr) << "another owner";
  EXPECT_EQ(value(get_item("run-o2", std::string(theirs["id"].as_string()), "owner-2")), theirs);
  EXPECT_EQ(value(get_item("run-1", std::string(64, '0'))), nullptr) << "no such item";
  // The read checks its texts by the general rule; the id must be a checksum.
  EXPECT_EQ(value(get_item("run-1", id, std::string(200, 'o'))), nullptr);
  // At 257 bytes the owner is over that limit and the read is refused.
  EXPECT_EQ(error(get_item("run-1", id, std::string(257, 'o'))), VALIDATION_ERROR);
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Makes sure the id holds at least one hex letter, otherwise upper-casing would not change it.
  ASSERT_NE(upper, id);
  // Ids are lower-case hex checksums; an upper-case one is invalid rather than unknown.
  EXPECT_EQ(error(get_item("run-1", upper)), VALIDATION_ERROR);
}

TEST_F(ItemHarness, TheFramesOrder) {
  m_harness->send(json::object({{"op", "window-open"}, {"label", "call-1"}, {"url", "index.html"}}));
  ASSERT_TRUE(m_harness->next());
  const json::Document args = json::object({{"input", item_input(1)}});
  // Any migration command from a window other than the main one is answered LOCKED.
  EXPECT_EQ(error(invoke("spatial_migration_item_record", args, "call-1")), LOCKED_ERROR);
  EXPECT_EQ(
      error(invoke("spatial_migration_item_get",
                   json::object({{"ownerId", OWNER}, {"runId", "run-1"}, {"itemId", std::string(64, 'a')}}), "call-1")),
      LOCKED_ERROR);
  EXPECT_EQ(
      error(invoke("spatial_migration_backup_read", json::object({{"ownerId", OWNER}, {"runId", "run-1"}}), "call-1")),
      LOCKED_ERROR);
  // Locks the repository itself, as opposed to calling from another window.
  ASSERT_EQ(value(invoke("spatial_project_lock", json::object()))["state"], "LOCKED");
  json::Document imported = item_input(1);
  ASSERT_TRUE(imported.set("/status", "IMPORTED"));
  // Validation comes before the lock check: an invalid item is VALIDATION even while locked.
  EXPECT_EQ(error(record(imported)), VALIDATION_ERROR);
  // A valid item needs the repository, so it is refused with LOCKED.
  EXPECT_EQ(error(record(item_input(1))), LOCKED_ERROR);
  EXPECT_EQ(error(get_item("run-1", std::string(64, 'a'))), LOCKED_ERROR);
  ASSERT_EQ(value(invoke("spatial_project_unlock", json::object()))["state"], "UNLOCKED");
  // After unlocking, the same item records as PENDING.
  EXPECT_EQ(value(record(item_input(1)))["status"], "PENDING") << "nothing was recorded while locked or refused";
}

}  // namespace
}  // namespace vl::migration::testing
