// Migration runs through the real application: begin, its replays and refusals, the range of a
// run's source count, reads across owners and id lengths, the array form of an input, and the
// order of the frame's checks (caller, input, repository).
#include "harness_fixture.hpp"

#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vl::migration::testing {
namespace {

// Drives the migration begin and get commands through the harness fixture and compares the value
// or error half of each answer with expected documents. A test's first begins create runs that its
// later get_run reads and refusal cases depend on, so the order inside each test matters. Raw
// invocations send unparsed text, so inputs that a json::Document could not hold or would
// normalise still reach the command's reader. The last test opens a second window and locks and
// unlocks the repository to show which check answers first.
const std::string SUM_A(64, 'a');
// A second checksum that differs from SUM_A, for inputs that must name another inventory.
const std::string SUM_B(64, 'b');

// Builds a begin input whose keys match the reader's field names; at defaults to CREATED so that
// repeated calls replay exactly.
json::Document begin_of(const std::string& run_id, const std::string& owner, const std::string& checksum,
                        std::int64_t count, const std::string& at = CREATED) {
  return json::object({{"runId", run_id},
                       {"ownerId", owner},
                       {"inventoryChecksum", checksum},
                       {"sourceCount", count},
                       {"createdAt", at}});
}

TEST_F(MigrationHarness, BeginCreatesReplaysAndRefuses) {
  const json::Document first = begin_of("run-1", OWNER, SUM_A, 3);
  const std::string line = invoke_text("spatial_migration_begin", R"({"input":)" + text_of(first) + "}");
  // Only the tail is pinned because the answer line starts with a header this test does not fix;
  // projectId and rollbackReference must appear as null in this key order.
  EXPECT_TRUE(line.ends_with(
      R"(,"ok":true,"value":{"id":"run-1","ownerId":"owner-1","projectId":null,"inventoryChecksum":")" + SUM_A +
      R"(","sourceCount":3,"stage":"INVENTORIED","resolution":"ACTIVE","rollbackReference":null,)"
      R"("createdAt":"2026-03-01T10:00:00Z","updatedAt":"2026-03-01T10:00:00Z"}})"))
      << line << ": keys in their order, absent values null";
  const json::Document run = value(get_run("run-1"));
  // An identical second begin returns the stored run rather than a conflict.
  EXPECT_EQ(value(begin(first)), run) << "the same begin answers the same run";

  struct Case {
    const char* name;
    json::Document input;
    json::Document error;
  };
  // These run against the stored run-1: conflicts keep its checksum under OWNER and change one
  // other field, integrity cases reuse its id, and validation cases use the unused id run-3 so
  // only the field check can refuse them.
  const Case cases[] = {
      {"same inventory, another run id", begin_of("run-2", OWNER, SUM_A, 3), CONFLICT_ERROR},
      {"same inventory, another source count", begin_of("run-1", OWNER, SUM_A, 4), CONFLICT_ERROR},
      {"same inventory, another creation time", begin_of("run-1", OWNER, SUM_A, 3, "2026-03-01T10:00:01Z"),
       CONFLICT_ERROR},
      // The run id is the table's key across every owner: the insert itself fails.
      {"the run id under another owner", begin_of("run-1", "owner-2", SUM_B, 3), INTEGRITY_ERROR},
      {"the run id for another inventory", begin_of("run-1", OWNER, SUM_B, 3), INTEGRITY_ERROR},
      {"an upper-case checksum digit", begin_of("run-3", OWNER, std::string(63, 'b') + "B", 3), VALIDATION_ERROR},
      {"a time that is not RFC 3339", begin_of("run-3", OWNER, SUM_B, 3, "2026-03-01 10:00:00Z"), VALIDATION_ERROR},
      {"an owner with a trailing space", begin_of("run-3", "owner ", SUM_B, 3), VALIDATION_ERROR},
      {"a run id of 129 bytes", begin_of(std::string(129, 'r'), OWNER, SUM_B, 3), VALIDATION_ERROR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(begin(c.input)), c.error) << c.name;
  }
  // Comparing with the first read shows that none of the refusals above wrote anything.
  EXPECT_EQ(value(get_run("run-1")), run) << "no refusal changed the run";
  EXPECT_EQ(get_run("run-2")["value"], nullptr);
  EXPECT_EQ(value(get_run("run-1", "owner-2")), nullptr) << "another owner's run is not found";
}

TEST_F(MigrationHarness, SourceCountRange) {
  // Accepted counts run from 1 to 1024 inclusive; 0, 1025 and INT64_MIN fall outside.
  const struct {
    std::int64_t count;
    bool accepted;
  } cases[] = {{0, false}, {-1, false}, {1025, false}, {INT64_MIN, false}, {1, true}, {1024, true}, {512, true}};
  const std::string seeds = "0123456789abcdef";
  std::size_t seed = 0;
  for (const auto& c : cases) {
    // Each case takes its own checksum character so that no two begins share an inventory and hit
    // a conflict instead of the range check; seven cases use seven of the sixteen characters.
    const std::string checksum(64, seeds[seed++]);
    auto answer = begin(begin_of("run-" + std::to_string(c.count), OWNER, checksum, c.count));
    if (c.accepted) {
      EXPECT_EQ(value(answer)["sourceCount"], c.count);
    } else {
      EXPECT_EQ(error(answer), VALIDATION_ERROR) << c.count;
    }
  }
  // Beyond the signed 64-bit range, or not an integer: the reader refuses the input itself.
  for (const char* count : {"9223372036854775808", "1.0", "1e2", "\"3\""}) {
    auto answer = m_harness->invoke_raw("spatial_migration_begin",
                                        R"({"input":{"runId":"r","ownerId":"o","inventoryChecksum":")" + SUM_A +
                                            R"(","sourceCount":)" + count + R"(,"createdAt":"2026-01-01T00:00:00Z"}})");
    // ASSERT stops the case before as_string reads an error that an accepted answer would not
    // have.
    ASSERT_EQ(answer["ok"], false) << count;
    EXPECT_TRUE(answer["error"].as_string().starts_with("invalid args `input` for command `spatial_migration_begin`: "))
        << text_of(answer);
  }
}

TEST_F(MigrationHarness, GetAcrossOwnersAndIdLengths) {
  // Both runs share SUM_A under different owners and both begins are expected to succeed.
  value(begin(begin_of("run-1", OWNER, SUM_A, 1)));
  value(begin(begin_of("run-2", "owner-2", SUM_A, 2)));
  EXPECT_EQ(value(get_run("run-1"))["ownerId"], OWNER);
  EXPECT_EQ(value(get_run("run-2", "owner-2"))["sourceCount"], 2);
  // get_run defaults to OWNER, so a run stored under owner-2 reads as not found.
  EXPECT_EQ(value(get_run("run-2")), nullptr);
  EXPECT_EQ(value(get_run("run-1", "owner-2")), nullptr);
  EXPECT_EQ(value(get_run("no-such-run")), nullptr);

  // The read checks texts by the general rule: ids of up to 256 bytes, which no begin accepts.
  const std::string long_id(200, 'r');
  EXPECT_EQ(value(get_run(long_id)), nullptr);
  // A 256-byte owner passes the read's check and is simply not found.
  EXPECT_EQ(value(get_run("run-1", std::string(256, 'o'))), nullptr);
  EXPECT_EQ(error(begin(begin_of(long_id, OWNER, SUM_B, 1))), VALIDATION_ERROR);
  // Each pair breaks the general text rule: 257 bytes in either field, an empty owner, a leading
  // space, or a tab. Only the owner's size is streamed into the message.
  for (const auto& [owner, run] : {std::pair{std::string(257, 'o'), std::string("run-1")},
                                   std::pair{OWNER, std::string(257, 'r')}, std::pair{std::string(), std::string("r")},
                                   std::pair{OWNER, std::string(" run-1")}, std::pair{OWNER, std::string("run\t1")}}) {
    EXPECT_EQ(error(get_run(run, owner)), VALIDATION_ERROR) << owner.size() << " " << run;
  }
}

TEST_F(MigrationHarness, InputAsAnArrayOfItsValuesInOrder) {
  // The array is positional in the record's field order: runId, ownerId, inventoryChecksum,
  // sourceCount, createdAt.
  auto answer = m_harness->invoke_raw("spatial_migration_begin",
                                      R"({"input":["run-1","owner-1",")" + SUM_A + R"(",2,"2026-03-01T10:00:00Z"]})");
  const json::Document run = value(answer);
  EXPECT_EQ(run["id"], "run-1");
  EXPECT_EQ(run["sourceCount"], 2);
  // Out of order, the values land in the wrong fields and the checks refuse them.
  EXPECT_EQ(
      error(m_harness->invoke_raw("spatial_migration_begin",
                                  R"({"input":[")" + SUM_B + R"(","owner-1","run-9",2,"2026-03-01T10:00:00Z"]})")),
      VALIDATION_ERROR);
  // Keys outside the record and arrays of another length never reach the command.
  const std::string prefix = "invalid args `input` for command `spatial_migration_begin`: ";
  // Each reason is the reader's message after the shared prefix: an extra key is refused rather
  // than ignored, and neither a short array nor null reaches the command.
  const struct {
    std::string input;
    std::string reason;
  } refusals[] = {
      {R"({"runId":"r","ownerId":"o","inventoryChecksum":")" + SUM_A +
           R"(","sourceCount":1,"createdAt":"2026-01-01T00:00:00Z","projectId":"p"})",
       "unknown field `projectId`, expected one of `runId`, `ownerId`, `inventoryChecksum`, `sourceCount`, "
       "`createdAt`"},
      {R"(["r","o"])", "invalid length 2, expected struct MigrationBeginInput with 5 elements"},
      {"null", "invalid type: null, expected struct MigrationBeginInput"},
  };
  for (const auto& r : refusals) {
    auto refused = m_harness->invoke_raw("spatial_migration_begin", R"({"input":)" + r.input + "}");
    EXPECT_EQ(error(refused), json::Document(prefix + r.reason)) << r.input;
  }
  // None of the refused inputs in this test may have stored run-9.
  EXPECT_EQ(value(get_run("run-9")), nullptr);
}

TEST_F(MigrationHarness, TheFramesOrderCallerThenInputThenRepository) {
  m_harness->send(json::object({{"op", "window-open"}, {"label", "call-1"}, {"url", "index.html"}}));
  // The window must be registered before the calls below can be made from the label call-1.
  ASSERT_TRUE(m_harness->next());
  const json::Document valid = begin_of("run-1", OWNER, SUM_A, 1);
  const json::Document invalid = begin_of("run-1", OWNER, SUM_A, 0);
  const json::Document args = json::object({{"input", valid}});
  const json::Document bad_args = json::object({{"input", invalid}});

  // A video-call window is refused before anything is checked, even with the repository unlocked.
  EXPECT_EQ(error(invoke("spatial_migration_begin", args, "call-1")), LOCKED_ERROR);
  EXPECT_EQ(error(invoke("spatial_migration_begin", bad_args, "call-1")), LOCKED_ERROR);
  EXPECT_EQ(error(invoke("spatial_migration_get", json::object({{"ownerId", OWNER}, {"runId", "run-1"}}), "call-1")),
            LOCKED_ERROR);
  // ... but an input its reader refuses is the argument error, from any window.
  auto unread = m_harness->invoke_raw_from("spatial_migration_begin", R"({"input":{}})", "call-1");
  EXPECT_EQ(unread["error"], "invalid args `input` for command `spatial_migration_begin`: missing field `runId`");
  EXPECT_EQ(value(get_run("run-1")), nullptr) << "nothing was begun for the call window";

  ASSERT_EQ(value(invoke("spatial_project_lock", json::object())), json::object({{"state", "LOCKED"}}));
  // Once the repository is locked, field validation still precedes it: invalid input gets
  // VALIDATION_ERROR and valid input gets LOCKED_ERROR.
  EXPECT_EQ(error(begin(invalid)), VALIDATION_ERROR) << "an invalid request to a locked repository";
  EXPECT_EQ(error(begin(valid)), LOCKED_ERROR) << "a valid one finds it locked";
  EXPECT_EQ(error(get_run("run-1")), LOCKED_ERROR);
  // The read follows the same order, so an id over the limit fails validation before the lock is
  // consulted.
  EXPECT_EQ(error(get_run(std::string(257, 'r'))), VALIDATION_ERROR);

  // After unlocking, run-1 begins fresh because every earlier attempt in this test was refused.
  ASSERT_EQ(value(invoke("spatial_project_unlock", json::object()))["state"], "UNLOCKED");
  EXPECT_EQ(value(begin(valid))["stage"], "INVENTORIED");
}

}  // namespace
}  // namespace vl::migration::testing
