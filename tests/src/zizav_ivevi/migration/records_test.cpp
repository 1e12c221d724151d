// The migration's records as the page sends and receives them: strict input readers (exact keys or
// the array of values in order, JSON types as declared), the run and item answers key by key, and
// the entry check of a run-bound request.
#include "vl/migration/records.hpp"

#include "vl/json/reader.hpp"
#include "vl/test/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace mig = vl::migration;
namespace store = vl::store;
using vl::json::Document;

// 64 lower-case characters, the form of checksum that validate_migration_ids accepts; 63
// characters, or an upper-case letter, fail at the end of this file.
const std::string SUM(64, 'a');

using vl::test::parse_json;

// Reads the text with the test JSON helper, then read_record, returning the record or the reader's
// refusal message.
template <class T>
std::expected<T, std::string> read(const std::string& text) {
  return vl::json::read_record<T>(parse_json(text));
}

TEST(MigrationInputs, BeginInputReader) {
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
  };
  const std::string at = R"("createdAt":"2026-01-01T00:00:00Z")";
  const std::string ids = R"("runId":"r","ownerId":"o","inventoryChecksum":")" + SUM + R"(")";
  // The input is read as an object with exactly these five keys, or as an array of five values in
  // declared order. sourceCount must be a JSON integer within i64, so 1.0 and 1e3 are refused
  // here, where the legacy reader would have turned them into integers.
  const Case cases[] = {
      {"{" + ids + R"(,"sourceCount":3,)" + at + "}", ""},
      {R"(["r","o",")" + SUM + R"(",3,"2026-01-01T00:00:00Z"])", ""},
      // A negative count is read; the range is the command's to judge.
      {"{" + ids + R"(,"sourceCount":-1,)" + at + "}", ""},
      {"{" + ids + R"(,"sourceCount":1.0,)" + at + "}", "invalid type: floating-point number, expected i64"},
      {"{" + ids + R"(,"sourceCount":1e3,)" + at + "}", "invalid type: floating-point number, expected i64"},
      {"{" + ids + R"(,"sourceCount":9223372036854775808,)" + at + "}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + ids + R"(,"sourceCount":"3",)" + at + "}", "invalid type: string, expected i64"},
      {"{" + ids + R"(,"sourceCount":3})", "missing field `createdAt`"},
      {"{" + ids + R"(,"sourceCount":3,"projectId":"p",)" + at + "}",
       "unknown field `projectId`, expected one of `runId`, `ownerId`, `inventoryChecksum`, `sourceCount`, "
       "`createdAt`"},
      {R"(["r","o",")" + SUM + R"(",3])", "invalid length 4, expected struct MigrationBeginInput with 5 elements"},
      {R"(["r","o",")" + SUM + R"(",3,"t","x"])", "invalid length 6, expected fewer elements in array"},
      {R"("input")", "invalid type: string, expected struct MigrationBeginInput"},
  };
  for (const Case& c : cases) {
    auto read_input = read<mig::MigrationBeginInput>(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(read_input) << c.text << ": " << read_input.error();
    } else {
      ASSERT_FALSE(read_input) << c.text;
      EXPECT_EQ(read_input.error(), c.refusal) << c.text;
    }
  }
  // The negative count is kept as -1, not clamped or refused.
  auto begin = read<mig::MigrationBeginInput>("{" + ids + R"(,"sourceCount":-1,)" + at + "}");
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->source_count, -1);
  EXPECT_EQ(begin->run_id, "r");
}

TEST(MigrationInputs, BackupStoreAndItemInputReaders) {
  const std::string store_object = R"({"backupId":"b","ownerId":"o","runId":"r","inventoryChecksum":")" + SUM +
                                   R"(","snapshotChecksum":")" + SUM +
                                   R"(","snapshot":{"kind":[1,2.5]},)"
                                   R"("createdAt":"t"})";
  // The snapshot is kept as a JSON value, float 2.5 included, and compares equal to a fresh parse
  // of the same text.
  auto backup = read<mig::MigrationBackupStoreInput>(store_object);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->snapshot, parse_json(R"({"kind":[1,2.5]})"));
  auto as_array = read<mig::MigrationBackupStoreInput>(R"(["b","o","r",")" + SUM + R"(",")" + SUM + R"(",null,"t"])");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_TRUE(as_array->snapshot.is_null()) << "any JSON value is a snapshot to the reader";
  EXPECT_EQ(read<mig::MigrationBackupStoreInput>(R"({"backupId":"b","ownerId":"o","runId":"r","inventoryChecksum":"c",)"
                                                 R"("snapshotChecksum":"s","createdAt":"t"})")
                .error(),
            "missing field `snapshot`");

  struct Case {
    std::string text;
    bool destination;
    bool warnings;
    std::string refusal;
  };
  // head already carries status, so the case that adds status again has a repeated key.
  const std::string head = R"("ownerId":"o","runId":"r","sourceKey":"k","sourceChecksum":"c","status":"PENDING")";
  const Case cases[] = {
      {"{" + head + R"(,"updatedAt":"t"})", false, false, ""},
      // Null is absent; any other JSON value is present, for the command to refuse.
      {"{" + head + R"(,"destination":null,"warnings":null,"updatedAt":"t"})", false, false, ""},
      {"{" + head + R"(,"destination":{},"warnings":[],"updatedAt":"t"})", true, true, ""},
      {"{" + head + R"(,"warnings":false,"updatedAt":"t"})", false, true, ""},
      {R"(["o","r","k","c","IMPORTED",null,null,"t"])", false, false, ""},
      {R"(["o","r","k","c","PENDING",null,"t"])", false, false,
       "invalid length 7, expected struct MigrationItemInput with 8 elements"},
      {"{" + head + R"(,"status":"PENDING","updatedAt":"t"})", false, false, "duplicate key"},
      {"{" + head + R"(,"note":1,"updatedAt":"t"})", false, false,
       "unknown field `note`, expected one of `ownerId`, `runId`, `sourceKey`, `sourceChecksum`, `status`, "
       "`destination`, `warnings`, `updatedAt`"},
      {R"({"ownerId":"o","runId":"r","sourceKey":"k","sourceChecksum":"c","status":3,"updatedAt":"t"})", false, false,
       "invalid type: unsigned integer, expected a string"},
  };
  for (const Case& c : cases) {
    // Only the repeated-key text is expected to fail in read_json itself, before the record reader
    // sees it.
    auto text = vl::json::read_json(c.text);
    if (!text) {
      EXPECT_EQ(c.refusal, "duplicate key") << c.text;  // the JSON reader refuses it first
      continue;
    }
    auto item = vl::json::read_record<mig::MigrationItemInput>(*text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(item) << c.text << ": " << item.error();
      // Optional fields: null reads as absent, and any other value, even false or an empty object,
      // reads as present.
      EXPECT_EQ(item->destination.has_value(), c.destination) << c.text;
      EXPECT_EQ(item->warnings.has_value(), c.warnings) << c.text;
    } else {
      ASSERT_FALSE(item) << c.text;
      EXPECT_EQ(item.error(), c.refusal) << c.text;
    }
  }
}

TEST(MigrationAnswers, RunAndItemKeysInOrderWithNulls) {
  // The fields go in the order they are written: id, owner, project, checksum, count, stage,
  // resolution, rollback reference, created and updated.
  store::MigrationRun run{"run-1",
                          "owner-1",
                          std::nullopt,
                          SUM,
                          12,
                          store::MigrationStage::Inventoried,
                          "ACTIVE",
                          std::nullopt,
                          "2026-01-01T00:00:00Z",
                          "2026-01-01T00:00:00Z"};
  std::string out;
  ASSERT_TRUE(mig::write_migration_run(run, out));
  // Absent optionals are written as null, and the Inventoried stage as "INVENTORIED"; LegacyHidden
  // below gives "LEGACY_HIDDEN".
  EXPECT_EQ(out, R"({"id":"run-1","ownerId":"owner-1","projectId":null,"inventoryChecksum":")" + SUM +
                     R"(","sourceCount":12,"stage":"INVENTORIED","resolution":"ACTIVE","rollbackReference":null,)"
                     R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})");
  run.project_id = "p";
  run.stage = store::MigrationStage::LegacyHidden;
  run.resolution = "ROLLED_BACK";
  run.rollback_reference = "b";
  out.clear();
  ASSERT_TRUE(mig::write_migration_run(run, out));
  EXPECT_NE(out.find(R"("projectId":"p",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("stage":"LEGACY_HIDDEN","resolution":"ROLLED_BACK","rollbackReference":"b",)"),
            std::string::npos)
      << out;

  // In order: id, run, source key, source checksum, status, destination JSON, warning JSON and
  // updated time.
  store::MigrationItemRow row{SUM, "run-1", "vl-vastu-plan", SUM, "PENDING", std::nullopt, std::nullopt, "t"};
  auto item = mig::stored_item_to_migration_item(row);
  ASSERT_TRUE(item);
  out.clear();
  ASSERT_TRUE(mig::write_migration_item(*item, out));
  EXPECT_EQ(out, R"({"id":")" + SUM + R"(","runId":"run-1","sourceKey":"vl-vastu-plan","sourceChecksum":")" + SUM +
                     R"(","status":"PENDING","destination":null,"warnings":null,"updatedAt":"t"})");

  row.status = "IMPORTED";
  row.destination_json = R"({"revisionId":"r1","recoveryReference":"b"})";
  row.warning_json = R"(["B","A"])";
  item = mig::stored_item_to_migration_item(row);
  ASSERT_TRUE(item);
  out.clear();
  ASSERT_TRUE(mig::write_migration_item(*item, out));
  // The destination's keys come out sorted, recoveryReference before revisionId, while the
  // warnings array keeps its stored order B, A.
  EXPECT_NE(out.find(R"("destination":{"recoveryReference":"b","revisionId":"r1"},"warnings":["B","A"],)"),
            std::string::npos)
      << out;
  // A stored JSON column that does not read is damage.
  for (auto broken : {&store::MigrationItemRow::destination_json, &store::MigrationItemRow::warning_json}) {
    store::MigrationItemRow damaged = row;
    damaged.*broken = "{";
    EXPECT_EQ(mig::stored_item_to_migration_item(damaged).error(), vl::spatial::INTEGRITY);
  }
}

TEST(MigrationIds, OwnerAndRunByTheOwnerRuleThenTheChecksum) {
  struct Case {
    std::string owner;
    std::string run;
    std::string checksum;
    bool valid;
  };
  // Owner and run ids must be 1 to 128 characters, with no leading space and no control byte. The
  // checksum must be 64 characters, and an upper-case letter fails.
  const Case cases[] = {
      {"owner-1", "run-1", SUM, true},
      {std::string(128, 'o'), std::string(128, 'r'), SUM, true},
      {std::string(129, 'o'), "run-1", SUM, false},
      {"owner-1", std::string(129, 'r'), SUM, false},
      {"", "run-1", SUM, false},
      {"owner-1", " run-1", SUM, false},
      {"owner-1", "run\x01", SUM, false},
      {"owner-1", "run-1", std::string(63, 'a') + "A", false},
      {"owner-1", "run-1", std::string(63, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mig::validate_migration_ids(c.owner, c.run, c.checksum).has_value(), c.valid)
        << c.owner.size() << " " << c.run << " " << c.checksum;
  }
}

}  // namespace
