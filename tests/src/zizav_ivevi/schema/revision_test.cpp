/*
 * Exercises the revision-append pipeline end to end. validate_revision_append checks a sealed
 * SpatialRevisionAppendInput against the caller's owner and project,
 * read_spatial_revision_append_input builds that input from JSON, and build_revision_record turns
 * a validated input into a record of compact JSON texts. Each test starts from valid_input, may
 * reshape it with as_later_revision or as_migration, edits one thing and usually reseals, so the
 * hashes cover the edit and only the targeted rule decides the outcome. Every refusal is expected
 * to carry the VALIDATION error.
 */
#include "vl/spatial/revision.hpp"
#include "vl/json/reader.hpp"
#include "vl/spatial/canonical.hpp"

#include "vl/test/spatial/document.hpp"
#include "vl/test/spatial/revision.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vl::spatial {
namespace {

using json::Document;
using json::Value;
using testing::OWNER;
using testing::PROJECT;

using testing::content_hash_by_definition;
using testing::make_command;
using testing::payload_hash_by_definition;
using testing::seal;
using testing::uuid7;

// Sixty-four lowercase hex characters, the form the parent-hash and base-hash rules accept; the
// cases vary it to 'A' or 'b' to probe case and equality.
const std::string PARENT_HASH(64, 'a');

// Takes the first level of a fresh valid document as its own Document through share, then
// overrides id and clear height; the default 3 is an integer, which the payload-hash case
// contrasts with 3.0.
Document level(const char* id, Document clear_height = 3) {
  Document doc = testing::valid_document();
  Document e = doc.share(doc["levels"][0]);
  e.set("/id", id);
  e.set("/clearHeightMetres", clear_height);
  return e;
}

// A first revision (number 1, no parent) of PROJECT by OWNER holding the valid document, with an
// initialize command and an entity.create command; seal runs last so the hashes it fills in cover
// every field set above it.
SpatialRevisionAppendInput valid_input() {
  SpatialRevisionAppendInput in;
  SpatialRevisionEnvelope& r = in.revision;
  r.revision_id = uuid7(1000);
  r.project_id = std::string(PROJECT);
  r.revision_number = 1;
  r.schema_version = 2;
  r.snapshot = testing::valid_document();
  r.verification_state = "DRAFT";
  r.author = SpatialActor{"user", std::string(OWNER)};
  r.reason = "initial import";
  r.created_at = "2026-01-03T10:00:00Z";
  // The initialize payload carries the envelope's snapshot, and the distinct numbers given to
  // make_command keep the two commands apart.
  in.commands.push_back(make_command(1, json::object({{"snapshot", r.snapshot}}), "snapshot.initialize"));
  in.commands.push_back(
      make_command(2, json::object({{"collection", "levels"}, {"entity", level("level-2")}}), "entity.create"));
  in.engine_provenance = json::object({{"engine", "local"}, {"version", 3}});
  seal(in);
  return in;
}

// Makes the input revision 2 with a parent; parent id and parent hash are set together, and every
// command's base hash equals the parent hash, as the later-revision cases require. Callers reseal
// afterwards.
void as_later_revision(SpatialRevisionAppendInput& in) {
  in.revision.revision_number = 2;
  in.revision.parent_revision_id = uuid7(999);
  in.revision.parent_content_hash = PARENT_HASH;
  for (auto& c : in.commands) c.base_revision_hash = PARENT_HASH;
}

// Marks the input as a migration: a report, plus the migration actor as author and as every
// command's actor; the cases show that the report and this actor are accepted only together.
void as_migration(SpatialRevisionAppendInput& in) {
  in.migration_report = json::object({{"items", 3}});
  SpatialActor migration{"migration", "legacy-vastu-migration-v1"};
  in.revision.author = migration;
  for (auto& c : in.commands) c.actor = migration;
}

// One row of the OneRulePerCase table: a name that labels failures, the change to apply to a fresh
// valid_input, whether to reseal afterwards, and whether validation should pass.
struct AppendCase {
  const char* name;
  std::function<void(SpatialRevisionAppendInput&)> change;
  bool reseal;  // recompute the hashes after the change, so only the changed rule can fail
  bool valid;
};

// The unchanged base input passes, and revision_content_hash recomputes exactly the content hash
// that seal stored.
TEST(RevisionAppend, ValidInputPasses) {
  auto in = valid_input();
  EXPECT_TRUE(validate_revision_append(OWNER, PROJECT, in).has_value());
  EXPECT_EQ(revision_content_hash(in.revision).value(), in.revision.content_hash);
}

// Table-driven check where each row breaks or bends one rule. Rows with reseal false set a hash or
// id list by hand, because resealing would recompute it and hide the mismatch under test.
TEST(RevisionAppend, OneRulePerCase) {
  // Returns a change that appends a third command, a revision.set-verification whose payload is
  // parsed from the given JSON text.
  auto set_verification = [](const char* json_text) {
    return [json_text](SpatialRevisionAppendInput& in) {
      in.commands.push_back(make_command(3, json::read_json(json_text).value(), "revision.set-verification"));
    };
  };
  // Returns a change that replaces all commands with count set-verification commands numbered from
  // 10; the rows show 32 is accepted while 0 and 33 are refused.
  auto commands_of = [](unsigned count) {
    return [count](SpatialRevisionAppendInput& in) {
      in.commands.clear();
      for (unsigned i = 0; i < count; ++i) {
        in.commands.push_back(
            make_command(10 + i, json::object({{"verificationState", "DRAFT"}}), "revision.set-verification"));
      }
    };
  };
  // 70 KiB on its own exceeds the 64 KiB limit on a non-snapshot command payload, so an entity
  // carrying it as its name pushes the payload over.
  const std::string long_name(70 * 1024, 'n');
  const AppendCase cases[] = {
      {"zero commands", commands_of(0), true, false},
      {"32 commands", commands_of(32), true, true},
      {"33 commands", commands_of(33), true, false},
      {"ordered ids in another order",
       [](auto& in) {
         // The content hash is recomputed over the swapped list, so the hash is consistent and
         // only the mismatch between ordered ids and command order can make this fail.
         std::swap(in.revision.ordered_command_ids[0], in.revision.ordered_command_ids[1]);
         in.revision.content_hash = content_hash_by_definition(in.revision);
       },
       false, false},
      {"ordered ids one short",
       [](auto& in) {
         // Same approach with one id dropped: the list no longer names every command, while the
         // content hash still matches it.
         in.revision.ordered_command_ids.pop_back();
         in.revision.content_hash = content_hash_by_definition(in.revision);
       },
       false, false},
      {"repeated command id", [](auto& in) { in.commands[1].command_id = in.commands[0].command_id; }, true, false},
      {"same key on another device",
       [](auto& in) {
         // Idempotency keys may repeat across devices; the next row shows the same key on the same
         // device is refused.
         in.commands[1].idempotency_key = in.commands[0].idempotency_key;
         in.commands[1].device_id = "device-2";
       },
       true, true},
      {"same key and device", [](auto& in) { in.commands[1].idempotency_key = in.commands[0].idempotency_key; }, true,
       false},
      {"reason of 200 bytes", [](auto& in) { in.revision.reason = std::string(200, 'r'); }, true, true},
      {"reason of 201 bytes", [](auto& in) { in.revision.reason = std::string(201, 'r'); }, true, false},
      {"reason of spaces", [](auto& in) { in.revision.reason = " \t\xE3\x80\x80"; }, true, false},
      {"parent id without parent hash", [](auto& in) { in.revision.parent_revision_id = uuid7(999); }, true, false},
      {"parent hash without parent id", [](auto& in) { in.revision.parent_content_hash = PARENT_HASH; }, true, false},
      {"first revision with base hashes", [](auto& in) { in.commands[0].base_revision_hash = PARENT_HASH; }, true,
       false},
      {"later revision", as_later_revision, true, true},
      {"later revision, a command without base",
       [&](auto& in) {
         // A later revision in which one command lacks the base hash that every command must
         // carry.
         as_later_revision(in);
         in.commands[1].base_revision_hash.reset();
       },
       true, false},
      {"later revision, another base",
       [&](auto& in) {
         as_later_revision(in);
         in.commands[1].base_revision_hash = std::string(64, 'b');
       },
       true, false},
      {"parent hash upper case",
       [&](auto& in) {
         as_later_revision(in);
         // Upper-case hex in both the parent hash and every base hash keeps them equal, so only
         // the lowercase rule can fail.
         std::string upper(64, 'A');
         in.revision.parent_content_hash = upper;
         for (auto& c : in.commands) c.base_revision_hash = upper;
       },
       true, false},
      {"parent id not a uuid",
       [&](auto& in) {
         as_later_revision(in);
         in.revision.parent_revision_id = "parent";
       },
       true, false},
      {"revision number 0", [](auto& in) { in.revision.revision_number = 0; }, true, false},
      {"envelope schema 1", [](auto& in) { in.revision.schema_version = 1; }, true, false},
      {"command schema 2", [](auto& in) { in.commands[0].schema_version = 2; }, true, false},
      {"revision id upper case", [](auto& in) { in.revision.revision_id = "0190A5D0-0000-7000-8000-0000000003e8"; },
       true, false},
      {"command id not a uuid", [](auto& in) { in.commands[1].command_id = "cmd-2"; }, true, false},
      {"envelope of another project", [](auto& in) { in.revision.project_id = "proj-2"; }, true, false},
      {"command of another project", [](auto& in) { in.commands[1].project_id = "proj-2"; }, true, false},
      {"unknown verification state", [](auto& in) { in.revision.verification_state = "VERIFIED"; }, true, false},
      {"bad creation time", [](auto& in) { in.revision.created_at = "2026-01-03 10:00:00Z"; }, true, false},
      {"blank device id", [](auto& in) { in.commands[1].device_id = " "; }, true, false},
      {"device id of 129 bytes", [](auto& in) { in.commands[1].device_id = std::string(129, 'd'); }, true, false},
      {"idempotency key of 128 bytes", [](auto& in) { in.commands[1].idempotency_key = std::string(128, 'k'); }, true,
       true},
      {"author is another user",
       [](auto& in) {
         // Author and every command actor move to owner-2 together, so actor consistency still
         // holds and only the mismatch with the caller's OWNER is refused.
         in.revision.author.id = "owner-2";
         for (auto& c : in.commands) c.actor.id = "owner-2";
       },
       true, false},
      {"migration report with a user author", [](auto& in) { in.migration_report = json::object(); }, true, false},
      {"migration report with the migration actor", as_migration, true, true},
      {"migration actor without a report",
       [&](auto& in) {
         as_migration(in);
         in.migration_report.reset();
       },
       true, false},
      {"command actor differs in kind", [](auto& in) { in.commands[1].actor.kind = "service"; }, true, false},
      {"command actor differs in id", [](auto& in) { in.commands[1].actor.id = "owner-9"; }, true, false},
      {"invalid snapshot", [](auto& in) { in.revision.snapshot.set("/metadata/title", ""); }, true, false},
      {"unknown command type", [](auto& in) { in.commands[1].type = "entity.move"; }, true, false},
      {"payload not an object", [](auto& in) { in.commands[1].payload = json::array(); }, true, false},
      {"payload with an extra key", [](auto& in) { in.commands[1].payload.set("/note", "x"); }, true, false},
      {"entity of an unknown collection", [](auto& in) { in.commands[1].payload.set("/collection", "floors"); }, true,
       false},
      {"entity that fails its collection", [](auto& in) { in.commands[1].payload.set("/collection", "spaces"); }, true,
       false},
      {"payload with a forbidden key deep inside",
       [](auto& in) {
         // Builds an assetInstances entity whose variant hides a "constructor" key inside an
         // object inside an array; the row expects the forbidden-key rule to reach any depth.
         Document doc = testing::valid_document();
         Document instance = doc.share(doc["assetInstances"][0]);
         instance.set("/variant", json::object({{"a", json::array({json::object({{"constructor", 1}})})}}));
         in.commands[1].payload = json::object({{"collection", "assetInstances"}, {"entity", instance}});
       },
       true, false},
      {"payload hash over 3.0 where the payload holds 3",
       [](auto& in) {
         // Hash computed over 3.0 while the payload holds integer 3; the row expects failure, so
         // the two numbers must not hash alike.
         in.commands[1].payload_hash =
             payload_hash_by_definition(json::object({{"collection", "levels"}, {"entity", level("level-2", 3.0)}}));
       },
       false, false},
      {"payload hash upper case",
       [](auto& in) {
         // Upper-cases the stored payload hash in place; without a reseal it stays upper case and
         // must be refused.
         for (auto& ch : in.commands[1].payload_hash)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       false, false},
      {"replace with the same id",
       [](auto& in) {
         // An entity.replace payload uses before and after; keeping id level-1 while changing the
         // clear height to 2.5 is accepted.
         in.commands[1].type = "entity.replace";
         in.commands[1].payload =
             json::object({{"collection", "levels"}, {"before", level("level-1")}, {"after", level("level-1", 2.5)}});
       },
       true, true},
      {"replace with another id",
       [](auto& in) {
         in.commands[1].type = "entity.replace";
         in.commands[1].payload =
             json::object({{"collection", "levels"}, {"before", level("level-1")}, {"after", level("level-2")}});
       },
       true, false},
      {"delete",
       [](auto& in) {
         // An entity.delete payload names the removed entity under "deleted".
         in.commands[1].type = "entity.delete";
         in.commands[1].payload = json::object({{"collection", "levels"}, {"deleted", level("level-1")}});
       },
       true, true},
      {"restore",
       [](auto& in) {
         // A restore reuses the initialize payload and adds a lowercase 64-character
         // sourceRevisionHash; the next row refuses the upper-case form.
         in.commands[0].type = "snapshot.restore";
         in.commands[0].payload.set("/sourceRevisionHash", std::string(64, 'c'));
       },
       true, true},
      {"restore from an upper-case hash",
       [](auto& in) {
         in.commands[0].type = "snapshot.restore";
         in.commands[0].payload.set("/sourceRevisionHash", std::string(64, 'C'));
       },
       true, false},
      {"initialize another project's snapshot",
       [](auto& in) { in.commands[0].payload.set("/snapshot/metadata/projectId", "proj-2"); }, true, false},
      {"professional verification with attestation", set_verification(R"({"verificationState":"PROFESSIONALLY_VERIFIED",
         "attestation":{"verifierId":"v-1","credentialReference":"lic-9"}})"),
       true, true},
      {"professional verification without attestation",
       set_verification(R"({"verificationState":"PROFESSIONALLY_VERIFIED"})"), true, false},
      {"professional verification with a blank verifier",
       set_verification(R"({"verificationState":"PROFESSIONALLY_VERIFIED",
         "attestation":{"verifierId":" ","credentialReference":"lic-9"}})"),
       true, false},
      {"user verification with attestation", set_verification(R"({"verificationState":"USER_VERIFIED",
         "attestation":{"verifierId":"v-1","credentialReference":"lic-9"}})"),
       true, false},
      {"measured verification", set_verification(R"({"verificationState":"MEASURED"})"), true, true},
      {"unknown verification", set_verification(R"({"verificationState":"UNKNOWN"})"), true, false},
      {"verification state not a string", set_verification(R"({"verificationState":1})"), true, false},
      {"payload over 64 KiB",
       [&](auto& in) {
         // A copy of level-2 whose name is the 70 KiB string, swapped into the create payload.
         Document e = level("level-2");
         e.set("/name", long_name);
         in.commands[1].payload.set("/entity", e);
       },
       true, false},
      {"engine provenance over 32 KiB", [](auto& in) { in.engine_provenance = std::string(32 * 1024, 'e'); }, true,
       false},
      {"engine provenance of exactly 32 KiB", [](auto& in) { in.engine_provenance = std::string(32 * 1024 - 2, 'e'); },
       true, true},
      {"migration report over 128 KiB",
       [&](auto& in) {
         // 128 KiB minus one characters encode with their two quotes to 128 KiB plus one byte, one
         // over; the engine-provenance rows above use 32 KiB minus two characters the same way to
         // reach exactly 32 KiB.
         as_migration(in);
         in.migration_report = std::string(128 * 1024 - 1, 'm');
       },
       true, false},
      {"content hash over another provenance digest",
       [](auto& in) {
         // Each content-hash row hashes a copy that differs in one field and stores that hash on
         // the unchanged revision, showing the field is covered by the content hash.
         SpatialRevisionEnvelope other = in.revision;
         other.provenance_digest = std::string(64, 'f');
         in.revision.content_hash = content_hash_by_definition(other);
       },
       false, false},
      {"content hash over another verification state",
       [](auto& in) {
         SpatialRevisionEnvelope other = in.revision;
         other.verification_state = "MEASURED";
         in.revision.content_hash = content_hash_by_definition(other);
       },
       false, false},
      {"content hash over a parent hash",
       [](auto& in) {
         SpatialRevisionEnvelope other = in.revision;
         other.parent_content_hash = PARENT_HASH;
         in.revision.content_hash = content_hash_by_definition(other);
       },
       false, false},
      {"content hash over another command order",
       [](auto& in) {
         SpatialRevisionEnvelope other = in.revision;
         std::swap(other.ordered_command_ids[0], other.ordered_command_ids[1]);
         in.revision.content_hash = content_hash_by_definition(other);
       },
       false, false},
      {"provenance digest of another document",
       [](auto& in) {
         // Digest computed over a document differing in one provenance confidence, with a content
         // hash made consistent with it, so only the digest-to-snapshot check can fail.
         Document other = in.revision.snapshot;
         other.set("/levels/0/provenance/confidence", 0.25);
         in.revision.provenance_digest = testing::provenance_digest_by_definition(other);
         in.revision.content_hash = content_hash_by_definition(in.revision);
       },
       false, false},
  };
  // Every row starts from a fresh valid_input so no change leaks into the next row.
  for (const auto& c : cases) {
    auto in = valid_input();
    c.change(in);
    if (c.reseal) seal(in);
    auto r = validate_revision_append(OWNER, PROJECT, in);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      // Every refusal is expected as VALIDATION, not another error kind.
      EXPECT_EQ(r.error(), VALIDATION) << c.name;
    }
  }
  auto in = valid_input();
  // The caller's owner and project are checked too: a leading space or a leading hyphen is
  // refused.
  EXPECT_FALSE(validate_revision_append(" owner-1", PROJECT, in));
  EXPECT_FALSE(validate_revision_append(OWNER, "-proj", in));
}

// The envelope snapshot may be exactly 2 MiB in compact form but not one byte more.
TEST(RevisionAppend, SnapshotSizeLimitIsInclusive) {
  auto in = valid_input();
  // Grow an unchecked member until the compact form is exactly 2 MiB.
  in.revision.snapshot.set("/metadata/organizationId", "");
  // base is the compact size with an empty organizationId; adding 2 MiB minus base characters
  // reaches exactly 2 MiB, e.g. base 1500 gives 2,095,652 characters.
  std::size_t base = encode_json_value(in.revision.snapshot).value().size();
  in.revision.snapshot.set("/metadata/organizationId", std::string(2 * 1024 * 1024 - base, 'x'));
  ASSERT_EQ(encode_json_value(in.revision.snapshot).value().size(), 2u * 1024 * 1024);
  // The initialize command is swapped for a set-verification so the test measures the envelope
  // snapshot's limit alone.
  in.commands[0].payload = json::object({{"verificationState", "DRAFT"}});
  in.commands[0].type = "revision.set-verification";
  seal(in);
  EXPECT_TRUE(validate_revision_append(OWNER, PROJECT, in).has_value());
  // One extra character makes the snapshot 2 MiB plus one byte.
  in.revision.snapshot.set("/metadata/organizationId", std::string(2 * 1024 * 1024 - base, 'x') + "x");
  seal(in);
  EXPECT_EQ(validate_revision_append(OWNER, PROJECT, in).error(), VALIDATION);
}

// A snapshot command's payload is a whole document in a fixed wrapper: the document's own 2 MiB
// bounds it, not the 64 KiB of every other command, for an initialize and a restore alike.
TEST(RevisionAppend, CommandPayloadLimitFollowsTheCommandType) {
  // Snapshot commands are bounded by the document limit plus their wrapper; every other command by
  // 64 KiB.
  const std::size_t snapshot_limit = 2 * 1024 * 1024;
  const std::size_t command_limit = 64 * 1024;
  // A valid input whose command of `type` has a payload grown, in a member no rule bounds, until
  // its compact form is `bytes` long.
  const auto grown = [](const std::string& type, std::size_t bytes) {
    auto in = valid_input();
    // The snapshot command sits first in valid_input and the entity command second.
    SpatialCommand& c = in.commands[type.starts_with("snapshot.") ? 0 : 1];
    c.type = type;
    if (type == "snapshot.restore") c.payload.set("/sourceRevisionHash", std::string(64, 'c'));
    // Grows a member that the shown cases never bound, so only the size rule reacts.
    const char* member = type.starts_with("snapshot.") ? "/snapshot/metadata/organizationId" : "/entity/name";
    c.payload.set(member, "");
    // base is the payload's compact size with the member empty, so bytes minus base characters
    // make the payload exactly bytes long.
    const std::size_t base = encode_json_value(c.payload).value().size();
    c.payload.set(member, std::string(bytes - base, 'x'));
    EXPECT_EQ(encode_json_value(c.payload).value().size(), bytes) << type;
    seal(in);
    return in;
  };
  struct Limit {
    std::string type;
    std::size_t largest;
  };
  // Largest accepted size per type; for initialize the wrapper {"snapshot":} adds 13 bytes, giving
  // 2,097,165, and for restore the wrapper plus the 64 hash characters are added.
  const Limit limits[] = {
      {"snapshot.initialize", snapshot_limit + std::string_view(R"({"snapshot":})").size()},
      {"snapshot.restore", snapshot_limit + std::string_view(R"({"snapshot":,"sourceRevisionHash":""})").size() + 64},
      {"entity.create", command_limit},
  };
  // Each type is accepted at its largest size and refused one byte above it.
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.type);
    EXPECT_TRUE(validate_revision_append(OWNER, PROJECT, grown(l.type, l.largest)).has_value());
    EXPECT_EQ(validate_revision_append(OWNER, PROJECT, grown(l.type, l.largest + 1)).error(), VALIDATION);
  }
}

// A JSON migrationReport of null must read as no report at all, and the result must still
// validate.
TEST(RevisionAppend, MigrationReportNullReadsAsNoReport) {
  auto in = valid_input();
  // revisionId "x" is a placeholder; the /revision member is replaced below by the written
  // envelope.
  std::string args = R"({"revision":{"revisionId":"x"},"commands":[],"engineProvenance":{},"migrationReport":null})";
  Document v = json::read_json(args).value();
  std::string envelope;
  // Writing the envelope and parsing it back gives the JSON form the reader expects for the
  // revision.
  ASSERT_TRUE(write_revision_envelope(in.revision, envelope));
  v.set("/revision", json::read_json(envelope).value());
  v.set("/commands", json::array());
  for (const auto& c : in.commands) {
    // "/-" appends to the array; baseRevisionHash is null because this is a first revision.
    v.set("/commands/-", json::object({{"commandId", c.command_id},
                                       {"idempotencyKey", c.idempotency_key},
                                       {"projectId", c.project_id},
                                       {"deviceId", c.device_id},
                                       {"baseRevisionHash", nullptr},
                                       {"actor", json::object({{"kind", c.actor.kind}, {"id", c.actor.id}})},
                                       {"type", c.type},
                                       {"schemaVersion", c.schema_version},
                                       {"payload", c.payload},
                                       {"payloadHash", c.payload_hash}}));
  }
  auto read = read_spatial_revision_append_input(v);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->migration_report.has_value());
  EXPECT_TRUE(validate_revision_append(OWNER, PROJECT, *read).has_value());
}

// A validated later revision becomes a record whose fields mirror the input, with snapshot,
// payloads, provenance and actors stored as compact JSON texts in input order.
TEST(RevisionRecord, CarriesTheInputInOrderAsCompactTexts) {
  auto in = valid_input();
  as_later_revision(in);
  seal(in);
  ASSERT_TRUE(validate_revision_append(OWNER, PROJECT, in).has_value());
  const auto expected_snapshot = encode_json_value(in.revision.snapshot).value();
  const auto expected_payload = encode_json_value(in.commands[1].payload).value();
  // A copy is kept because in is moved into build_revision_record.
  const auto copy = in;
  auto record = build_revision_record(std::move(in));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, copy.revision.revision_id);
  EXPECT_EQ(record->revision_number, 2);
  EXPECT_EQ(record->parent_revision_id, uuid7(999));
  EXPECT_EQ(record->parent_content_hash, PARENT_HASH);
  EXPECT_EQ(record->schema_version, 2);
  EXPECT_EQ(record->content_hash, copy.revision.content_hash);
  EXPECT_EQ(record->normalized_snapshot_json, expected_snapshot);
  EXPECT_EQ(record->verification_state, "DRAFT");
  EXPECT_EQ(record->provenance_digest, copy.revision.provenance_digest);
  EXPECT_EQ(record->engine_provenance_json, R"({"engine":"local","version":3})");
  EXPECT_EQ(record->author_json, R"({"kind":"user","id":"owner-1"})");
  EXPECT_EQ(record->reason, "initial import");
  EXPECT_FALSE(record->migration_report_json.has_value());
  EXPECT_EQ(record->created_at, "2026-01-03T10:00:00Z");
  ASSERT_EQ(record->commands.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& c = record->commands[i];
    EXPECT_EQ(c.id, copy.commands[i].command_id);
    EXPECT_EQ(c.actor_json, R"({"kind":"user","id":"owner-1"})");
    EXPECT_EQ(c.user_id, std::optional<std::string>("owner-1"));
    EXPECT_EQ(c.device_id, "device-1");
    EXPECT_EQ(c.idempotency_key, copy.commands[i].idempotency_key);
    EXPECT_EQ(c.base_revision_hash, PARENT_HASH);
    EXPECT_EQ(c.type, copy.commands[i].type);
    EXPECT_EQ(c.schema_version, 1);
    EXPECT_EQ(c.payload_hash, copy.commands[i].payload_hash);
  }
  EXPECT_EQ(record->commands[1].normalized_payload_json, expected_payload);

  // A migration record stores the report as compact text and the migration actor as author.
  auto migration = valid_input();
  as_migration(migration);
  seal(migration);
  ASSERT_TRUE(validate_revision_append(OWNER, PROJECT, migration).has_value());
  auto migration_record = build_revision_record(std::move(migration));
  ASSERT_TRUE(migration_record);
  EXPECT_EQ(migration_record->migration_report_json, std::optional<std::string>(R"({"items":3})"));
  EXPECT_EQ(migration_record->author_json, R"({"kind":"migration","id":"legacy-vastu-migration-v1"})");
  for (const auto& c : migration_record->commands) EXPECT_FALSE(c.user_id.has_value());
}

// NaN has no JSON form, so the engine provenance can't be written and building the record fails
// with VALIDATION.
TEST(RevisionRecord, UnwritableValueIsValidation) {
  auto in = valid_input();
  in.engine_provenance = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(build_revision_record(std::move(in)).error(), VALIDATION);
}

}  // namespace
}  // namespace vl::spatial
