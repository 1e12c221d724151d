// The store as the rest of the program sees it: its public headers alone, linked without SQLite's
// headers, answer the project and revision reads and the creation in one call each.
#include "store_fixture.hpp"
#include "vl/store/append_record.hpp"
#include "vl/store/error.hpp"
#include "vl/store/limits.hpp"
#include "vl/store/store.hpp"
#include "vl/store/zizav_ivevi.hpp"

// SQLite's header defines this; no public header of the store may bring it along.
#ifdef SQLITE_VERSION
#error "a public store header includes sqlite3.h"
#endif

namespace vl::store::test {
namespace {

// Only id, owner and creation time vary between projects. The title is derived from the id.
NewProject project_of(const std::string& id, const std::string& owner, const std::string& created) {
  return NewProject{id, owner, std::nullopt, "Title " + id, "residential", "en-US", "metric", created};
}

// A 12-byte nonce of ones and 48 bytes of twos. Only the project and the key version differ
// between calls.
KeyEnvelopeRow envelope_of(const std::string& project, std::int64_t version) {
  return KeyEnvelopeRow{
      project, version, "AES-256-GCM", std::vector<std::uint8_t>(12, 1), std::vector<std::uint8_t>(48, 2), "t"};
}

// A first revision: number 1, no parent, and one command. Command and key ids are derived from the
// revision id, so "r1" gives command "r1-c".
RevisionAppendRecord first_revision(const std::string& id) {
  CommandAppendRecord command{
      .id = id + "-c",
      .actor_json = R"({"kind":"user","id":"u1"})",
      .user_id = "u1",
      .device_id = "device-1",
      .idempotency_key = id + "-k",
      .base_revision_hash = std::nullopt,
      .type = "room.add",
      .schema_version = 1,
      .normalized_payload_json = R"({"x":1})",
      .payload_hash = std::string(64, 'f'),
  };
  return RevisionAppendRecord{
      .id = id,
      .revision_number = 1,
      .parent_revision_id = std::nullopt,
      .parent_content_hash = std::nullopt,
      .schema_version = 2,
      .content_hash = std::string(64, '1'),
      .normalized_snapshot_json = R"({"rooms":[]})",
      .verification_state = "DRAFT",
      .provenance_digest = std::string(64, 'd'),
      .engine_provenance_json = R"({"engine":"e1"})",
      .author_json = R"({"kind":"user","id":"u1"})",
      .reason = "edit",
      .migration_report_json = std::nullopt,
      .created_at = "2026-01-01T00:00:00Z",
      .commands = {command},
  };
}

class PublicFace : public ::testing::Test {
protected:
  // The store is opened on a fresh temporary file. A failed open stops the test in SetUp.
  void SetUp() override {
    auto opened = LocalStore::open((dir.path() / "store.db").string(), key_of(3), 1);
    ASSERT_TRUE(opened);
    store = *opened;
  }
  TempDir dir;
  std::shared_ptr<LocalStore> store;
};

TEST_F(PublicFace, CreationIsOneTransactionThatReadsItsProjectBack) {
  // The envelope must be the new project's first: nothing is written otherwise.
  const struct {
    const char* what;
    KeyEnvelopeRow envelope;
  } refused[] = {{"another project's envelope", envelope_of("other", FIRST_KEY_VERSION)},
                 {"a later key version", envelope_of("p1", FIRST_KEY_VERSION + 1)}};
  // Each refusal is a Validation error, and afterwards no project p1 exists.
  for (const auto& c : refused) {
    auto created = create_project(*store, project_of("p1", "o1", "2026-01-01"), c.envelope);
    ASSERT_FALSE(created) << c.what;
    EXPECT_EQ(created.error().kind, StoreErrorKind::Validation) << c.what;
    EXPECT_FALSE(get_project(*store, "o1", "p1").value()) << c.what;
  }

  auto created = create_project(*store, project_of("p1", "o1", "2026-01-01"), envelope_of("p1", FIRST_KEY_VERSION));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, "p1");
  // A new project's updated_at is its creation time, and it has no active revision yet.
  EXPECT_EQ(created->updated_at, "2026-01-01");
  EXPECT_EQ(created->active_revision_number, 0);
  EXPECT_EQ(load_current_key_envelope(*store, "o1", "p1").value()->key_version, FIRST_KEY_VERSION);

  // The id is taken for everyone; the failed second creation leaves no envelope behind.
  auto again = create_project(*store, project_of("p1", "o2", "2026-01-02"), envelope_of("p1", FIRST_KEY_VERSION));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail_kind(), "project_id_conflict");
  EXPECT_FALSE(get_project(*store, "o2", "p1").value());
  EXPECT_FALSE(load_current_key_envelope(*store, "o2", "p1").value());
}

TEST_F(PublicFace, ReadsAreOwnerScopedAndOrdered) {
  // The projects are created in the order b, a, c, with z under another owner.
  for (const auto& [id, owner, created] : {std::tuple{"b", "o1", "2026-01-02"}, std::tuple{"a", "o1", "2026-01-02"},
                                           std::tuple{"c", "o1", "2026-01-03"}, std::tuple{"z", "o2", "2026-01-09"}}) {
    ASSERT_TRUE(create_project(*store, project_of(id, owner, created), envelope_of(id, FIRST_KEY_VERSION)));
  }
  auto listed = list_projects(*store, "o1");
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& row : *listed) ids.push_back(row.id);
  // The newest creation comes first. For a and b, which share a date, a comes before b. z is not
  // listed because it belongs to o2.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  // An owner with no projects gets an empty list, not an error.
  EXPECT_TRUE(list_projects(*store, "nobody")->empty());
  EXPECT_FALSE(get_project(*store, "o2", "a").value());
  EXPECT_TRUE(get_project(*store, "o2", "z").value());

  // Appending the first revision also makes it the project's active revision, as the next checks
  // show.
  ASSERT_TRUE(append_revision(*store, "o1", "a", first_revision("r1")));
  auto revision = get_revision(*store, "o1", "a", "r1");
  ASSERT_TRUE(revision && *revision);
  EXPECT_EQ((*revision)->ordered_command_ids, (std::vector<std::string>{"r1-c"}));
  EXPECT_EQ(get_project(*store, "o1", "a").value()->active_revision_id, "r1");
  // Another owner, another project of the same owner, an unknown revision: nothing.
  EXPECT_FALSE(get_revision(*store, "o2", "a", "r1").value());
  EXPECT_FALSE(get_revision(*store, "o1", "b", "r1").value());
  EXPECT_FALSE(get_revision(*store, "o1", "a", "r2").value());
}

}  // namespace
}  // namespace vl::store::test
