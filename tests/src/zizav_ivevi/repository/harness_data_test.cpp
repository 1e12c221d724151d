// Projects, revisions, artifacts and recovery envelopes through the real application on the
// headless backend, each test in a home of its own.
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/spatial/revision.hpp"
#include "vl/test/temp_dir.hpp"

#include "answers.hpp"
#include "vl/fw/runtime.hpp"
#include "vl/json/writer.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"
#include "vl/test/spatial/resealed_artifact.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include <sys/wait.h>

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using testing::revision_input;
using testing::revision_input_json;
using vl::test::HarnessClient;
using vl::test::read_file;
using vl::test::TempDir;

// Builds an expected error answer of code and message only, the same shape write_repository_error
// produces.
json::Document error_of(const char* code, const char* message) {
  return json::object({{"code", code}, {"message", message}});
}
const json::Document CONFLICT_ERROR = error_of("CONFLICT", "spatial repository conflict");
const json::Document VALIDATION_ERROR = error_of("VALIDATION", "spatial repository request is invalid");
const json::Document RECOVERY_ERROR = error_of("RECOVERY_FAILED", "spatial repository recovery failed");
using testing::LOCKED_ERROR;

// Unwraps a successful answer and returns its value member through share. An answer whose ok is
// not true is recorded as a test failure, with the whole answer printed.
json::Document value(const json::Document& answer) {
  EXPECT_EQ(answer["ok"], true) << json::encode_json_value(answer).value();
  return answer.share(answer["value"]);
}
// The counterpart for failed answers, which returns the error member.
json::Document error(const json::Document& answer) {
  EXPECT_EQ(answer["ok"], false) << json::encode_json_value(answer).value();
  return answer.share(answer["error"]);
}

// The object form of the project record, with the same owner and project ids that the append
// helper below uses.
const json::Document PROJECT_INPUT = json::object({{"projectId", "proj-1"},
                                                   {"ownerId", "owner-1"},
                                                   {"title", "Home"},
                                                   {"propertyProgram", "residential"},
                                                   {"locale", "en-GB"},
                                                   {"displayUnit", "metre"},
                                                   {"createdAt", "2026-01-01T00:00:00Z"}});

class DataHarness : public ::testing::Test {
protected:
  // Each test starts its own harness process on its own temporary root and unlocks the repository
  // before the test body runs.
  void SetUp() override {
    m_harness = start();
    ASSERT_TRUE(m_harness->wait_ready()) << m_harness->stderr_text();
    ASSERT_EQ(value(m_harness->invoke("spatial_project_unlock")), (json::object({{"state", "UNLOCKED"}})));
  }

  // Kept apart from SetUp so that a test can start a second process on the same root after the
  // first has exited.
  std::unique_ptr<HarnessClient> start() {
    return std::make_unique<HarnessClient>(
        vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH, .root = m_dir.path()});
  }

  // Tests read, delete and restore this key file, and the database lies in the same folder.
  fs::path root_key() const {
    return m_dir.path() / "data" / "app.kestrava.desktop" / "spatial" / "zizav-ivevi.rootkey";
  }

  json::Document create_project() { return m_harness->invoke("spatial_project_create", {{"input", PROJECT_INPUT}}); }
  // Appends to proj-1 of owner-1, turning the typed input into the JSON argument the command
  // takes.
  json::Document append(const SpatialRevisionAppendInput& input) {
    return m_harness->invoke("spatial_revision_append",
                             {{"ownerId", "owner-1"}, {"projectId", "proj-1"}, {"input", revision_input_json(input)}});
  }

  // m_dir is declared before m_harness and members are destroyed in reverse order, so the client
  // is released before its folder is removed.
  TempDir m_dir;
  std::unique_ptr<HarnessClient> m_harness;
};

TEST_F(DataHarness, ProjectsCreatedReplayedConflictingListedAndRead) {
  auto created = value(create_project());
  EXPECT_EQ(created["id"], "proj-1");
  // A new project has no revisions yet, so its active number is 0.
  EXPECT_EQ(created["activeRevisionNumber"], 0);
  EXPECT_EQ(value(create_project()), created) << "a replay answers the same project";

  json::Document other = PROJECT_INPUT;
  // The same projectId with a different title is a conflict, not a replay.
  other.set("/title", "Another");
  EXPECT_EQ(error(m_harness->invoke("spatial_project_create", {{"input", other}})), CONFLICT_ERROR);

  // The array form of the record reads like the object form.
  auto second = value(m_harness->invoke_raw(
      "spatial_project_create",
      R"({"input":["proj-2","owner-1",null,"Office","office","en","foot","2026-03-01T00:00:00Z"]})"));
  // Only the display unit is checked from the positional form; it comes back as foot.
  EXPECT_EQ(second["displayUnit"], "foot");

  // The list is filtered by owner: owner-1 gets both projects and owner-2 an empty array.
  auto listed = value(m_harness->invoke("spatial_project_list", {{"ownerId", "owner-1"}}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "proj-2") << "newest first";
  EXPECT_EQ(listed[1], created);
  EXPECT_EQ(value(m_harness->invoke("spatial_project_list", {{"ownerId", "owner-2"}})), json::array());
  EXPECT_EQ(value(m_harness->invoke("spatial_project_get", {{"ownerId", "owner-1"}, {"projectId", "proj-1"}})),
            created);
  // Another owner's read answers null, not an error, so a project id alone does not reach the
  // project.
  EXPECT_EQ(value(m_harness->invoke("spatial_project_get", {{"ownerId", "owner-2"}, {"projectId", "proj-1"}})),
            nullptr);

  // A record with one key too many is refused by the argument reader, before the command runs.
  json::Document extra = PROJECT_INPUT;
  extra.set("/colour", "red");
  auto refused = error(m_harness->invoke("spatial_project_create", {{"input", extra}}));
  ASSERT_TRUE(refused.is_string());
  // This error is a plain string, unlike the code and message object that the commands answer
  // with.
  EXPECT_TRUE(refused.as_string().starts_with("invalid args `input` for command `spatial_project_create`: "));
}

// Revisions form a chain: each names its parent by id and content hash, a repeated input is
// answered as a replay, and a wrong number is refused.
TEST_F(DataHarness, RevisionsAppendedReplayedAndRefused) {
  ASSERT_EQ(create_project()["ok"], true);
  // revision_input(n, parent) builds the input for revision n. Without a parent it is the first
  // revision.
  auto first = revision_input(1);
  auto appended = value(append(first));
  EXPECT_EQ(appended["replayed"], false);
  EXPECT_EQ(appended["activeRevisionMoved"], true);
  // The second revision links to the first by the first's id and content hash.
  auto second = revision_input(2, std::pair{first.revision.revision_id, first.revision.content_hash});
  auto moved = value(append(second));
  EXPECT_EQ(moved["revision"]["parentRevisionId"], first.revision.revision_id);

  // Sending revision 1 again after revision 2 is a replay: the stored revision comes back and the
  // head stays at 2.
  auto replay = value(append(first));
  EXPECT_EQ(replay["replayed"], true);
  EXPECT_EQ(replay["activeRevisionMoved"], false);
  EXPECT_EQ(replay["revision"], appended["revision"]);

  for (const auto* input : {&first, &second}) {
    auto got = value(m_harness->invoke(
        "spatial_revision_get",
        {{"ownerId", "owner-1"}, {"projectId", "proj-1"}, {"revisionId", input->revision.revision_id}}));
    EXPECT_EQ(got["contentHash"], input->revision.content_hash);
    EXPECT_EQ(got["snapshot"], input->revision.snapshot);
  }

  // It is built as number 3 on revision 1 and then renumbered to 2, so it is sealed again. A
  // second revision 2 with other content is a CONFLICT.
  auto stale = revision_input(3, std::pair{first.revision.revision_id, first.revision.content_hash});
  stale.revision.revision_number = 2;
  testing::seal(stale);
  EXPECT_EQ(error(append(stale)), CONFLICT_ERROR);
  // Number 4 on top of revision 2 skips 3, and that is refused as VALIDATION, not as a conflict.
  auto skipped = revision_input(4, std::pair{second.revision.revision_id, second.revision.content_hash});
  EXPECT_EQ(error(append(skipped)), VALIDATION_ERROR);

  // Neither refused append moved the head, and the project's updatedAt follows the createdAt of
  // its active revision.
  auto head = value(m_harness->invoke("spatial_project_get", {{"ownerId", "owner-1"}, {"projectId", "proj-1"}}));
  EXPECT_EQ(head["activeRevisionId"], second.revision.revision_id);
  EXPECT_EQ(head["activeRevisionNumber"], 2);
  EXPECT_EQ(head["updatedAt"], second.revision.created_at);
}

// An append is stored as deep as the bridge lets its texts reach (a snapshot of 128 levels, which
// only a revision whose commands do not carry it can hold, an engine provenance of 129), and its
// identical retry, a page that lost the first answer, is that same revision again, not a conflict.
TEST_F(DataHarness, AppendsAsDeepAsTheBridgeLetsThemAreReplayed) {
  ASSERT_EQ(create_project()["ok"], true);
  // Builds depth nested empty arrays, with the read limit raised to exactly depth; for example, 2
  // gives [[]].
  const auto nested = [](std::size_t depth) {
    return json::read_json(std::string(depth, '[') + std::string(depth, ']'), json::ReadOptions{.max_depth = depth})
        .value();
  };
  // The snapshot's extension value sits at level 5: the document, metadata, its extensions, one
  // extension, its value.
  json::Document deep_snapshot = testing::valid_document();
  // Four levels above the value plus 124 arrays makes 128 levels in the snapshot.
  ASSERT_TRUE(deep_snapshot.set("/metadata/extensions/0/value", nested(124)));
  struct Case {
    const char* name;
    json::Document engine_provenance;  // nested inside an object: one level more
    json::Document snapshot = testing::valid_document();
    bool snapshot_command = true;  // else one small entity command
  };
  // The object adds one level, so 127 arrays inside it make 128 levels and 128 arrays make 129.
  const Case cases[] = {
      {"an engine provenance of 128 levels", json::object({{"deep", nested(127)}})},
      {"an engine provenance of 129 levels", json::object({{"deep", nested(128)}})},
      {"a snapshot of 128 levels", json::object({{"engine", "local"}}), deep_snapshot, false},
  };
  // Each case becomes the next revision on top of the one before, so the number and the parent
  // carry over from one pass of the loop to the next.
  std::optional<std::pair<std::string, std::string>> parent;
  std::int64_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = revision_input(++number, parent, c.snapshot);
    input.engine_provenance = c.engine_provenance;
    if (!c.snapshot_command) {
      // The snapshot command is replaced by the creation of the snapshot's first level, so the
      // deep snapshot travels only as the revision's snapshot.
      input.commands[0].type = "entity.create";
      input.commands[0].payload = json::object({{"collection", "levels"}, {"entity", c.snapshot["levels"][0]}});
    }
    // An input changed after it was built is sealed again before it is sent.
    testing::seal(input);
    auto appended = value(append(input));
    ASSERT_EQ(appended["replayed"], false);
    // The identical input sent again must answer replayed, with the same stored revision.
    auto retried = value(append(input));
    EXPECT_EQ(retried["replayed"], true);
    EXPECT_EQ(retried["revision"], appended["revision"]);
    parent = std::pair{input.revision.revision_id, input.revision.content_hash};
  }
}

// A snapshot command carries a whole document, which its own 2 MiB bounds: a 1 MiB document goes in
// and reads back. Any other command keeps 64 KiB of payload, to the byte.
TEST_F(DataHarness, ASnapshotCommandTakesADocumentsSizeAndOtherCommandsTheirOwn) {
  ASSERT_EQ(create_project()["ok"], true);
  // The document is requested at 1 MiB, and the check below confirms the command payload goes past
  // 1000 KiB.
  auto first = revision_input(1, {}, testing::grown_document(1024 * 1024));
  EXPECT_GT(json::encode_json_value(first.commands[0].payload).value().size(), 1000u * 1024u);
  auto appended = value(append(first));
  EXPECT_EQ(appended["replayed"], false);
  EXPECT_EQ(appended["revision"]["snapshot"], first.revision.snapshot);
  EXPECT_EQ(value(m_harness->invoke("spatial_revision_get", {{"ownerId", "owner-1"},
                                                             {"projectId", "proj-1"},
                                                             {"revisionId", first.revision.revision_id}}))["snapshot"],
            first.revision.snapshot);

  // Revision 2 creates a level whose name fills its payload to `bytes`.
  const auto create_level = [&](std::size_t bytes) {
    auto next = revision_input(2, std::pair{first.revision.revision_id, first.revision.content_hash});
    // copy_of is used so the edits below are made on a separate document and not on the snapshot.
    json::Document level = json::Document::copy_of(next.revision.snapshot["levels"][0]);
    level.set("/id", "level-large");
    // The name is emptied first, so base counts every byte but the name's characters. Filling the
    // name with bytes minus base characters then makes the encoded payload exactly bytes long;
    // with a base of 200, 65536 gives a name of 65336 characters.
    level.set("/name", "");
    json::Document payload = json::object({{"collection", "levels"}, {"entity", level}});
    const std::size_t base = json::encode_json_value(payload).value().size();
    payload.set("/entity/name", std::string(bytes - base, 'n'));
    // An entity command, not the snapshot command, so the 64 KiB payload bound applies.
    next.commands[0].type = "entity.create";
    next.commands[0].payload = std::move(payload);
    testing::seal(next);
    return next;
  };
  // 65537 bytes is one over the bound and is refused, so number 2 is still free for the 65536-byte
  // payload, which is stored.
  EXPECT_EQ(error(append(create_level(64 * 1024 + 1))), VALIDATION_ERROR);
  EXPECT_EQ(value(append(create_level(64 * 1024)))["revision"]["revisionNumber"], 2);
}

// Artifact puts are replays when the payload is equal as JSON, conflicts when it differs, and
// readable only by their owner.
TEST_F(DataHarness, ArtifactsPutReplayedConflictingReadAndPrivate) {
  ASSERT_EQ(create_project()["ok"], true);
  auto first = revision_input(1);
  ASSERT_EQ(append(first)["ok"], true);
  // Everything but the payload, left open so that each put can end with its own payload text and
  // closing braces.
  const std::string head =
      R"({"input":{"artifactId":"report-1","ownerId":"owner-1","projectId":"proj-1","revisionId":")" +
      first.revision.revision_id +
      R"(","kind":"analysis","label":"Ground floor","engineVersion":"4.2",)"
      R"("engineProvenance":{"run":7},"createdAt":"2026-02-01T00:00:00Z","payload":)";
  auto stored = value(m_harness->invoke_raw("spatial_artifact_put", head + R"({"b":[1,2.5],"a":"x"}}})"));
  // The answer holds the parsed payload, and comparing it as a document leaves key order aside.
  EXPECT_EQ(stored["payload"], (json::object({{"a", "x"}, {"b", json::array({1, 2.5})}})));
  EXPECT_EQ(stored["checksum"].as_string().size(), 64u);

  EXPECT_EQ(value(m_harness->invoke_raw("spatial_artifact_put", head + R"({"a":"x","b":[1,2.5]}}})")), stored)
      << "keys in another order are the same payload";
  EXPECT_EQ(error(m_harness->invoke_raw("spatial_artifact_put", head + R"({"a":"x","b":[1.0,2.5]}}})")), CONFLICT_ERROR)
      << "1.0 is not 1";

  EXPECT_EQ(value(m_harness->invoke("spatial_artifact_get", {{"ownerId", "owner-1"}, {"artifactId", "report-1"}})),
            stored);

  // The array form carries the payload in its seventh place.
  auto listed = value(m_harness->invoke_raw(
      "spatial_artifact_put", R"({"input":["report-2","owner-1","proj-1",")" + first.revision.revision_id +
                                  R"(","analysis","Roof",[3,{"k":null}],"4.2",null,"2026-02-01T00:00:00Z"]})"));
  // The null inside the payload is kept as a value and not dropped.
  EXPECT_EQ(listed["payload"], (json::array({3, json::object({{"k", nullptr}})})));
  EXPECT_EQ(value(m_harness->invoke("spatial_artifact_get", {{"ownerId", "owner-1"}, {"artifactId", "report-2"}})),
            listed);
  // A seven-place array is refused by the argument reader, whose message states that the record
  // needs ten places.
  auto short_array = error(m_harness->invoke_raw("spatial_artifact_put", R"({"input":["a","b","c","d","e","f",1]})"));
  EXPECT_NE(short_array.as_string().find("struct ArtifactPutInput with 10 elements"), std::string::npos) << short_array;
  // Another owner's read of the artifact answers null, as it does for projects.
  EXPECT_EQ(value(m_harness->invoke("spatial_artifact_get", {{"ownerId", "owner-2"}, {"artifactId", "report-1"}})),
            nullptr);
}

// A large payload goes through the harness whole: a request line of several megabytes (read in
// pieces, written with white space and keys out of order, and followed in the same write by the
// next line) is answered byte for byte as the writer writes the artifact, and the get answers the
// same bytes from the stored plaintext. A smaller one after it goes through the buffers the first
// left behind (kept between calls), and nothing of the first shows in its answers.
TEST_F(DataHarness, ALargeArtifactIsAnsweredByteForByte) {
  ASSERT_EQ(create_project()["ok"], true);
  auto first = revision_input(1);
  ASSERT_EQ(append(first)["ok"], true);
  // put_id, put_id + 1 and put_id + 2 are the ids of the put, the get and a sync. The two calls
  // below use 501 and 511, so their ids never overlap.
  auto put_and_get = [&](int items, const std::string& id, std::uint64_t put_id) {
    std::string payload = "{ \"points\" : [";
    for (int i = 0; i < items; ++i) {
      if (i != 0) payload += ", ";
      payload += "{\"x\": " + std::to_string(i) + ".50, \"tag\": \"p\\u00e9" + std::to_string(i % 7) +
                 "\", \"i\": " + std::to_string(i) + "}";
    }
    payload += "], \"a\": 1E2 }";
    // Each call must build a payload above 1 MiB, or the test stops here.
    ASSERT_GT(payload.size(), 1024u * 1024u);
    // The parsed text as the library's writer encodes it, which is exactly what both answers must
    // carry.
    const std::string compact_payload = json::encode_json_value(json::read_json(payload).value()).value();
    const std::uint64_t get_id = put_id + 1;
    const std::uint64_t sync_id = put_id + 2;
    // The payload comes first, and spaces appear around the keys, so the request is neither
    // compact nor in the record's key order.
    const std::string put =
        R"({"op":"invoke","id":)" + std::to_string(put_id) +
        R"(,"cmd":"spatial_artifact_put","args":{ "input" : {"payload": )" + payload + R"(, "artifactId":")" + id +
        R"(","ownerId":"owner-1","projectId":"proj-1","revisionId":")" + first.revision.revision_id +
        R"(","kind":"analysis","label":"Big","engineVersion":"4.2","engineProvenance":{},)"
        R"("createdAt":"2026-02-01T00:00:00Z"}}})";
    // The put and the sync go out in one write, so the harness has to split the two lines itself.
    m_harness->write_raw(put + "\n" + R"({"op":"sync","id":)" + std::to_string(sync_id) + "}\n");
    std::map<std::uint64_t, std::string> answers;
    // Each line is matched to a request by its leading id and kept until it is wanted, so answers
    // may arrive in any order. A line for any other id is dropped.
    auto read_answer = [&](std::uint64_t wanted) {
      while (!answers.contains(wanted)) {
        auto line = m_harness->next_line();
        ASSERT_TRUE(line) << m_harness->stderr_text();
        for (std::uint64_t known : {put_id, get_id, sync_id}) {
          if (line->starts_with(R"({"id":)" + std::to_string(known) + ",")) answers[known] = std::move(*line);
        }
      }
    };
    // The sync's answer is awaited first. If the put's answer came earlier, it is already in the
    // map.
    read_answer(sync_id);
    read_answer(put_id);
    m_harness->send_raw(R"({"op":"invoke","id":)" + std::to_string(get_id) +
                        R"(,"cmd":"spatial_artifact_get","args":{"ownerId":"owner-1","artifactId":")" + id + R"("}})");
    // The get is sent only after the put has been answered, so it finds the stored artifact.
    read_answer(get_id);
    const std::string checksum_key = R"(,"checksum":")";
    // The checksum cannot be known beforehand, so it is taken from the put's answer. The last
    // match is used, because the checksum comes after the payload.
    const auto at = answers[put_id].rfind(checksum_key);
    ASSERT_NE(at, std::string::npos) << answers[put_id].substr(0, 200);
    const std::string checksum = answers[put_id].substr(at + checksum_key.size(), 64);
    // The answered artifact leaves out engineVersion and engineProvenance, and puts payload before
    // checksum and createdAt.
    const std::string artifact = R"({"artifactId":")" + id +
                                 R"(","ownerId":"owner-1","projectId":"proj-1","revisionId":")" +
                                 first.revision.revision_id + R"(","kind":"analysis","label":"Big","payload":)" +
                                 compact_payload + checksum_key + checksum + R"(","createdAt":"2026-02-01T00:00:00Z"})";
    const auto expected = [&](std::uint64_t n) {
      return R"({"id":)" + std::to_string(n) + R"(,"ok":true,"value":)" + artifact + "}";
    };
    // EXPECT_TRUE on == keeps the multi-megabyte strings out of the failure output, which shows
    // only their first 200 bytes.
    EXPECT_TRUE(answers[put_id] == expected(put_id)) << answers[put_id].substr(0, 200);
    EXPECT_TRUE(answers[get_id] == expected(get_id)) << answers[get_id].substr(0, 200);
  };
  put_and_get(70000, "big-1", 501);
  put_and_get(30000, "big-2", 511);
}

// A stored payload that opens to something other than compact JSON (sealed here with the real keys,
// between a lock and the next unlock of the application's repository) reaches the page only as
// one JSON value: the get and a put's replay each answer one well-formed line, with the compact
// text or INTEGRITY, and nothing of the stored text is spliced into it.
TEST_F(DataHarness, AnOpenedPayloadReachesThePageOnlyAsCompactJson) {
  ASSERT_EQ(create_project()["ok"], true);
  auto first = revision_input(1);
  ASSERT_EQ(append(first)["ok"], true);
  struct Case {
    const char* id;
    const char* plaintext;
    const char* answered;  // null: INTEGRITY
  };
  // Two stored texts are not a single compact JSON value and must answer INTEGRITY. The spaced one
  // is encoded again, and the compact one comes back as stored.
  const Case cases[] = {
      {"not-closed", R"({"a":1)", nullptr},
      {"member-after", R"(1,"ownerId":"someone-else")", nullptr},
      {"spaced", R"({ "a" : 1.50 })", R"({"a":1.5})"},
      {"compact", R"({"a":[1,2.5]})", R"({"a":[1,2.5]})"},
  };
  const auto put_args = [&](const Case& c, std::string_view payload) {
    return R"({"input":{"artifactId":")" + std::string(c.id) +
           R"(","ownerId":"owner-1","projectId":"proj-1","revisionId":")" + first.revision.revision_id +
           R"(","kind":"analysis","label":"Ground floor","engineVersion":"4.2","engineProvenance":{"run":7},)"
           R"("createdAt":"2026-02-01T00:00:00Z","payload":)" +
           std::string(payload) + "}}";
  };
  for (const Case& c : cases) {
    // Each artifact is first put with the payload 0, so that a row exists whose payload can then
    // be replaced with the real keys.
    ASSERT_EQ(value(m_harness->invoke_raw("spatial_artifact_put", put_args(c, "0")))["artifactId"], c.id);
  }

  // The application's repository stays locked while this process opens the same files directly.
  ASSERT_EQ(value(m_harness->invoke("spatial_project_lock")), (json::object({{"state", "LOCKED"}})));
  std::map<std::string, std::string> checksums;
  {
    fw::Runtime runtime(1);
    // The paths are derived from the folder two levels above the key file, so they point at the
    // harness's own files.
    const SpatialPaths paths = spatial_paths_for(root_key().parent_path().parent_path());
    SpatialRepositoryState state(paths.database, paths.staging_dir, std::make_shared<RootKeyFileStore>(paths.root_key));
    ASSERT_TRUE(spatial_project_unlock(runtime, "main", state));
    for (const Case& c : cases) {
      // The checksum returned for each new plaintext goes into the expected answers.
      checksums[c.id] = testing::reseal_artifact_payload(*state.repository->store, state.repository->root_key,
                                                         "owner-1", c.id, c.plaintext);
    }
    // The state is locked again before the harness unlocks, and the closing scope releases the
    // state before the runtime.
    ASSERT_TRUE(spatial_project_lock("main", state));
  }
  ASSERT_EQ(value(m_harness->invoke("spatial_project_unlock")), (json::object({{"state", "UNLOCKED"}})));

  // The answer line after its id.
  const auto answer_line = [&](const std::string& cmd, const std::string& args) {
    auto line = m_harness->invoke_raw_line(cmd, args);
    EXPECT_TRUE(line) << m_harness->stderr_text();
    // Everything after the first comma is kept, which drops the id member so that the get and the
    // put can be compared with one expected text.
    return line ? std::string(line->substr(line->find(',') + 1)) : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string expected =
        c.answered == nullptr
            ? R"("ok":false,"error":{"code":"INTEGRITY","message":"spatial repository integrity check failed"}})"
            : R"("ok":true,"value":{"artifactId":")" + std::string(c.id) +
                  R"(","ownerId":"owner-1","projectId":"proj-1","revisionId":")" + first.revision.revision_id +
                  R"(","kind":"analysis","label":"Ground floor","payload":)" + c.answered + R"(,"checksum":")" +
                  checksums[c.id] + R"(","createdAt":"2026-02-01T00:00:00Z"}})";
    EXPECT_EQ(
        answer_line("spatial_artifact_get", R"({"ownerId":"owner-1","artifactId":")" + std::string(c.id) + R"("})"),
        expected);
    // For the bad cases the put still sends 0, and the answer is INTEGRITY from the stored text.
    // The good cases send their stored compact form, so the put is a replay.
    EXPECT_EQ(answer_line("spatial_artifact_put", put_args(c, c.answered == nullptr ? "0" : c.answered)), expected)
        << "a replay answers the stored payload the same way";
  }
}

// A recovery envelope exported with a passphrase restores a deleted key, and the same data opens
// again.
TEST_F(DataHarness, ExportThenImportAfterTheKeyIsLost) {
  ASSERT_EQ(create_project()["ok"], true);
  // The key bytes are kept so the test can check that the import restores them exactly.
  const std::string key = read_file(root_key());
  auto envelope = value(m_harness->invoke("spatial_recovery_export", {{"passphrase", "a long enough passphrase"}}));
  EXPECT_EQ(envelope["kdf"]["algorithm"], "ARGON2ID");

  ASSERT_EQ(value(m_harness->invoke("spatial_project_lock")), (json::object({{"state", "LOCKED"}})));
  fs::remove(root_key());
  // With the key file gone, the repository cannot unlock and answers LOCKED.
  EXPECT_EQ(error(m_harness->invoke("spatial_project_unlock")), LOCKED_ERROR);

  // This passphrase differs only in the case of its last letter.
  EXPECT_EQ(error(m_harness->invoke("spatial_recovery_import",
                                    {{"passphrase", "a long enough passphrasE"}, {"envelope", envelope}})),
            RECOVERY_ERROR);
  EXPECT_FALSE(vl::test::exists_no_follow(root_key())) << "a wrong passphrase imports nothing";

  EXPECT_EQ(value(m_harness->invoke("spatial_recovery_import",
                                    {{"passphrase", "a long enough passphrase"}, {"envelope", envelope}})),
            (json::object({{"state", "UNLOCKED"}})));
  // The import writes back the same key bytes, which is why the old project can be read.
  EXPECT_EQ(read_file(root_key()), key);
  EXPECT_EQ(value(m_harness->invoke("spatial_project_get", {{"ownerId", "owner-1"}, {"projectId", "proj-1"}}))["id"],
            "proj-1")
      << "the same data is open again";
}

// A call window is answered by the row before any body runs: every data command, with arguments
// the main window's call then passes with, is LOCKED from it and changes nothing.
TEST_F(DataHarness, EveryDataCommandFromAnotherWindowIsLockedAndChangesNothing) {
  // Opens a second window labelled call-1 and reads the reply to that request before going on.
  m_harness->send(json::object({{"op", "window-open"}, {"label", "call-1"}, {"url", "index.html"}}));
  ASSERT_TRUE(m_harness->next());
  ASSERT_EQ(create_project()["ok"], true);
  const auto first = revision_input(1);
  ASSERT_EQ(append(first)["ok"], true);

  json::Document other_project = PROJECT_INPUT;
  other_project.set("/projectId", "proj-9");
  const auto second = revision_input(2, std::pair{first.revision.revision_id, first.revision.content_hash});
  const json::Document artifact = json::object({{"artifactId", "report-9"},
                                                {"ownerId", "owner-1"},
                                                {"projectId", "proj-1"},
                                                {"revisionId", first.revision.revision_id},
                                                {"kind", "analysis"},
                                                {"label", "Ground floor"},
                                                {"engineVersion", "4.2"},
                                                {"engineProvenance", nullptr},
                                                {"createdAt", "2026-02-01T00:00:00Z"},
                                                {"payload", json::array({1})}});
  const json::Document project_ids = json::object({{"ownerId", "owner-1"}, {"projectId", "proj-1"}});
  struct Call {
    const char* command;
    json::Document args;
  };
  const Call calls[] = {
      {"spatial_project_list", json::object({{"ownerId", "owner-1"}})},
      {"spatial_project_get", project_ids},
      {"spatial_project_create", json::object({{"input", other_project}})},
      {"spatial_revision_get",
       json::object({{"ownerId", "owner-1"}, {"projectId", "proj-1"}, {"revisionId", first.revision.revision_id}})},
      {"spatial_revision_append",
       json::object({{"ownerId", "owner-1"}, {"projectId", "proj-1"}, {"input", revision_input_json(second)}})},
      {"spatial_artifact_put", json::object({{"input", artifact}})},
      {"spatial_artifact_get", json::object({{"ownerId", "owner-1"}, {"artifactId", "report-9"}})},
      {"spatial_recovery_export", json::object({{"passphrase", "a long enough passphrase"}})},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.command);
    // The third argument sends the call from call-1 and not from the main window.
    EXPECT_EQ(error(m_harness->invoke(call.command, call.args, "call-1")), LOCKED_ERROR);
  }
  // After the refusals nothing has changed: there is no proj-9, the project is still at revision 1
  // and there is no report-9.
  EXPECT_EQ(value(m_harness->invoke("spatial_project_get", {{"ownerId", "owner-1"}, {"projectId", "proj-9"}})),
            nullptr);
  EXPECT_EQ(value(m_harness->invoke("spatial_project_get", project_ids))["activeRevisionNumber"], 1);
  EXPECT_EQ(value(m_harness->invoke("spatial_artifact_get", {{"ownerId", "owner-1"}, {"artifactId", "report-9"}})),
            nullptr);

  json::Document envelope;
  // The same calls from the main window all succeed. Export runs last, so its envelope is the one
  // left in the variable.
  for (const Call& call : calls) {
    SCOPED_TRACE(call.command);
    envelope = value(m_harness->invoke(call.command, call.args));
  }
  EXPECT_EQ(envelope["kdf"]["algorithm"], "ARGON2ID");

  // The import of that envelope, into the locked repository: only the main window's unlocks it.
  ASSERT_EQ(value(m_harness->invoke("spatial_project_lock")), (json::object({{"state", "LOCKED"}})));
  const json::Document import_args = json::object({{"passphrase", "a long enough passphrase"}, {"envelope", envelope}});
  // An import from call-1 is refused even though the repository is locked, and the status that
  // follows confirms it is still locked.
  EXPECT_EQ(error(m_harness->invoke("spatial_recovery_import", import_args, "call-1")), LOCKED_ERROR);
  EXPECT_EQ(value(m_harness->invoke("spatial_repository_status")), (json::object({{"state", "LOCKED"}})));
  EXPECT_EQ(value(m_harness->invoke("spatial_recovery_import", import_args)), (json::object({{"state", "UNLOCKED"}})));
}

TEST_F(DataHarness, AnOrderlyExitLeavesTheDataInTheDatabaseFile) {
  ASSERT_EQ(create_project()["ok"], true);
  auto first = revision_input(1);
  ASSERT_EQ(append(first)["ok"], true);
  // The database lies in the same folder as the key file.
  const fs::path database = root_key().parent_path() / "zizav-ivevi.db";
  const fs::path wal = database.native() + "-wal";
  // The log path is the database name with -wal added.
  ASSERT_GT(fs::file_size(wal), 0u) << "the revision is in the log while the repository is open";

  m_harness->send(json::object({{"op", "exit"}, {"code", 0}}));
  int status = m_harness->wait_exit();
  // The exit request asks for code 0, and the process must end normally with that code.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The log may be removed or left empty, and either shows that its content went into the database
  // file.
  EXPECT_TRUE(!vl::test::exists_no_follow(wal) || fs::file_size(wal) == 0) << "checkpointed into the database file";

  // The next run finds it, with nothing left in any log.
  m_harness = start();
  // This is a new process on the same root, and the client that exited was released when the
  // pointer was replaced.
  ASSERT_TRUE(m_harness->wait_ready());
  ASSERT_EQ(value(m_harness->invoke("spatial_project_unlock")), (json::object({{"state", "UNLOCKED"}})));
  EXPECT_EQ(
      value(m_harness->invoke(
          "spatial_revision_get",
          {{"ownerId", "owner-1"}, {"projectId", "proj-1"}, {"revisionId", first.revision.revision_id}}))["revisionId"],
      first.revision.revision_id);
}

}  // namespace
}  // namespace vl::spatial
