#include "vl/spatial/repository/revisions.hpp"
#include "vl/spatial/repository/projects.hpp"

#include "repository_fixture.hpp"
#include "vl/memory/pool.hpp"
#include "vl/test/spatial/document.hpp"
#include "vl/test/spatial/revision.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace vl::spatial {
namespace {

using testing::RepositoryFixture;
using testing::revision_input;

class RevisionsTest : public RepositoryFixture {
protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    SpatialProjectCreateInput project;
    project.project_id = std::string(testing::PROJECT);
    project.owner_id = std::string(testing::OWNER);
    project.title = "Home";
    project.property_program = "residential";
    project.locale = "en-GB";
    project.display_unit = "metre";
    project.created_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(spatial_project_create("main", *m_state, project));
  }

  CommandAnswer append(SpatialRevisionAppendInput input, std::string_view owner = testing::OWNER) {
    return spatial_revision_append("main", *m_state, std::string(owner), std::string(testing::PROJECT),
                                   std::move(input));
  }
  CommandAnswer get(std::string_view revision_id, std::string_view owner = testing::OWNER) {
    return spatial_revision_get("main", *m_state, std::string(owner), std::string(testing::PROJECT),
                                std::string(revision_id));
  }
  json::Document project() {
    return value_of(spatial_project_get("main", *m_state, std::string(testing::OWNER), std::string(testing::PROJECT)));
  }
};

TEST_F(RevisionsTest, AppendThenReplayThenGet) {
  auto first = revision_input(1);
  auto appended = append(first);
  ASSERT_TRUE(appended) << appended.error().code_name();
  auto result = value_of(appended);
  ASSERT_TRUE(appended->starts_with(R"({"revision":{"revisionId":")")) << *appended;
  EXPECT_TRUE(appended->ends_with(R"(,"replayed":false,"activeRevisionMoved":true})"));
  EXPECT_EQ(result["revision"]["snapshot"], first.revision.snapshot);
  EXPECT_EQ(result["revision"]["parentRevisionId"], nullptr);
  EXPECT_EQ(result["revision"]["author"], (json::object({{"kind", "user"}, {"id", "owner-1"}})));

  auto replay = value_of(append(first));
  EXPECT_EQ(replay["replayed"], true);
  EXPECT_EQ(replay["activeRevisionMoved"], false);
  EXPECT_EQ(replay["revision"], result["revision"]);

  // The envelope read back equals the one the append answered.
  auto got = get(first.revision.revision_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(value_of(got), result["revision"]);

  auto head = project();
  EXPECT_EQ(head["activeRevisionId"], first.revision.revision_id);
  EXPECT_EQ(head["activeRevisionHash"], first.revision.content_hash);
  EXPECT_EQ(head["activeRevisionNumber"], 1);
  EXPECT_EQ(head["updatedAt"], first.revision.created_at);
}

TEST_F(RevisionsTest, SecondRevisionStaleParentSkippedNumberAndOldReplay) {
  auto first = revision_input(1);
  ASSERT_TRUE(append(first));
  auto second = revision_input(2, std::pair{first.revision.revision_id, first.revision.content_hash});
  auto moved = value_of(append(second));
  EXPECT_EQ(moved["replayed"], false);
  EXPECT_EQ(project()["activeRevisionNumber"], 2);

  // A replay of the first still answers the first, though the head has moved past it.
  auto old = value_of(append(first));
  EXPECT_EQ(old["replayed"], true);
  EXPECT_EQ(old["revision"]["revisionId"], first.revision.revision_id);

  // On top of the first again: the parent is no longer the head.
  auto stale = revision_input(3, std::pair{first.revision.revision_id, first.revision.content_hash});
  stale.revision.revision_number = 2;
  stale.commands[0].idempotency_key = "key-stale";
  stale.commands[0].command_id = testing::uuid7(77);
  testing::seal(stale);
  EXPECT_EQ(append(stale).error(), CONFLICT);

  auto skipped = revision_input(4, std::pair{second.revision.revision_id, second.revision.content_hash});
  EXPECT_EQ(append(skipped).error(), VALIDATION) << "3 was skipped";
  EXPECT_EQ(project()["activeRevisionNumber"], 2);
}

TEST_F(RevisionsTest, ReusedCommandsWithOtherContentConflict) {
  auto first = revision_input(1);
  ASSERT_TRUE(append(first));
  auto changed = first;
  changed.revision.reason = "another reason";
  testing::seal(changed);
  EXPECT_EQ(append(changed).error(), CONFLICT);
}

TEST_F(RevisionsTest, VisibilityValidationAndLock) {
  auto first = revision_input(1);
  ASSERT_TRUE(append(first));
  EXPECT_EQ(get(first.revision.revision_id, "owner-2").value(), "null");
  EXPECT_EQ(get(testing::uuid7(5)).value(), "null");
  EXPECT_EQ(get("0190A5D0-0000-7000-8000-0000000003E9").error(), VALIDATION) << "upper case";
  EXPECT_EQ(append(revision_input(1), "owner-2").error(), VALIDATION) << "the actor is not this owner";

  auto broken = revision_input(2, std::pair{first.revision.revision_id, first.revision.content_hash});
  broken.revision.content_hash = std::string(64, '0');
  EXPECT_EQ(append(broken).error(), VALIDATION) << "hashes are recomputed, never trusted";

  ASSERT_TRUE(lock());
  EXPECT_EQ(get(first.revision.revision_id).error(), LOCKED);
  EXPECT_EQ(append(revision_input(2, std::pair{first.revision.revision_id, first.revision.content_hash})).error(),
            LOCKED);
}

TEST_F(RevisionsTest, ConcurrentIdenticalAppendsGiveOneRevisionAndReplays) {
  auto first = revision_input(1);
  std::vector<std::future<CommandAnswer>> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(std::async(std::launch::async, [&] { return append(first); }));
  int fresh = 0;
  for (auto& answer : answers) {
    auto value = value_of(answer.get());
    if (value["replayed"] == false) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
}

// A replay answers the stored revision in the very bytes the append answered it with, whether the
// stored snapshot goes into the answer as it stands (compact, as every append stores it) or is read
// and written again (a stored text in another form of the same value).
TEST_F(RevisionsTest, AReplayAnswersTheStoredRevisionInTheAppendsBytes) {
  auto first = revision_input(1);
  auto appended = append(first);
  ASSERT_TRUE(appended);
  const std::string new_tail = R"(,"replayed":false,"activeRevisionMoved":true})";
  ASSERT_TRUE(appended->ends_with(new_tail));
  const std::string replayed =
      appended->substr(0, appended->size() - new_tail.size()) + R"(,"replayed":true,"activeRevisionMoved":false})";
  EXPECT_EQ(append(first).value(), replayed);

  {
    auto writer = store().lock_writer();
    ASSERT_TRUE(
        writer->execute_batch("DROP TRIGGER spatial_revisions_reject_update; "
                              "UPDATE spatial_revisions SET normalized_snapshot_json = "
                              "' ' || normalized_snapshot_json || ' ';"));
  }
  EXPECT_EQ(append(first).value(), replayed) << "a stored snapshot with white space around it";
}

// A large answer, a new revision's or a replay's, is written into a kept buffer waiting for one
// (the harness gives its answers back), never into fresh memory grown as the snapshot is written.
TEST_F(RevisionsTest, ALargeAnswerIsWrittenIntoAKeptBuffer) {
  auto first = revision_input(1, {}, testing::grown_document(1024 * 1024));
  for (const char* what : {"new", "replayed"}) {
    // What earlier calls kept is taken out and let go, then one buffer with room is kept.
    for (std::size_t i = 0; i < memory::KEPT_COUNT; ++i) (void)memory::take_text(memory::KEPT_MIN_BYTES);
    std::string room = memory::take_text(4 * 1024 * 1024);
    const char* kept_at = room.data();
    memory::keep_text(std::move(room));

    auto answer = append(first);
    ASSERT_TRUE(answer) << what;
    EXPECT_GT(answer->size(), 1000u * 1024u) << what;
    EXPECT_EQ(answer->data(), kept_at) << what;
    memory::keep_text(std::move(*answer));
  }
}

TEST_F(RevisionsTest, DamagedStoredRevisionIsAnIntegrityFailure) {
  auto first = revision_input(1);
  ASSERT_TRUE(append(first));
  {
    auto writer = store().lock_writer();
    // Revisions refuse updates; a damaged author is planted by swapping the trigger out of the way.
    ASSERT_TRUE(
        writer->execute_batch("DROP TRIGGER spatial_revisions_reject_update; "
                              "UPDATE spatial_revisions SET author_json = '[\"user\"]';"));
  }
  EXPECT_EQ(get(first.revision.revision_id).error(), INTEGRITY);
}

}  // namespace
}  // namespace vl::spatial
