/*
 * Tests the readers and writers of the spatial record types. Each reader takes either an object
 * keyed by field name or an array by position, and refuses with a fixed message naming the fault,
 * such as a bad length, an unknown or missing field, or a wrong type. Writers emit members in
 * declaration order and write absent optional values as null, and the envelope writer leaves its
 * output untouched on failure. parse_stored_json refuses bad stored text with INTEGRITY rather
 * than VALIDATION.
 */
#include "vl/spatial/records.hpp"

#include "vl/json/reader.hpp"
#include "vl/test/json.hpp"

#include <gtest/gtest.h>

namespace vl::spatial {
namespace {

using vl::test::parse_json;

// The envelope leaves out both parent fields, and its snapshot has unsorted keys and a floating
// 2.0, so a writer test can see sorting and number kind kept.
const char* ENVELOPE = R"({"revisionId":"r","projectId":"p","revisionNumber":1,"schemaVersion":2,
  "snapshot":{"b":1,"a":[2.0]},"orderedCommandIds":["c1","c2"],"verificationState":"DRAFT",
  "provenanceDigest":"d","contentHash":"h","author":{"kind":"user","id":"u"},"reason":"why",
  "createdAt":"2026-01-01T00:00:00Z"})";

TEST(Records, ActorObjectAndArrayFormsAndTheirRefusals) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  // The array form is kind then id; a short array reports the expected count, a long one asks for
  // fewer elements, and keys are case-sensitive.
  const Case cases[] = {
      {R"({"kind":"user","id":"u"})", ""},
      {R"({"id":"u","kind":"user"})", ""},
      {R"(["user","u"])", ""},
      {R"(["user"])", "invalid length 1, expected struct SpatialActor with 2 elements"},
      {R"([])", "invalid length 0, expected struct SpatialActor with 2 elements"},
      {R"(["user","u","x"])", "invalid length 3, expected fewer elements in array"},
      {R"([1,"u"])", "invalid type: unsigned integer, expected a string"},
      {R"({"kind":"user","id":"u","extra":1})", "unknown field `extra`, expected `kind` or `id`"},
      {R"({"Kind":"user","id":"u"})", "unknown field `Kind`, expected `kind` or `id`"},
      {R"({"kind":"user"})", "missing field `id`"},
      {R"({"kind":null,"id":"u"})", "invalid type: null, expected a string"},
      {R"("user")", "invalid type: string, expected struct SpatialActor"},
      {R"(null)", "invalid type: null, expected struct SpatialActor"},
  };
  for (const auto& c : cases) {
    auto r = read_spatial_actor(parse_json(c.text));
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->kind, "user");
      EXPECT_EQ(r->id, "u");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(Records, EnvelopeOptionalParentsAndIntegerRules) {
  // The parent fields may be absent or null, and both read as no value.
  auto absent = read_spatial_revision_envelope(parse_json(ENVELOPE));
  ASSERT_TRUE(absent) << absent.error().message;
  json::Document with_null = parse_json(ENVELOPE);
  with_null.set("/parentRevisionId", nullptr);
  with_null.set("/parentContentHash", nullptr);
  auto nulls = read_spatial_revision_envelope(with_null);
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->parent_revision_id.has_value());
  EXPECT_FALSE(nulls->parent_content_hash.has_value());
  EXPECT_EQ(absent->ordered_command_ids, (std::vector<std::string>{"c1", "c2"}));

  struct Case {
    const char* number;
    const char* error;
  };
  // revisionNumber must fit i64: negatives and the i64 maximum pass, one more fails, and 2.0 is
  // refused for its kind, not its value.
  const Case numbers[] = {
      {"-1", ""},
      {"0", ""},
      {"9223372036854775807", ""},
      {"2.0", "invalid type: floating-point number, expected i64"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"\"1\"", "invalid type: string, expected i64"},
  };
  for (const auto& c : numbers) {
    json::Document v = parse_json(ENVELOPE);
    v.set("/revisionNumber", parse_json(c.number));
    auto r = read_spatial_revision_envelope(v);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.number;
    } else {
      ASSERT_FALSE(r) << c.number;
      EXPECT_EQ(r.error().message, c.error);
    }
  }

  // Unknown fields are refused inside the nested author too, with the actor's own message.
  json::Document nested_extra = parse_json(ENVELOPE);
  nested_extra.set("/author/role", "x");
  EXPECT_EQ(read_spatial_revision_envelope(nested_extra).error().message,
            "unknown field `role`, expected `kind` or `id`");
  json::Document renamed = parse_json(ENVELOPE);
  renamed.set("/RevisionId", renamed["revisionId"]);
  renamed.erase("/revisionId");
  // rfind with position 0 checks only that the message starts with this prefix, so the rest of the
  // listed field names is not pinned.
  EXPECT_EQ(read_spatial_revision_envelope(renamed).error().message.rfind(
                "unknown field `RevisionId`, expected one of `revisionId`, `projectId`, ", 0),
            0u);
  // With reason and createdAt both missing, only reason, earlier in declaration order, is
  // reported.
  json::Document missing = parse_json(ENVELOPE);
  missing.erase("/reason");
  missing.erase("/createdAt");
  EXPECT_EQ(read_spatial_revision_envelope(missing).error().message, "missing field `reason`");
  // A failing member is reported before a missing key.
  missing.set("/contentHash", 5);
  EXPECT_EQ(read_spatial_revision_envelope(missing).error().message,
            "invalid type: unsigned integer, expected a string");
}

TEST(Records, EnvelopeArrayForm) {
  // The array form has fourteen positions with null in both parent places; the twelve-element form
  // that drops them is refused, so optional positions cannot be left out.
  const char* fourteen = R"(["r","p",1,null,null,2,{},["c"],"DRAFT","d","h",["user","u"],"why","t"])";
  auto r = read_spatial_revision_envelope(parse_json(fourteen));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->parent_revision_id);
  EXPECT_EQ(r->author.kind, "user");
  const char* twelve = R"(["r","p",1,2,{},["c"],"DRAFT","d","h",["user","u"],"why","t"])";
  auto short_form = read_spatial_revision_envelope(parse_json(twelve));
  ASSERT_FALSE(short_form);
}

TEST(Records, AppendInputRequiredAndOptionalValues) {
  // engineProvenance must be present but may be null; migrationReport may be absent.
  std::string base = std::string(R"({"revision":)") + ENVELOPE + R"(,"commands":[],"engineProvenance":null})";
  auto r = read_spatial_revision_append_input(parse_json(base));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->engine_provenance.is_null());
  EXPECT_FALSE(r->migration_report.has_value());
  EXPECT_TRUE(r->commands.empty());

  json::Document report_null = parse_json(base);
  report_null.set("/migrationReport", nullptr);
  // A null migrationReport reads as no value, while an empty object reads as a value.
  EXPECT_FALSE(read_spatial_revision_append_input(report_null)->migration_report.has_value());
  json::Document report = parse_json(base);
  report.set("/migrationReport", json::object());
  EXPECT_TRUE(read_spatial_revision_append_input(report)->migration_report.has_value());

  json::Document no_provenance = parse_json(base);
  no_provenance.erase("/engineProvenance");
  EXPECT_EQ(read_spatial_revision_append_input(no_provenance).error().message, "missing field `engineProvenance`");
  json::Document commands_object = parse_json(base);
  commands_object.set("/commands", json::object());
  EXPECT_EQ(read_spatial_revision_append_input(commands_object).error().message,
            "invalid type: object, expected a sequence");

  json::Document with_command = parse_json(base);
  // The command leaves out baseRevisionHash, which reads as no value, and its payload mixes 1 and
  // 1.0 to check both kinds survive.
  with_command.set("/commands", parse_json(R"([{"commandId":"c","idempotencyKey":"k","projectId":"p","deviceId":"d",
    "actor":["user","u"],"type":"entity.create","schemaVersion":1,"payload":{"x":[1,1.0]},"payloadHash":"h"}])"));
  auto cmd = read_spatial_revision_append_input(with_command);
  ASSERT_TRUE(cmd) << cmd.error().message;
  ASSERT_EQ(cmd->commands.size(), 1u);
  EXPECT_FALSE(cmd->commands[0].base_revision_hash);
  EXPECT_FALSE(json::json_values_differ(cmd->commands[0].payload, parse_json(R"({"x":[1,1.0]})")));
  // An extra field in a nested actor refuses the whole append input.
  with_command.set("/commands/0/actor", parse_json(R"({"kind":"user","id":"u","x":1})"));
  EXPECT_FALSE(read_spatial_revision_append_input(with_command));
}

TEST(Records, CreateInputArtifactAccessAndRecovery) {
  // An empty organizationId string is kept as a present value, unlike null in the array form
  // below.
  auto create = read_spatial_project_create_input(parse_json(
      R"({"projectId":"p","ownerId":"o","organizationId":"","title":"t","propertyProgram":"plot","locale":"en","displayUnit":"metre","createdAt":"c"})"));
  ASSERT_TRUE(create);
  ASSERT_TRUE(create->organization_id.has_value());
  EXPECT_EQ(*create->organization_id, "");
  auto create_null = read_spatial_project_create_input(parse_json(R"(["p","o",null,"t","plot","en","metre","c"])"));
  ASSERT_TRUE(create_null);
  EXPECT_FALSE(create_null->organization_id);

  EXPECT_TRUE(read_artifact_put_input(parse_json(R"(["a","o","p","r","k","l",null,"v",{},"c"])")));
  // The artifact array form needs exactly ten elements.
  EXPECT_EQ(read_artifact_put_input(parse_json(R"(["a","o","p","r","k","l",null,"v",{}])")).error().message,
            "invalid length 9, expected struct ArtifactPutInput with 10 elements");
  EXPECT_TRUE(read_migration_access_input(
      parse_json(R"({"ownerId":"o","runId":"r","inventoryChecksum":"c","projectId":"p"})")));
  EXPECT_EQ(
      read_migration_access_input(parse_json(R"({"ownerId":"o","runId":"r","inventoryChecksum":"c"})")).error().message,
      "missing field `projectId`");

  const char* envelope =
      R"({"version":1,"kdf":{"algorithm":"ARGON2ID","memoryKib":65536,"iterations":3,"parallelism":1},"salt":"s","nonce":"n","ciphertext":"c"})";
  auto rec = read_recovery_envelope(parse_json(envelope));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->kdf.memory_kib, 65536u);
  // Writing the read envelope gives back the same text, so fields are written in declaration
  // order.
  EXPECT_EQ(write_recovery_envelope(*rec).value(), std::string(envelope));
  EXPECT_TRUE(read_recovery_envelope(parse_json(R"([1,["ARGON2ID",65536,3,1],"s","n","c"])")));
  json::Document big = parse_json(envelope);
  // memoryKib must fit u32: 2^32 and -1 are both out of range.
  big.set("/kdf/memoryKib", 4294967296ULL);
  EXPECT_EQ(read_recovery_envelope(big).error().message, "invalid value: integer `4294967296`, expected u32");
  big.set("/kdf/memoryKib", -1);
  EXPECT_EQ(read_recovery_envelope(big).error().message, "invalid value: integer `-1`, expected u32");
  json::Document extra = parse_json(envelope);
  // An unknown field inside kdf refuses the envelope.
  extra.set("/kdf/salt", "x");
  EXPECT_FALSE(read_recovery_envelope(extra));
  EXPECT_FALSE(read_recovery_envelope(parse_json(R"([1,["ARGON2ID",65536,3,1],"s","n"])")));
}

TEST(Records, WritersKeepDeclarationOrderAndWriteAbsentAsNull) {
  auto e = read_spatial_revision_envelope(parse_json(ENVELOPE)).value();
  // replayed is true and activeRevisionMoved false.
  SpatialRevisionAppendResult result{e, true, false};
  // Absent parents are written as null, and the snapshot's keys come out sorted with 2.0 still
  // floating.
  EXPECT_EQ(
      write_append_result(result).value(),
      R"({"revision":{"revisionId":"r","projectId":"p","revisionNumber":1,"parentRevisionId":null,)"
      R"("parentContentHash":null,"schemaVersion":2,"snapshot":{"a":[2.0],"b":1},"orderedCommandIds":["c1","c2"],)"
      R"("verificationState":"DRAFT","provenanceDigest":"d","contentHash":"h","author":{"kind":"user","id":"u"},)"
      R"("reason":"why","createdAt":"2026-01-01T00:00:00Z"},"replayed":true,"activeRevisionMoved":false})");
  EXPECT_EQ(spatial_actor_json(SpatialActor{"migration", "a\"b"}).value(), R"({"kind":"migration","id":"a\"b"})");
  // A non-finite snapshot is refused and the output string stays as it was.
  e.snapshot = std::numeric_limits<double>::infinity();
  std::string out = "x";
  EXPECT_EQ(write_revision_envelope(e, out).error(), VALIDATION);
  EXPECT_EQ(out, "x");
}

TEST(Records, StoredTexts) {
  struct Case {
    const char* text;
    bool ok;
  };
  // White space around the value is accepted; trailing text, a second value, a duplicate key,
  // empty or blank text, a bare string and a leading byte order mark are refused.
  const Case actors[] = {
      {" \t\r\n{\"kind\":\"user\",\"id\":\"u\"} \n", true},
      {"[\"user\",\"u\"]", true},
      {"{\"kind\":\"user\",\"id\":\"u\"}x", false},
      {"{\"kind\":\"user\",\"id\":\"u\"}{}", false},
      {"{\"kind\":\"user\",\"kind\":\"user\",\"id\":\"u\"}", false},
      {"", false},
      {"   ", false},
      {"\"user\"", false},
      {"\xEF\xBB\xBF{\"kind\":\"user\",\"id\":\"u\"}", false},
  };
  for (const auto& c : actors) EXPECT_EQ(parse_spatial_actor(c.text).has_value(), c.ok) << c.text;

  // Any stored text that is empty, incomplete or holds two values is an INTEGRITY failure.
  EXPECT_EQ(parse_stored_json("").error(), INTEGRITY);
  EXPECT_EQ(parse_stored_json("{} {}").error(), INTEGRITY);
  EXPECT_EQ(parse_stored_json("{\"a\":").error(), INTEGRITY);
  // As deep as anything the bridge delivered can be stored (129), and no deeper.
  EXPECT_EQ(parse_stored_json(std::string(130, '[') + std::string(130, ']')).error(), INTEGRITY);
  EXPECT_TRUE(parse_stored_json(std::string(129, '[') + std::string(129, ']')).has_value());
  // White space around an empty object still reads as an empty object.
  auto empty = parse_stored_json(" \n{} \t");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_object() && empty->empty());
}

}  // namespace
}  // namespace vl::spatial
