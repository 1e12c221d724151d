/*
 * Builds a whole migration run in a LocalStore: owner "o1", run "run1", project "mp" and backup
 * "backup-run1". A list of SourcePlan entries drives it: a report built from that list goes into
 * the import revision "m-r1", each imported source after the first becomes a migration artifact,
 * and each source becomes an item row. Every helper returns a Failure text that is empty on
 * success, so `build` stops at the first step that fails and says which step it was. The steps run
 * in a fixed order: project, then the run at PROJECT_CREATED, backup, revision,
 * REVISIONS_IMPORTED, artifacts, items, and last the chosen stage.
 */
#pragma once
// A migration run as the migration leaves it: its project, backup, imported revision with a report
// of every source, migrated artifacts and settled items, at a chosen stage. Free of the test
// framework, so the benchmarks build the same run the tests break piece by piece.
#include <cstdint>
#include <string>
#include <vector>

#include "repos/zizav_ivevi/statements.hpp"
#include "repos/zizav_ivevi_migration/statements.hpp"
#include "vl/store/zizav_ivevi.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"
#include "vl/test/store/digest_text.hpp"

namespace vl::store::test {

// This is 63 'a' followed by 'c'. The run row, the report, the revision's and the artifacts'
// provenance, and `binding()` all carry this one value, so they agree with each other.
inline const std::string RUN_CHECKSUM = digest('c');

// A source's place in the plan matters. Index 0 is the floor plan, whose destination is the
// revision, and index i of any other imported source names artifact "mart-i".
struct SourcePlan {
  std::string key;
  std::string checksum;
  std::string disposition;  // IMPORTED (a revision for the floor plan, an artifact otherwise), or not
};

namespace migration_run {

// Twelve keys in catalogue order. `plan_of` takes them from the start of the list.
inline constexpr const char* CATALOGUE_KEYS[] = {"vl-vastu-floorplan",    "vl-vastu-plan",
                                                 "vl-vastu-cad",          "vl-vastu-graph",
                                                 "vl-vastu-property",     "vl-vastu-dosha-placements",
                                                 "vl-vastu-ayadi-dims",   "vl-vastu-remedy-checklist",
                                                 "vl-vastu-plan-compare", "vl-vastu-3d-capture",
                                                 "vl-vastu-world-jobs",   "indexeddb:veloran-vastu/captures"};

// The floor plan and the next `others` sources of the catalogue, every one IMPORTED.
inline std::vector<SourcePlan> plan_of(std::size_t others) {
  // Yields `others + 1` entries, so `others` must be at most 11. Example: plan_of(2) gives the
  // floor plan with digest('0'), "vl-vastu-plan" with digest('1') and "vl-vastu-cad" with
  // digest('2').
  std::vector<SourcePlan> plan;
  for (std::size_t i = 0; i <= others; ++i) {
    // The seed is the i-th hex digit, so each source's checksum is distinct and lower-case hex, as
    // `digest` needs.
    plan.push_back({std::string(CATALOGUE_KEYS[i]), digest("0123456789ab"[i]), "IMPORTED"});
  }
  return plan;
}

// Dereferences the role lookup unchecked, so the key must be one that `legacy_source_role` knows.
inline std::string role_of(const std::string& key) { return std::string(legacy_source_role(key)->role); }
inline std::string artifact_id(std::size_t i) { return "mart-" + std::to_string(i); }

// The report and the item rows both use this, so their destinations match. Example: a source that
// is not IMPORTED gets only the recovery reference, index 0 gets revisionId "m-r1", and index 3
// gets artifactId "mart-3".
inline std::string destination(const SourcePlan& s, std::size_t i) {
  if (s.disposition != "IMPORTED") return R"({"recoveryReference":"backup-run1"})";
  if (i == 0) return R"({"recoveryReference":"backup-run1","revisionId":"m-r1"})";
  return R"({"recoveryReference":"backup-run1","artifactId":")" + artifact_id(i) + R"("})";
}

// Every entry claims VALID with no warnings. The backupId and projectId match the rows that
// `insert_backup` and `add_project` write.
inline std::string report_of(const std::vector<SourcePlan>& plan) {
  std::string sources;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i > 0) sources += ",";
    sources += R"({"sourceKey":")" + plan[i].key + R"(","sourceChecksum":")" + plan[i].checksum +
               R"(","parsedStatus":"VALID","role":")" + role_of(plan[i].key) + R"(","disposition":")" +
               plan[i].disposition + R"(","destination":)" + destination(plan[i], i) + R"(,"warnings":[]})";
  }
  return R"({"backupId":"backup-run1","inventoryChecksum":")" + RUN_CHECKSUM +
         R"(","migrationVersion":1,"projectId":"mp","sources":[)" + sources + "]}";
}

// Revision 1 has no parent, and its hashes are digest placeholders. The command's payload wraps
// the same snapshot text the revision holds.
inline RevisionAppendRecord import_record(const std::string& report) {
  const std::string snapshot = R"({"rooms":[],"unit":"m"})";
  return RevisionAppendRecord{
      .id = "m-r1",
      .revision_number = 1,
      .parent_revision_id = std::nullopt,
      .parent_content_hash = std::nullopt,
      .schema_version = 2,
      .content_hash = digest('7'),
      .normalized_snapshot_json = snapshot,
      .verification_state = "DRAFT",
      .provenance_digest = digest('d'),
      .engine_provenance_json = R"({"adapter":"floorPlanV1ToSpatialProject","inventoryChecksum":")" + RUN_CHECKSUM +
                                R"(","migrationVersion":1})",
      .author_json = R"({"id":"legacy-vastu-migration-v1","kind":"migration"})",
      .reason = "Loss-safe import of legacy Vastu floorplan",
      .migration_report_json = report,
      .created_at = "2026-04-01T00:00:00Z",
      .commands = {CommandAppendRecord{
          .id = "m-c1",
          .actor_json = R"({"id":"legacy-vastu-migration-v1","kind":"migration"})",
          .user_id = std::nullopt,
          .device_id = "legacy-vastu-migration-v1",
          .idempotency_key = "import-1",
          .base_revision_hash = std::nullopt,
          .type = "snapshot.initialize",
          .schema_version = 1,
          .normalized_payload_json = R"({"snapshot":)" + snapshot + "}",
          .payload_hash = digest('e'),
      }},
  };
}

// The migration artifact of source i, as the import writes it.
inline ArtifactRow artifact_of(const SourcePlan& s, std::size_t i) {
  // The kind comes from the source's role through `migration_artifact_kind`, dereferenced
  // unchecked. The provenance names the run checksum and the source's own key and checksum.
  return ArtifactRow{
      .id = artifact_id(i),
      .project_id = "mp",
      .revision_id = "m-r1",
      .owner_id = "o1",
      .kind = std::string(*migration_artifact_kind(role_of(s.key))),
      .storage_manifest_json = R"({"chunks":1})",
      .key_version = 1,
      .encryption_version = 1,
      .nonce = std::vector<std::uint8_t>(12, 7),
      .ciphertext = std::vector<std::uint8_t>(32, 9),
      .ciphertext_checksum = digest('e'),
      .media_asset_id = std::nullopt,
      .engine_version = "legacy-vastu-migration-v1",
      .engine_provenance_json = R"({"migrationVersion":1,"inventoryChecksum":")" + RUN_CHECKSUM + R"(","sourceKey":")" +
                                s.key + R"(","sourceChecksum":")" + s.checksum + R"("})",
      .created_at = "2026-02-01",
      .updated_at = "2026-02-01",
  };
}

// Matches the run row that `insert_run` writes: owner, id and inventory checksum.
inline MigrationArtifactBinding binding() { return {"o1", "run1", RUN_CHECKSUM}; }

// One VALID entry per source, in plan order, with its catalogue role.
inline std::vector<ExpectedSource> expected(const std::vector<SourcePlan>& plan) {
  std::vector<ExpectedSource> sources;
  for (const auto& s : plan) sources.push_back({s.key, s.checksum, "VALID", role_of(s.key)});
  return sources;
}

// Each step's failure, as the text of the step and what refused it; empty when every step held.
using Failure = std::string;

// Holds the writer lock for the whole batch. On failure it returns the SQL text itself, so the
// test shows which statement was refused.
inline Failure execute(LocalStore& store, const std::string& text) {
  auto writer = store.lock_writer();
  auto done = writer->execute_batch(text);
  return done ? Failure{} : "raw SQL failed: " + text;
}

// An empty `project` writes NULL into project_id. Example: insert_run(store, "PROJECT_CREATED", 3)
// writes run1 for 'mp' with source_count 3 and resolution ACTIVE.
inline Failure insert_run(LocalStore& store, const std::string& stage, std::int64_t source_count,
                          const std::string& project = "mp") {
  return execute(store,
                 "INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, source_count, "
                 "stage, resolution, created_at, updated_at) VALUES ('run1','o1'," +
                     (project.empty() ? "NULL" : "'" + project + "'") + ",'" + RUN_CHECKSUM + "'," +
                     std::to_string(source_count) + ",'" + stage + "','ACTIVE','t0','t1')");
}
// Backup "backup-run1" of run1, with zeroed 12- and 16-byte blobs and checksum digest('b').
inline Failure insert_backup(LocalStore& store) {
  return execute(store,
                 "INSERT INTO spatial_migration_backups VALUES ('backup-run1','run1',1,'AES-256-GCM',"
                 "zeroblob(12),zeroblob(16),'" +
                     digest('b') + "','tv','tc')");
}
// There is no WHERE clause, so every run row in the store takes the stage.
inline Failure set_stage(LocalStore& store, const std::string& stage) {
  return execute(store, "UPDATE spatial_migration_runs SET stage = '" + stage + "'");
}

// The migration's project "mp" of owner "o1" with its first key envelope.
inline Failure add_project(LocalStore& store) {
  // One writer lock covers both inserts.
  auto writer = store.lock_writer();
  NewProject project{"mp", "o1", std::nullopt, "Title mp", "residential", "en-US", "metric", "2026-01-01"};
  if (!insert_project(writer.connection(), project)) return "project insert failed";
  KeyEnvelopeRow envelope{
      "mp", 1, "AES-256-GCM", std::vector<std::uint8_t>(12, 1), std::vector<std::uint8_t>(48, 2), "k1-2026-01-01"};
  if (!insert_key_envelope(writer.connection(), envelope)) return "key envelope insert failed";
  return {};
}

// Everything of a run "run1" that reached `stage` with this plan.
inline Failure build(LocalStore& store, const std::vector<SourcePlan>& plan, const std::string& stage) {
  // The project and its key envelope come first. The run then names "mp", and the revision append
  // needs the project to exist.
  if (auto failed = add_project(store); !failed.empty()) return failed;
  if (auto failed = insert_run(store, "PROJECT_CREATED", static_cast<std::int64_t>(plan.size())); !failed.empty()) {
    return failed;
  }
  if (auto failed = insert_backup(store); !failed.empty()) return failed;
  // The migration context ties the append to run1 and its checksum.
  auto imported =
      append_revision(store, "o1", "mp", import_record(report_of(plan)), MigrationAppendContext{"run1", RUN_CHECKSUM});
  if (!imported) return "import revision: " + imported.error().message;
  if (auto failed = set_stage(store, "REVISIONS_IMPORTED"); !failed.empty()) return failed;
  // Starts at 1 because index 0, the floor plan, was imported as the revision and gets no
  // artifact.
  for (std::size_t i = 1; i < plan.size(); ++i) {
    if (plan[i].disposition != "IMPORTED") continue;
    auto put = insert_migration_artifact(store, artifact_of(plan[i], i), binding());
    if (!put) return "artifact " + artifact_id(i) + ": " + put.error().message;
  }
  // Each source gets one item row, the floor plan included. Its id is `migration_item_checksum` of
  // the run, key and checksum, its destination is the one in the report, and its warnings are
  // '[]'.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    auto failed = execute(store, "INSERT INTO spatial_migration_items VALUES ('" +
                                     migration_item_checksum("run1", plan[i].key, plan[i].checksum) + "','run1','" +
                                     plan[i].key + "','" + plan[i].checksum + "','" + plan[i].disposition + "','" +
                                     destination(plan[i], i) + "','[]','t')");
    if (!failed.empty()) return failed;
  }
  // The run reaches the chosen stage only after all its rows exist.
  return set_stage(store, stage);
}

}  // namespace migration_run

}  // namespace vl::store::test
