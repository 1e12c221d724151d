#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/projects.hpp"

#include "repository_fixture.hpp"
#include "vl/test/spatial/resealed_artifact.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/spatial/canonical.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/test/store/first_revision.hpp"

#include "vl/memory/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vl::spatial {
namespace {

using testing::RepositoryFixture;

constexpr const char* REVISION_ID = "01890a5d-ac96-774b-bcce-b302099a8057";

ArtifactPutInput artifact_input(std::string id = "plan-pdf") {
  ArtifactPutInput input;
  input.artifact_id = std::move(id);
  input.owner_id = "owner-1";
  input.project_id = "villa-1";
  input.revision_id = REVISION_ID;
  input.kind = "analysis";
  input.label = "Ground floor analysis";
  input.payload = json::object({{"zones", json::array({1, 2, 3})}, {"score", 0.75}, {"name", "north"}});
  input.engine_version = "engine 4.2";
  input.engine_provenance = json::object({{"build", "abc"}});
  input.created_at = "2026-01-02T03:04:05Z";
  return input;
}

// A project of owner-1 with one stored revision that artifacts can name.
class ArtifactsTest : public RepositoryFixture {
protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    SpatialProjectCreateInput project;
    project.project_id = "villa-1";
    project.owner_id = "owner-1";
    project.title = "Villa";
    project.property_program = "residential";
    project.locale = "en";
    project.display_unit = "metre";
    project.created_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(spatial_project_create("main", *m_state, project));

    const store::RevisionAppendRecord record = store::test::first_revision(REVISION_ID, "owner-1");
    ASSERT_TRUE(store::append_revision(store(), "owner-1", "villa-1", record));
  }

  CommandAnswer put(const ArtifactPutInput& input) { return spatial_artifact_put("main", *m_state, input); }
  CommandAnswer get(std::string_view owner, std::string_view id) {
    return spatial_artifact_get("main", *m_state, std::string(owner), std::string(id));
  }
};

TEST_F(ArtifactsTest, PutThenGetAnswersTheSameArtifact) {
  auto input = artifact_input();
  auto stored = put(input);
  ASSERT_TRUE(stored);
  auto value = value_of(stored);
  EXPECT_EQ(
      *stored,
      R"({"artifactId":"plan-pdf","ownerId":"owner-1","projectId":"villa-1","revisionId":")" +
          std::string(REVISION_ID) +
          R"(","kind":"analysis","label":"Ground floor analysis","payload":{"name":"north","score":0.75,"zones":[1,2,3]},"checksum":")" +
          std::string(value["checksum"].as_string()) + R"(","createdAt":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(get("owner-1", "plan-pdf").value(), *stored);

  // The checksum is that of the stored ciphertext, which holds no plain payload.
  auto row = store::get_artifact(store(), "owner-1", "plan-pdf").value().value();
  EXPECT_EQ(value["checksum"], sha256_hex(row.ciphertext));
  EXPECT_EQ(row.storage_manifest_json, R"({"label":"Ground floor analysis"})");
  EXPECT_EQ(row.engine_provenance_json, R"({"build":"abc"})");
  EXPECT_EQ(row.key_version, 1);
  std::string ciphertext(row.ciphertext.begin(), row.ciphertext.end());
  EXPECT_EQ(ciphertext.find("north"), std::string::npos);
}

TEST_F(ArtifactsTest, ReplaysAnswerTheFirstStoredArtifact) {
  auto input = artifact_input();
  auto first = put(input);
  ASSERT_TRUE(first);
  EXPECT_EQ(put(input).value(), *first);

  auto reordered = input;
  reordered.payload = json::read_json(R"({"zones":[1,2,3],"name":"north","score":0.75})").value();
  EXPECT_EQ(put(reordered).value(), *first) << "member order does not matter";

  struct Case {
    const char* name;
    void (*change)(ArtifactPutInput&);
  };
  const std::vector<Case> conflicts = {
      {"label", [](auto& i) { i.label = "Other"; }},
      {"payload", [](auto& i) { i.payload.set("/score", 0.5); }},
      {"1.0 for 1", [](auto& i) { i.payload.set("/zones/0", 1.0); }},
      {"createdAt", [](auto& i) { i.created_at = "2026-01-02T03:04:06Z"; }},
      {"kind", [](auto& i) { i.kind = "report"; }},
      {"engine version", [](auto& i) { i.engine_version = "engine 4.3"; }},
      {"engine provenance",
       [](auto& i) {
         i.engine_provenance = json::object({{"build", "abd"}});
       }},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    auto changed = input;
    c.change(changed);
    EXPECT_EQ(put(changed).error(), CONFLICT);
  }
  EXPECT_EQ(get("owner-1", "plan-pdf").value(), *first);
}

TEST_F(ArtifactsTest, InputRules) {
  struct Case {
    const char* name;
    void (*change)(ArtifactPutInput&);
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"200-character label", [](auto& i) { i.label = std::string(200, 'l'); }, true},
      {"201-character label", [](auto& i) { i.label = std::string(201, 'l'); }, false},
      {"blank label", [](auto& i) { i.label = "   "; }, false},
      {"label with a tab", [](auto& i) { i.label = "a\tb"; }, false},
      {"kind with a leading space", [](auto& i) { i.kind = " analysis"; }, false},
      {"257-byte kind", [](auto& i) { i.kind = std::string(257, 'k'); }, false},
      {"empty engine version", [](auto& i) { i.engine_version = ""; }, false},
      {"upper-case revision id", [](auto& i) { i.revision_id = "01890A5D-AC96-774B-BCCE-B302099A8057"; }, false},
      {"any artifact id text", [](auto& i) { i.artifact_id = "scan #4 (final)"; }, true},
      {"artifact id with surrounding space", [](auto& i) { i.artifact_id = " a"; }, false},
      {"provenance over 32 KiB", [](auto& i) { i.engine_provenance = std::string(32 * 1024, 'p'); }, false},
      {"owner with a control character", [](auto& i) { i.owner_id = "owner\x01"; }, false},
      {"created at not a time", [](auto& i) { i.created_at = "yesterday"; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = artifact_input("artifact-" + std::to_string(n++));
    c.change(input);
    auto answer = put(input);
    EXPECT_EQ(answer.has_value(), c.accepted);
    if (!answer) {
      EXPECT_EQ(answer.error(), VALIDATION);
    }
  }
}

TEST_F(ArtifactsTest, PayloadSizeLimitIsExact) {
  // A JSON string's compact form is its text plus two quotes.
  auto input = artifact_input("big");
  input.payload = std::string(16 * 1024 * 1024 - 2, 'x');
  auto stored = put(input);
  ASSERT_TRUE(stored);
  EXPECT_EQ(value_of(get("owner-1", "big"))["payload"], input.payload);
  auto too_big = artifact_input("too-big");
  too_big.payload = std::string(16 * 1024 * 1024 - 1, 'x');
  EXPECT_EQ(put(too_big).error(), VALIDATION);
}

// Large payloads put from several workers at once each answer their own payload, put and got
// back byte for byte, while the texts they were written into pass from one put to the next.
TEST_F(ArtifactsTest, LargePutsAtOnceEachAnswerTheirOwnPayload) {
  std::vector<std::future<std::pair<std::string, std::string>>> runs;
  for (int t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [this, t] {
      std::pair<std::string, std::string> last;
      for (int round = 0; round < 3; ++round) {
        auto input = artifact_input("large-" + std::to_string(t) + "-" + std::to_string(round));
        input.payload = std::string(2 * 1024 * 1024 + static_cast<std::size_t>(t), static_cast<char>('a' + t));
        auto stored = put(input);
        if (!stored) return std::pair<std::string, std::string>{"put failed", ""};
        auto got = get("owner-1", input.artifact_id);
        if (!got || *got != *stored) return std::pair<std::string, std::string>{"get differs", ""};
        last = {*stored, json::encode_json_value(input.payload).value()};
      }
      return last;
    }));
  }
  for (auto& run : runs) {
    auto [answer, payload] = run.get();
    ASSERT_NE(payload, "") << answer;
    EXPECT_NE(answer.find(R"(","payload":)" + payload + R"(,"checksum":")"), std::string::npos);
  }
}

// A put writes its payload's compact text into the buffer of its answer. One that does not become
// the answer (a put refused after the payload was written) is given back with nothing of that
// plaintext left in it, over its whole capacity, and the next large text is written into it.
TEST_F(ArtifactsTest, APutBufferGivenBackHoldsNoPlaintext) {
  // What earlier tests kept is taken out and let go, so that there is room to keep.
  for (std::size_t i = 0; i < memory::KEPT_COUNT; ++i) (void)memory::take_text(memory::KEPT_MIN_BYTES);
  auto input = artifact_input("never-stored");
  input.payload = std::string(3 * 1024 * 1024, 's');
  const char* payload_at = nullptr;
  {
    PutAnswer answer(input);
    ASSERT_TRUE(answer.write(input));
    ASSERT_NE(answer.payload().find("sss"), std::string_view::npos);
    payload_at = answer.payload().data();
  }
  std::string again = memory::take_text(3 * 1024 * 1024);
  EXPECT_TRUE(again.data() <= payload_at && payload_at < again.data() + again.capacity())
      << "the buffer is taken again";
  EXPECT_TRUE(again.empty());
  again.resize_and_overwrite(again.capacity(), [](char*, std::size_t n) { return n; });
  EXPECT_EQ(again.find_first_not_of('\0'), std::string::npos);
}

// The first large put of a process finds the room for its answer from its own payload: it is
// written into the text buffer that waits in the pool (left by a large get or request line), not
// into a buffer grown step by step from nothing, whatever put came before it.
TEST_F(ArtifactsTest, AFirstLargePutIsAnsweredInTheBufferThatWaits) {
  for (std::size_t i = 0; i < memory::KEPT_COUNT; ++i) (void)memory::take_text(memory::KEPT_MIN_BYTES);
  std::string waiting = memory::take_text(8 * 1024 * 1024);
  const char* room = waiting.data();
  const std::size_t capacity = waiting.capacity();
  memory::keep_text(std::move(waiting));

  auto input = artifact_input("first-large");
  const std::string text = "\"" + std::string(3 * 1024 * 1024, 'f') + "\"";
  input.payload = json::read_json(text).value();
  auto stored = put(input);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->data() >= room && stored->data() < room + capacity) << "a new buffer answered the put";
  EXPECT_NE(stored->find(R"("payload":)" + text), std::string::npos);
}

// A large call ends by running the hook the process's entry configured (there, the allocator's
// free memory goes back to the system); a small one does not. The repository itself only says
// that the call is done.
TEST_F(ArtifactsTest, OnlyLargeCallsRunTheEntrysHook) {
  static std::atomic<int> runs{0};
  memory::configure_pool({.after_large_call = [] noexcept { runs.fetch_add(1); }});
  struct Case {
    std::size_t payload_bytes;
    int runs;  // after the put and the get
  };
  for (const Case& c : {Case{64 * 1024, 0}, Case{memory::LARGE_CALL_BYTES + 1024, 2}}) {
    runs = 0;
    auto input = artifact_input("hook-" + std::to_string(c.payload_bytes));
    input.payload = std::string(c.payload_bytes, 'h');
    ASSERT_TRUE(put(input));
    ASSERT_TRUE(get("owner-1", input.artifact_id));
    EXPECT_EQ(runs.load(), c.runs) << c.payload_bytes;
  }
  memory::configure_pool({});
}

TEST_F(ArtifactsTest, VisibilityAndOwnership) {
  ASSERT_TRUE(put(artifact_input()));
  EXPECT_EQ(get("owner-2", "plan-pdf").value(), "null");
  EXPECT_EQ(get("owner-1", "missing").value(), "null");

  auto foreign = artifact_input("foreign");
  foreign.owner_id = "owner-2";
  EXPECT_EQ(put(foreign).error(), VALIDATION) << "no visible project of this owner";
  auto unknown_revision = artifact_input("unknown-revision");
  unknown_revision.revision_id = "01890a5d-ac96-774b-bcce-b302099a8058";
  EXPECT_EQ(put(unknown_revision).error(), VALIDATION);
}

TEST_F(ArtifactsTest, HiddenProjectsHaveNoArtifacts) {
  ASSERT_TRUE(put(artifact_input()));
  set_migration_run("owner-1", "villa-1", "VERIFIED", "ACTIVE");
  EXPECT_EQ(get("owner-1", "plan-pdf").value(), "null");
  EXPECT_EQ(put(artifact_input("while-hidden")).error(), VALIDATION);
  set_migration_run("owner-1", "villa-1", "LEGACY_HIDDEN", "ACTIVE");
  EXPECT_TRUE(put(artifact_input("while-hidden")));
}

TEST_F(ArtifactsTest, ConcurrentIdenticalPutsAnswerOneArtifact) {
  auto input = artifact_input("raced");
  std::vector<std::future<CommandAnswer>> answers;
  for (int i = 0; i < 6; ++i) answers.push_back(std::async(std::launch::async, [&] { return put(input); }));
  std::set<std::string> distinct;
  for (auto& answer : answers) distinct.insert(answer.get().value());
  EXPECT_EQ(distinct.size(), 1u) << "every put answers the first stored ciphertext's checksum";
}

TEST_F(ArtifactsTest, DamagedStoredArtifactsAreIntegrityFailures) {
  ASSERT_TRUE(put(artifact_input("altered")));
  ASSERT_TRUE(put(artifact_input("resealed")));
  {
    auto writer = store().lock_writer();
    // Altered ciphertext bytes no longer match the checksum.
    ASSERT_TRUE(writer->execute("UPDATE spatial_artifacts SET ciphertext = zeroblob(length(ciphertext)) WHERE id = ?1",
                                {std::string_view("altered")}));
  }
  EXPECT_EQ(get("owner-1", "altered").error(), INTEGRITY);
  EXPECT_EQ(put(artifact_input("altered")).error(), INTEGRITY) << "the replay check reads it too";

  // A ciphertext moved from another row, checksum and all, does not open under this identifier.
  ASSERT_TRUE(put(artifact_input("donor")));
  {
    auto writer = store().lock_writer();
    ASSERT_TRUE(writer->execute(
        "UPDATE spatial_artifacts SET (nonce, ciphertext, ciphertext_checksum) = (SELECT nonce, ciphertext, "
        "ciphertext_checksum FROM spatial_artifacts WHERE id = 'donor') WHERE id = 'resealed'"));
  }
  EXPECT_EQ(get("owner-1", "resealed").error(), INTEGRITY);
}

// What a stored row's payload opens to is answered only as one JSON value, in the compact form the
// put would have written: the get and a put's replay of it answer the same compact text, and
// anything else that opens is INTEGRITY rather than bytes spliced into the answer.
TEST_F(ArtifactsTest, AnOpenedPayloadIsAnsweredOnlyAsCompactJson) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string plaintext;
    std::optional<std::string> answered;  // nothing: INTEGRITY
  };
  const std::vector<Case> cases = {
      {"compact", R"({"a":[1,2.5,"x"],"b":null})", R"({"a":[1,2.5,"x"],"b":null})"},
      {"spaced", R"({ "a" : 1.50 })", R"({"a":1.5})"},
      {"keys out of order, escapes, an exponent", R"({"b":"\u00e9\/","a":1E2})", "{\"a\":100.0,\"b\":\"\xc3\xa9/\"}"},
      {"white space after", "[1] ", "[1]"},
      {"129 levels", nested(129), nested(129)},
      {"130 levels", nested(130), std::nullopt},
      {"not closed", R"({"a":1)", std::nullopt},
      {"a member after the value", R"(1,"ownerId":"someone-else")", std::nullopt},
      {"a repeated key", R"({"a":1,"a":2})", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "\"\xff\"", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = artifact_input("opened-" + std::to_string(n++));
    ASSERT_TRUE(put(input));
    const std::string checksum = testing::reseal_artifact_payload(store(), m_state->repository->root_key, "owner-1",
                                                                  input.artifact_id, c.plaintext);
    auto got = get("owner-1", input.artifact_id);
    if (!c.answered) {
      EXPECT_EQ(got.error(), INTEGRITY);
      EXPECT_EQ(put(input).error(), INTEGRITY) << "the replay check opens it too";
      continue;
    }
    const std::string expected = R"({"artifactId":")" + input.artifact_id +
                                 R"(","ownerId":"owner-1","projectId":"villa-1","revisionId":")" + REVISION_ID +
                                 R"(","kind":"analysis","label":"Ground floor analysis","payload":)" + *c.answered +
                                 R"(,"checksum":")" + checksum + R"(","createdAt":"2026-01-02T03:04:05Z"})";
    EXPECT_EQ(got.value(), expected);
    // A put of the same payload is a replay, answered with the stored payload.
    input.payload = json::read_json(*c.answered, json::ReadOptions{.max_depth = STORED_JSON_MAX_DEPTH}).value();
    EXPECT_EQ(put(input).value(), expected);
  }
}

TEST_F(ArtifactsTest, ValidationAndLock) {
  EXPECT_EQ(get(" owner-1", "plan-pdf").error(), VALIDATION);
  ASSERT_TRUE(lock());
  EXPECT_EQ(put(artifact_input()).error(), LOCKED);
  EXPECT_EQ(get("owner-1", "plan-pdf").error(), LOCKED);
}

}  // namespace
}  // namespace vl::spatial
