// The real application killed (SIGKILL) at random moments while runs are begun, backed up, given
// items, their projects and their import revisions, several at once: on the next start everything
// it answered is there, every backup a run has reached opens and checks, every project a run names
// is there, and the interrupted requests succeed when sent again.
#include "harness_fixture.hpp"

#include "vl/test/spatial/revision.hpp"

#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vl::migration::testing {
namespace {

constexpr std::size_t RUNS_PER_ROUND = 6;
constexpr int ROUNDS = 10;

struct Request {
  std::string cmd;
  json::Document args;
};

// The import of one run: a floor plan of its own (so each run's inventory, and its checksum, is its
// own), a plan and a property value.
ImportFixture import_of(int round, std::size_t r) {
  ImportFixture import;
  const std::string suffix = std::to_string(round) + "-" + std::to_string(r);
  json::Document plan = floor_plan();
  plan.set("/id", "plan-" + suffix);
  import.plan(plan, floor_plan_warnings())
      .stored(PLAN_KEY, "[" + std::to_string(round) + "," + std::to_string(r) + "]")
      .stored(PROPERTY_KEY, "home");
  import.run_id = "run-" + suffix;
  import.backup_id = "backup-" + suffix;
  import.project_id = "legacy-" + suffix;
  const auto n = static_cast<unsigned>(round * 100) + static_cast<unsigned>(r);
  import.revision_id = spatial::testing::uuid7(10000 + n);
  import.command_id = spatial::testing::uuid7(20000 + n);
  return import;
}

// One round: the runs' begins, then their backups, two items each, their projects and their import
// revisions, each phase sent at once.
std::vector<std::vector<Request>> round_plan(int round) {
  std::vector<std::vector<Request>> phases(6);
  for (std::size_t r = 0; r < RUNS_PER_ROUND; ++r) {
    const ImportFixture import = import_of(round, r);
    const json::Document doc = import.inventory();
    phases[0].push_back({"spatial_migration_begin", json::object({{"input", import.begin_input(CREATED)}})});
    phases[1].push_back({"spatial_migration_backup_store", json::object({{"input", import.backup_input(CREATED)}})});
    for (std::size_t position : {1u, 4u}) {
      phases[position == 1 ? 2 : 3].push_back(
          {"spatial_migration_item_record",
           json::object({{"input", json::object({{"ownerId", OWNER},
                                                 {"runId", import.run_id},
                                                 {"sourceKey", doc["sources"][position]["sourceKey"]},
                                                 {"sourceChecksum", doc["sources"][position]["sourceChecksum"]},
                                                 {"status", "PENDING"},
                                                 {"updatedAt", CREATED}})}})});
    }
    phases[4].push_back({"spatial_migration_project_create", json::object({{"input", import.project_create_input()}})});
    phases[5].push_back({"spatial_migration_revision_append", import.append_args(import.revision())});
  }
  return phases;
}

// The run a request is about.
std::string run_of(const Request& request) {
  const json::Value& holder = request.args.find("access") != nullptr ? request.args["access"] : request.args["input"];
  return std::string(holder["runId"].as_string());
}

class KillHarness : public ::testing::Test {
protected:
  std::unique_ptr<test::HarnessClient> start() {
    auto harness = std::make_unique<test::HarnessClient>(
        test::HarnessClient::Options{.program = VL_HARNESS_PATH, .root = m_dir.path()});
    EXPECT_TRUE(harness->wait_ready()) << harness->stderr_text();
    EXPECT_EQ(value(harness->invoke("spatial_project_unlock")), json::object({{"state", "UNLOCKED"}}))
        << "the database opens after the kill";
    return harness;
  }

  // Sends a phase at once and reads its answers; stops reading (and answers false) once `budget`
  // answers have been read in all.
  bool send_phase(test::HarnessClient& harness, const std::vector<Request>& phase, std::size_t& budget) {
    std::map<std::uint64_t, const Request*> open;
    for (const Request& request : phase) {
      const std::uint64_t id = ++m_id;
      open[id] = &request;
      harness.send_raw(R"({"op":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + request.cmd + R"(","args":)" +
                       text_of(request.args) + "}");
    }
    while (!open.empty()) {
      if (budget == 0) return false;
      auto line = harness.next();
      if (!line) {
        ADD_FAILURE() << "the application ended";
        return false;
      }
      const json::Value* id = line->find("id");
      if (id == nullptr || !id->is_unsigned() || !open.contains(id->as_u64())) continue;
      const Request& request = *open.at(id->as_u64());
      open.erase(id->as_u64());
      --budget;
      EXPECT_EQ((*line)["ok"], true) << request.cmd << ": " << text_of(*line);
      if ((*line)["ok"] == true) m_answered.push_back({request, line->share((*line)["value"])});
    }
    return true;
  }

  // Everything answered is there; every run past its begin has a backup that opens, and every run
  // that names its project has that project.
  void check(test::HarnessClient& harness, int rounds) {
    for (const auto& [request, answer] : m_answered) {
      const std::string run_id = run_of(request);
      if (request.cmd == "spatial_migration_item_record") {
        auto item =
            value(harness.invoke("spatial_migration_item_get",
                                 json::object({{"ownerId", OWNER}, {"runId", run_id}, {"itemId", answer["id"]}})));
        EXPECT_EQ(item, answer) << "an answered item is kept";
        continue;
      }
      if (request.cmd == "spatial_migration_revision_append") {
        // Sent again, an answered append is the stored revision, replayed.
        auto again = value(harness.invoke(request.cmd, request.args));
        EXPECT_EQ(again["replayed"], true) << "an answered import revision is kept: " << run_id;
        EXPECT_EQ(again["revision"], answer["revision"]);
        continue;
      }
      auto run = value(harness.invoke("spatial_migration_get", json::object({{"ownerId", OWNER}, {"runId", run_id}})));
      ASSERT_FALSE(run.is_null()) << "an answered run is kept: " << run_id;
      if (request.cmd == "spatial_migration_backup_store") {
        EXPECT_NE(run["stage"], "INVENTORIED") << run_id;
      }
      if (request.cmd == "spatial_migration_project_create") {
        EXPECT_EQ(run["stage"], "PROJECT_CREATED") << run_id;
        EXPECT_EQ(run["projectId"], answer["project"]["id"]) << run_id;
      }
    }
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t r = 0; r < RUNS_PER_ROUND; ++r) {
        const ImportFixture import = import_of(round, r);
        auto run = value(
            harness.invoke("spatial_migration_get", json::object({{"ownerId", OWNER}, {"runId", import.run_id}})));
        if (run.is_null() || run["stage"] == "INVENTORIED") continue;
        auto backup = harness.invoke("spatial_migration_backup_read",
                                     json::object({{"ownerId", OWNER}, {"runId", import.run_id}}));
        EXPECT_EQ(backup["ok"], true) << import.run_id << " is past its backup: " << text_of(backup);
        if (run["stage"] != "PROJECT_CREATED") continue;
        // The run and its project came in one transaction: the creation replays.
        auto created = harness.invoke("spatial_migration_project_create",
                                      json::object({{"input", import.project_create_input()}}));
        EXPECT_EQ(created["ok"], true) << import.run_id << ": " << text_of(created);
      }
    }
  }

  test::TempDir m_dir;
  std::uint64_t m_id = 1'000'000;
  std::vector<std::pair<Request, json::Document>> m_answered;
};

TEST_F(KillHarness, KillsAtRandomMomentsLoseNothingAnswered) {
  const auto seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int killed = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto harness = start();
    check(*harness, round);
    // The round before, sent again in full, one request at a time: interrupted requests complete,
    // answered ones replay.
    if (round > 0) {
      for (const auto& phase : round_plan(round - 1)) {
        for (const Request& request : phase) {
          EXPECT_EQ(harness->invoke(request.cmd, request.args)["ok"], true)
              << request.cmd << " " << text_of(request.args);
        }
      }
    }
    const auto phases = round_plan(round);
    std::size_t budget = std::uniform_int_distribution<std::size_t>(0, 6 * RUNS_PER_ROUND - 1)(random);
    bool finished = true;
    for (const auto& phase : phases) {
      if (!send_phase(*harness, phase, budget)) {
        finished = false;
        break;
      }
    }
    if (!finished) ++killed;
    harness.reset();  // SIGKILL, with whatever is still running
  }
  EXPECT_GT(killed, 0);
  auto harness = start();
  check(*harness, ROUNDS);
  for (const auto& phase : round_plan(ROUNDS - 1)) {
    for (const Request& request : phase) EXPECT_EQ(harness->invoke(request.cmd, request.args)["ok"], true);
  }
}

}  // namespace
}  // namespace vl::migration::testing
