#pragma once
// The migration through the real application on the headless backend: one harness a test, in a
// home of its own, with its repository unlocked; requests built the way the page builds them.
#include "vl/test/migration/import.hpp"
#include "vl/test/migration/inventory.hpp"

#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vl::migration::testing {

inline json::Document error_of(const char* code, const char* message) {
  return json::object({{"code", code}, {"message", message}});
}
inline const json::Document LOCKED_ERROR = error_of("LOCKED", "spatial repository is locked");
inline const json::Document CONFLICT_ERROR = error_of("CONFLICT", "spatial repository conflict");
inline const json::Document VALIDATION_ERROR = error_of("VALIDATION", "spatial repository request is invalid");
inline const json::Document INTEGRITY_ERROR = error_of("INTEGRITY", "spatial repository integrity check failed");
inline const json::Document RECOVERY_ERROR = error_of("RECOVERY_FAILED", "spatial repository recovery failed");

inline std::string text_of(const json::Value& value) { return json::encode_json_value(value).value(); }

// The value of an answer that must have succeeded, and the error of one that must have failed.
inline json::Document value(const json::Document& answer) {
  EXPECT_EQ(answer["ok"], true) << text_of(answer);
  return answer.share(answer["value"]);
}
inline json::Document error(const json::Document& answer) {
  EXPECT_EQ(answer["ok"], false) << text_of(answer);
  return answer.share(answer["error"]);
}

// The storage keys the tests name, as the older version wrote them (catalogue positions 0 to 11).
inline constexpr std::string_view FLOORPLAN_KEY = "vl-vastu-floorplan";
inline constexpr std::string_view PLAN_KEY = "vl-vastu-plan";
inline constexpr std::string_view CAD_KEY = "vl-vastu-cad";
inline constexpr std::string_view GRAPH_KEY = "vl-vastu-graph";
inline constexpr std::string_view PROPERTY_KEY = "vl-vastu-property";
inline constexpr std::string_view LOCAL_CAPTURE_KEY = "vl-vastu-3d-capture";
inline constexpr std::string_view WORLD_JOBS_KEY = "vl-vastu-world-jobs";
inline constexpr std::string_view INDEXED_DB_CAPTURES_KEY = "indexeddb:veloran-vastu/captures";

inline const std::string OWNER = "owner-1";
inline const std::string CREATED = "2026-03-01T10:00:00Z";

// A begin input for the inventory `document`, counting its present sources.
inline json::Document begin_input(const std::string& run_id, const json::Value& document,
                                  const std::string& owner = OWNER, const std::string& created_at = CREATED) {
  std::int64_t present = 0;
  for (const json::Value& source : document["sources"].items()) present += source["readStatus"] == "PRESENT" ? 1 : 0;
  return json::object({{"runId", run_id},
                       {"ownerId", owner},
                       {"inventoryChecksum", document["inventoryChecksum"]},
                       {"sourceCount", present},
                       {"createdAt", created_at}});
}

// A backup store input for the inventory `document`, its snapshot checksum computed as the page
// computes it. Backup ids are unique across runs: by default the run's id names its backup.
inline json::Document backup_input(const std::string& run_id, const json::Value& document,
                                   const std::string& backup_id = {}, const std::string& owner = OWNER,
                                   const std::string& created_at = CREATED) {
  return json::object({{"backupId", backup_id.empty() ? "backup-" + run_id : backup_id},
                       {"ownerId", owner},
                       {"runId", run_id},
                       {"inventoryChecksum", document["inventoryChecksum"]},
                       {"snapshotChecksum", snapshot_checksum(document)},
                       {"snapshot", document},
                       {"createdAt", created_at}});
}

class MigrationHarness : public ::testing::Test {
protected:
  void SetUp() override {
    m_harness = std::make_unique<test::HarnessClient>(
        test::HarnessClient::Options{.program = VL_HARNESS_PATH, .root = m_dir.path()});
    ASSERT_TRUE(m_harness->wait_ready()) << m_harness->stderr_text();
    ASSERT_EQ(value(m_harness->invoke("spatial_project_unlock")), json::object({{"state", "UNLOCKED"}}));
  }

  json::Document invoke(const std::string& cmd, const json::Value& args, const std::string& webview = "main") {
    return m_harness->invoke(cmd, args, webview);
  }
  // The answer line exactly as the application wrote it (member order kept), for `args_text`.
  std::string invoke_text(const std::string& cmd, const std::string& args_text) {
    const std::string id = std::to_string(++m_raw_id);
    m_harness->send_raw(R"({"op":"invoke","id":)" + id + R"(,"cmd":")" + cmd + R"(","args":)" + args_text + "}");
    const std::string prefix = R"({"id":)" + id + ",";
    while (auto line = m_harness->next_line()) {
      if (line->starts_with(prefix)) return *line;
    }
    ADD_FAILURE() << "no answer to " << cmd;
    return {};
  }
  // Sends every call at once (the application runs them side by side) and answers in call order.
  std::vector<json::Document> invoke_all(const std::string& cmd, const std::vector<json::Document>& args) {
    const std::uint64_t first = m_raw_id + 1;
    for (const json::Document& a : args) {
      m_harness->send_raw(R"({"op":"invoke","id":)" + std::to_string(++m_raw_id) + R"(,"cmd":")" + cmd +
                          R"(","args":)" + text_of(a) + "}");
    }
    // Answers come back in the order they finish.
    std::vector<json::Document> answers(args.size());
    for (std::size_t left = args.size(); left > 0;) {
      auto line = m_harness->next();
      if (!line) {
        ADD_FAILURE() << "the application ended with " << left << " calls unanswered";
        break;
      }
      auto id = json::get_u64((*line)["id"]);
      if (!id || *id < first || *id >= first + args.size()) continue;
      answers[*id - first] = std::move(*line);
      --left;
    }
    return answers;
  }
  json::Document begin(const json::Value& input) {
    return invoke("spatial_migration_begin", json::object({{"input", input}}));
  }
  json::Document store_backup(const json::Value& input) {
    return invoke("spatial_migration_backup_store", json::object({{"input", input}}));
  }
  json::Document get_run(const std::string& run_id, const std::string& owner = OWNER) {
    return invoke("spatial_migration_get", json::object({{"ownerId", owner}, {"runId", run_id}}));
  }
  json::Document read_backup(const std::string& run_id, const std::string& owner = OWNER) {
    return invoke("spatial_migration_backup_read", json::object({{"ownerId", owner}, {"runId", run_id}}));
  }

  json::Document create_project(const json::Value& input) {
    return invoke("spatial_migration_project_create", json::object({{"input", input}}));
  }
  json::Document append_import(const json::Value& args) { return invoke("spatial_migration_revision_append", args); }

  // The import's run begun, backed up and given its project; the test fails unless all succeed.
  // Answers the creation's answer.
  json::Document with_project(const ImportFixture& import) {
    value(begin(import.begin_input()));
    value(store_backup(import.backup_input()));
    return value(create_project(import.project_create_input()));
  }

  // A run begun and backed up for `document`; the test fails unless both succeed.
  json::Document backed_up(const std::string& run_id, const json::Value& document, const std::string& owner = OWNER) {
    value(begin(begin_input(run_id, document, owner)));
    return value(store_backup(backup_input(run_id, document, {}, owner)));
  }

  test::TempDir m_dir;
  std::unique_ptr<test::HarnessClient> m_harness;
  std::uint64_t m_raw_id = 1'000'000;  // far above the ids the client gives
};

}  // namespace vl::migration::testing
