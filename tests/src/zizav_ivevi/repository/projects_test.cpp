/*
 * Tests creating, getting and listing spatial projects against an unlocked repository supplied by
 * RepositoryFixture, always calling as the "main" window. Creation stores the project together
 * with a sealed key envelope; replaying identical input answers the same project only while that
 * envelope still opens, and any difference in content, or an identifier held by another owner,
 * conflicts. Get and list see only the owner's own projects that no migration run hides. Input
 * rules are checked before the lock, and once locked every command answers LOCKED.
 */
#include "vl/spatial/repository/projects.hpp"

#include "repository_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vl::spatial {
namespace {

using testing::RepositoryFixture;

// Every field gets a valid default so each test can change one field and attribute the outcome to
// it; created_at also becomes updatedAt on a new project.
SpatialProjectCreateInput project_input(std::string id = "villa-1", std::string owner = "owner-1") {
  SpatialProjectCreateInput input;
  input.project_id = std::move(id);
  input.owner_id = std::move(owner);
  input.title = "Villa by the lake";
  input.property_program = "residential";
  input.locale = "en-US";
  input.display_unit = "metre";
  input.created_at = "2026-01-02T03:04:05Z";
  return input;
}

class ProjectsTest : public RepositoryFixture {
protected:
  // Helpers pass "main", the only window label the harness tests show being served, and the
  // fixture's state.
  CommandAnswer create(const SpatialProjectCreateInput& input) {
    return spatial_project_create("main", *m_state, input);
  }
  CommandAnswer get(std::string_view owner, std::string_view id) {
    return spatial_project_get("main", *m_state, std::string(owner), std::string(id));
  }
  CommandAnswer list(std::string_view owner) { return spatial_project_list("main", *m_state, std::string(owner)); }
};

TEST_F(ProjectsTest, CreateAnswersTheNewProjectInDeclarationOrder) {
  auto input = project_input();
  input.organization_id = "org-7";
  auto created = create(input);
  ASSERT_TRUE(created);
  // The exact text pins the member order and the starting values of a new project: no active
  // revision, so hash and id are null and the number is 0.
  EXPECT_EQ(*created,
            R"({"id":"villa-1","ownerId":"owner-1","organizationId":"org-7","title":"Villa by the lake",)"
            R"("propertyProgram":"residential","locale":"en-US","displayUnit":"metre","activeRevisionId":null,)"
            R"("activeRevisionHash":null,"activeRevisionNumber":0,"createdAt":"2026-01-02T03:04:05Z",)"
            R"("updatedAt":"2026-01-02T03:04:05Z","deletedAt":null})");
  EXPECT_EQ(get("owner-1", "villa-1").value(), *created);

  // The project key is stored sealed, once.
  auto envelope = store::load_current_key_envelope(store(), "owner-1", "villa-1");
  ASSERT_TRUE(envelope && *envelope);
  EXPECT_EQ((*envelope)->key_version, 1);
  EXPECT_EQ((*envelope)->wrapping_algorithm, "AES-256-GCM");
  // Twelve bytes is the standard nonce length for AES-GCM.
  EXPECT_EQ((*envelope)->nonce.size(), 12u);
  EXPECT_EQ((*envelope)->ciphertext.size(), 48u);
  EXPECT_EQ((*envelope)->created_at, "2026-01-02T03:04:05Z");
}

TEST_F(ProjectsTest, CreationIsIdempotentAndConflictsOnOtherContent) {
  auto input = project_input();
  auto first = create(input);
  ASSERT_TRUE(first);
  // An identical second creation replays to text equal to the first answer.
  EXPECT_EQ(create(input).value(), *first);

  auto other_title = input;
  other_title.title = "Another title";
  EXPECT_EQ(create(other_title).error(), CONFLICT);
  auto with_organization = input;
  with_organization.organization_id = "org-1";
  EXPECT_EQ(create(with_organization).error(), CONFLICT) << "absent and present organizations differ";

  // The identifier of another owner's project is taken: the insert conflicts, the replay finds
  // nothing this owner may see.
  EXPECT_EQ(create(project_input("villa-1", "owner-2")).error(), CONFLICT);
  // A project this owner may not see answers the text "null", not an error.
  EXPECT_EQ(get("owner-2", "villa-1").value(), "null");
  EXPECT_EQ(get("owner-1", "villa-1").value(), *first) << "nothing changed";
}

TEST_F(ProjectsTest, ReplayProvesTheStoredKeyStillOpens) {
  auto input = project_input();
  ASSERT_TRUE(create(input));
  // Re-key the repository's idea of the root key: the stored envelope no longer opens.
  m_state->repository->root_key = crypto::SecretBytes::from_text(std::string(32, 'x'));
  // The replay path opens the stored envelope with the current root key, so a changed key turns an
  // otherwise idempotent creation into INTEGRITY instead of a success.
  EXPECT_EQ(create(input).error(), INTEGRITY);
}

TEST_F(ProjectsTest, CreationRules) {
  struct Case {
    const char* name;
    void (*change)(SpatialProjectCreateInput&);
    bool accepted;
  };
  // The title cases bound two limits: 200 ASCII characters pass and 201 fail, while 170 three-byte
  // characters (510 bytes) pass but 200 of them (600 bytes) fail, so a byte limit somewhere from
  // 510 to 599 applies besides the character count. C1 controls and tab are refused, but U+00A0 is
  // accepted. The locale cases require at least two letters first, no empty subtag and subtags of
  // at most eight characters.
  const std::vector<Case> cases = {
      {"170 three-byte characters (510 bytes)",
       [](auto& i) {
         i.title.clear();
         for (int n = 0; n < 170; ++n) i.title += "\u20ac";
       },
       true},
      {"200 three-byte characters (600 bytes)",
       [](auto& i) {
         i.title.clear();
         for (int n = 0; n < 200; ++n) i.title += "\u20ac";
       },
       false},
      {"201 ASCII characters", [](auto& i) { i.title = std::string(201, 't'); }, false},
      {"200 ASCII characters", [](auto& i) { i.title = std::string(200, 't'); }, true},
      {"only spaces", [](auto& i) { i.title = "   "; }, false},
      {"spaces around a word", [](auto& i) { i.title = "  Villa  "; }, true},
      {"U+0085 in the title", [](auto& i) { i.title = "Villa\u0085"; }, false},
      {"U+009F in the title", [](auto& i) { i.title = "Villa\u009f"; }, false},
      {"U+00A0 in the title", [](auto& i) { i.title = "Villa\u00a0Lake"; }, true},
      {"tab in the title", [](auto& i) { i.title = "Villa\tLake"; }, false},
      {"locale en", [](auto& i) { i.locale = "en"; }, true},
      {"locale zh-Hant-TW", [](auto& i) { i.locale = "zh-Hant-TW"; }, true},
      {"locale de-CH-1996", [](auto& i) { i.locale = "de-CH-1996"; }, true},
      {"locale e", [](auto& i) { i.locale = "e"; }, false},
      {"locale en-", [](auto& i) { i.locale = "en-"; }, false},
      {"locale en--US", [](auto& i) { i.locale = "en--US"; }, false},
      {"locale 1en", [](auto& i) { i.locale = "1en"; }, false},
      {"locale en-123456789", [](auto& i) { i.locale = "en-123456789"; }, false},
      {"unknown program", [](auto& i) { i.property_program = "castle"; }, false},
      {"unknown unit", [](auto& i) { i.display_unit = "yard"; }, false},
      {"project id with a space", [](auto& i) { i.project_id = "villa 1"; }, false},
      {"owner with a trailing space", [](auto& i) { i.owner_id = "owner-1 "; }, false},
      {"empty organization", [](auto& i) { i.organization_id = ""; }, false},
      {"time without zone", [](auto& i) { i.created_at = "2026-01-02T03:04:05"; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own identifier (p-0, p-1, …), so one accepted case cannot make the next
    // one a replay or a conflict.
    auto input = project_input("p-" + std::to_string(n++));
    c.change(input);
    auto answer = create(input);
    EXPECT_EQ(answer.has_value(), c.accepted);
    if (answer) {
      EXPECT_EQ(value_of(answer)["title"], input.title) << "stored as received, untrimmed";
    } else {
      // Every refused case is VALIDATION, never CONFLICT.
      EXPECT_EQ(answer.error(), VALIDATION);
    }
  }
}

TEST_F(ProjectsTest, ListsOnlyTheOwnersProjectsNewestFirst) {
  EXPECT_EQ(list("owner-1").value(), "[]");
  auto b = project_input("b");
  auto a = project_input("a");
  auto late = project_input("late");
  late.created_at = "2026-05-01T00:00:00Z";
  // Creation order b, a, late differs from the expected order, so the list must sort: late has the
  // newest time, and a and b share the same time.
  for (const auto* input : {&b, &a, &late}) ASSERT_TRUE(create(*input));
  ASSERT_TRUE(create(project_input("foreign", "owner-2")));

  auto listed = value_of(list("owner-1"));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "late");
  EXPECT_EQ(listed[1]["id"], "a") << "equal times in ascending id order";
  EXPECT_EQ(listed[2]["id"], "b");
  EXPECT_EQ(value_of(list("owner-2")).size(), 1u);
}

// Each case sets the migration run of the one project in turn; among these three, only the pair
// LEGACY_HIDDEN with ACTIVE leaves the project visible to get, list and replay.
TEST_F(ProjectsTest, MigrationRunsHideTheirProjectUntilLegacyHidden) {
  auto created = create(project_input());
  ASSERT_TRUE(created);
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"VERIFIED", "ACTIVE", false},
      {"LEGACY_HIDDEN", "ACTIVE", true},
      {"LEGACY_HIDDEN", "ROLLED_BACK", false},
  };
  for (const auto& [stage, resolution, visible] : cases) {
    SCOPED_TRACE(std::string(stage) + " " + resolution);
    set_migration_run("owner-1", "villa-1", stage, resolution);
    // A hidden project answers "null" from get, exactly as a missing one does.
    EXPECT_EQ(get("owner-1", "villa-1").value(), visible ? *created : "null");
    EXPECT_EQ(value_of(list("owner-1")).size(), visible ? 1u : 0u);
    // A creation of a hidden project finds nothing to replay and conflicts on the identifier.
    auto again = create(project_input());
    if (visible) {
      EXPECT_EQ(again.value(), *created);
    } else {
      EXPECT_EQ(again.error(), CONFLICT);
    }
  }
}

TEST_F(ProjectsTest, ConcurrentIdenticalCreationsAnswerOneProject) {
  auto input = project_input();
  std::vector<std::future<CommandAnswer>> answers;
  // Six threads create the same input at once; they only read input, so sharing it by reference is
  // fine here.
  for (int i = 0; i < 6; ++i) answers.push_back(std::async(std::launch::async, [&] { return create(input); }));
  std::set<std::string> distinct;
  // value() requires every answer to be a success, and the set must collapse to one text.
  for (auto& answer : answers) distinct.insert(answer.get().value());
  EXPECT_EQ(distinct.size(), 1u);
  auto writer = store().lock_writer();
  // Exactly one envelope row shows the racing creations did not each store a key.
  EXPECT_EQ(writer->query_one("SELECT count(*) FROM spatial_project_key_envelopes", {}, store::map_int64).value(), 1);
}

TEST_F(ProjectsTest, ValidationAndLock) {
  // A malformed identifier and an empty owner are rejected while unlocked.
  EXPECT_EQ(get("owner-1", "villa 1").error(), VALIDATION);
  EXPECT_EQ(list("").error(), VALIDATION);
  // After locking, valid calls answer LOCKED, while a malformed one still gets VALIDATION, so the
  // input is checked before the lock.
  ASSERT_TRUE(lock());
  EXPECT_EQ(create(project_input()).error(), LOCKED);
  EXPECT_EQ(get("owner-1", "villa-1").error(), LOCKED);
  EXPECT_EQ(list("owner-1").error(), LOCKED);
  // Validation comes before the lock is looked at.
  EXPECT_EQ(get("owner-1", "villa 1").error(), VALIDATION);
}

}  // namespace
}  // namespace vl::spatial
