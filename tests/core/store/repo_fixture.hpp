/*
 * Gives store tests a RepoTest fixture that opens a fresh LocalStore file on each SetUp and builds
 * rows through it, plus free builders for command and revision records. Projects and their first
 * key envelope go in through the repository insert functions. Migration runs, their backups and
 * other rows the store never writes itself go in as raw SQL through sql(). Each helper that
 * touches the database takes the store's writer only for the length of its own call. Tests scope
 * their own writer guards so the guards end before the next helper runs. Chains built by
 * revision() link each revision to the one before it by id and by content hash.
 */
#pragma once
// A store with the spatial schema and small builders for projects, revisions, runs and artifacts.
#include "store_internals.hpp"
#include "vl/store/zizav_ivevi.hpp"
#include "vl/test/store/digest_text.hpp"

namespace vl::store::test {

// Every command from this builder shares the actor, user, device, type and payload hash
// digest('f'). Only the id, the idempotency key and the payload change per call.
inline CommandAppendRecord command(std::string id, std::string key, std::string payload = R"({"x":1,"y":[1,2]})") {
  return CommandAppendRecord{
      .id = std::move(id),
      .actor_json = R"({"kind":"user","id":"u1"})",
      .user_id = "u1",
      .device_id = "device-1",
      .idempotency_key = std::move(key),
      .base_revision_hash = std::nullopt,
      .type = "room.add",
      .schema_version = 1,
      .normalized_payload_json = std::move(payload),
      .payload_hash = digest('f'),
  };
}

// Revision `number` of a chain whose revisions are named <prefix>r1, <prefix>r2, ... (revision ids
// are unique across projects) with hashes digest('1'), digest('2'), ...
inline RevisionAppendRecord revision(int number, std::vector<CommandAppendRecord> commands,
                                     const std::string& prefix = "") {
  // Example: revision(3, cmds, "p2-") gives id p2-r3, content hash digest('3') and snapshot
  // version 3, and the block below adds parent p2-r2 with parent hash digest('2'). The created_at
  // day digit is number % 10.
  RevisionAppendRecord record{
      .id = prefix + "r" + std::to_string(number),
      .revision_number = number,
      .parent_revision_id = std::nullopt,
      .parent_content_hash = std::nullopt,
      .schema_version = 2,
      .content_hash = digest(static_cast<char>('0' + number)),
      .normalized_snapshot_json = R"({"rooms":[],"version":)" + std::to_string(number) + "}",
      .verification_state = "DRAFT",
      .provenance_digest = digest('d'),
      .engine_provenance_json = R"({"engine":"e1"})",
      .author_json = R"({"kind":"user","id":"u1"})",
      .reason = "edit",
      .migration_report_json = std::nullopt,
      .created_at = "2026-01-0" + std::to_string(number % 10) + "T00:00:00Z",
      .commands = std::move(commands),
  };
  // Revision 1 keeps both parent fields empty. Every later number points at the previous number
  // under the same prefix, with the hash that call would have produced.
  if (number > 1) {
    record.parent_revision_id = prefix + "r" + std::to_string(number - 1);
    record.parent_content_hash = digest(static_cast<char>('0' + number - 1));
  }
  return record;
}

class RepoTest : public ::testing::Test {
public:
  void SetUp() override {
    // A fresh file each time, so a table test may start over with TearDown() and SetUp().
    auto opened =
        LocalStore::open((dir.path() / ("store" + std::to_string(++m_opened) + ".db")).string(), key_of(9), 1);
    ASSERT_TRUE(opened);
    store = *opened;
  }

  // Runs raw SQL on the writer (fixture rows the store itself never writes).
  void sql(const std::string& text) {
    auto writer = store->lock_writer();
    // The writer guard lives until the function returns, so the whole batch runs under it. A
    // failing batch fails the test and prints its SQL.
    auto done = writer->execute_batch(text);
    ASSERT_TRUE(done) << text;
  }
  // Reads the first column of the first row as an integer through query_one, which fails with
  // NoRow on an empty result.
  std::int64_t count(const std::string& query) {
    auto writer = store->lock_writer();
    return *writer->query_one(query, {}, map_int64);
  }
  // Same as count but reads text. RotationTest::state builds its snapshot with it.
  std::string text_of(const std::string& query) {
    auto writer = store->lock_writer();
    return *writer->query_one(query, {}, map_text);
  }

  // Inserts the project through insert_project, then its version-1 key envelope through
  // insert_key_envelope. KeyEnvelopeLoads relies on this envelope being current, with a 12-byte
  // nonce of 1s and a 48-byte ciphertext.
  void add_project(const std::string& id, const std::string& owner, const std::string& created = "2026-01-01") {
    auto writer = store->lock_writer();
    NewProject project{id, owner, std::nullopt, "Title " + id, "residential", "en-US", "metric", created};
    ASSERT_TRUE(insert_project(writer.connection(), project));
    KeyEnvelopeRow envelope{
        id, 1, "AES-256-GCM", std::vector<std::uint8_t>(12, 1), std::vector<std::uint8_t>(48, 2), "k1-" + created};
    ASSERT_TRUE(insert_key_envelope(writer.connection(), envelope));
  }

  // Inserts a run with source_count 1 and both timestamps 't', plus one backup row named
  // backup-<id> unless backup is false. Tests pass distinct checksum characters when they add
  // several runs.
  void add_run(const std::string& id, const std::string& owner, const std::string& project, const std::string& stage,
               const std::string& resolution = "ACTIVE", bool backup = true, char checksum = 'c') {
    sql("INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, source_count, stage,"
        " resolution, created_at, updated_at) VALUES ('" +
        id + "','" + owner + "','" + project + "','" + digest(checksum) + "',1,'" + stage + "','" + resolution +
        "','t','t')");
    if (backup) {
      sql("INSERT INTO spatial_migration_backups VALUES ('backup-" + id + "','" + id +
          "',1,'AES-256-GCM',zeroblob(12),zeroblob(16),'" + digest('b') + "','t','t')");
    }
  }

  // Builds an artifact row on key version 1 with fixed bytes, so a test can copy it and change one
  // field. The caller picks the id, project, revision and owner.
  ArtifactRow artifact_for(const std::string& id, const std::string& project, const std::string& revision_id,
                           const std::string& owner) {
    return ArtifactRow{
        .id = id,
        .project_id = project,
        .revision_id = revision_id,
        .owner_id = owner,
        .kind = "PLAN_IMAGE",
        .storage_manifest_json = R"({"chunks":1})",
        .key_version = 1,
        .encryption_version = 1,
        .nonce = std::vector<std::uint8_t>(12, 7),
        .ciphertext = std::vector<std::uint8_t>(32, 9),
        .ciphertext_checksum = digest('e'),
        .media_asset_id = std::nullopt,
        .engine_version = "engine-1",
        .engine_provenance_json = R"({"engine":"e1"})",
        .created_at = "2026-02-01",
        .updated_at = "2026-02-01",
    };
  }

  TempDir dir;
  std::shared_ptr<LocalStore> store;
  // dir outlives every store file opened in a test. m_opened numbers those files so each SetUp,
  // including a repeated one, opens a new file.
  int m_opened = 0;
};

}  // namespace vl::store::test
