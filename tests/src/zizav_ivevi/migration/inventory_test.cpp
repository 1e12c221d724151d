// The pre-migration inventory as the page sends it: every source re-derived from its raw bytes,
// every claim and checksum compared, the capture rule, and the order of the refusals.
#include "vl/test/migration/inventory.hpp"
#include "payload_cases.hpp"

#include "vl/migration/catalogue.hpp"
#include "vl/migration/inventory.hpp"

#include "vl/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace mig = vl::migration;
namespace fx = vl::migration::testing;
using fx::InventoryFixture;
using vl::json::Document;
using vl::json::Value;
using vl::spatial::INTEGRITY;
using vl::spatial::SpatialRepositoryError;
using vl::spatial::VALIDATION;

// Warning codes the capture rule puts on both capture sources. DUPLICATE means the web-storage
// capture and the IndexedDB record resolve to the same image. CONFLICT means they resolve to
// different ones, or the record does not qualify as a capture.
constexpr const char* DUPLICATE = "DUPLICATE_CAPTURE_SOURCE";
constexpr const char* CONFLICT = "CONFLICTING_CAPTURE_SOURCE";
// Used as the web-storage capture text and as the IndexedDB record's dataUrl, so both sources
// resolve to the same image.
constexpr const char* CAPTURE_URL = "data:image/png;base64,iVBORw0KGgo=";

// Passes the checksum the fixture computes over the document itself, so the snapshot integrity
// check always passes and only the document's own rules can refuse it.
auto build(const Document& inventory) {
  return mig::build_legacy_inventory(inventory, fx::snapshot_checksum(inventory));
}

// Turns a brace list of literals into the vector<string> type that PresentSource::warnings is
// compared against.
std::vector<std::string> texts(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Eleven present sources (the CAD geometry missing), one of them malformed, the two captures the
// same image.
InventoryFixture full_inventory() {
  // The web-storage capture carries a trailing line feed that parsing drops (see the capture rows
  // of payload_cases). It therefore equals the IndexedDB dataUrl, and both sources must be claimed
  // CONFLICTING with DUPLICATE. The world-jobs text is not JSON, so it must be claimed malformed.
  InventoryFixture f;
  f.stored(mig::FLOORPLAN_KEY, fx::compact(fx::valid_floor_plan()))
      .stored(mig::PLAN_KEY, "[1.0, 2]")
      .stored(mig::GRAPH_KEY, R"({"graph":{},"analysis":{}})")
      .stored(mig::PROPERTY_KEY, " apartment ")
      .stored(mig::DOSHA_PLACEMENTS_KEY, R"({"Kitchen":"se","Dining":"w"})")
      .stored(mig::AYADI_DIMS_KEY, R"({"lengthFt":30,"widthFt":40})")
      .stored(mig::REMEDY_CHECKLIST_KEY, R"({"Salt lamp":true})")
      .stored(mig::PLAN_COMPARE_KEY, "[]")
      .stored(mig::LOCAL_CAPTURE_KEY, std::string(CAPTURE_URL) + "\n", fx::conflicting(DUPLICATE))
      .stored(mig::WORLD_JOBS_KEY, "jobs: none", fx::malformed())
      .capture(CAPTURE_URL, 1700000000000, fx::conflicting(DUPLICATE));
  return f;
}

// With no stored sources, the fixture still yields a well-formed document, and the build must
// accept it and echo its checksum and canonical snapshot.
TEST(LegacyInventory, AllSourcesMissingIsAValidInventory) {
  const Document doc = InventoryFixture().document();
  auto inv = build(doc);
  // On failure, prints the error's code name so a refusal is readable in the test log.
  ASSERT_TRUE(inv) << inv.error().code_name();
  EXPECT_TRUE(inv->present_sources.empty());
  EXPECT_FALSE(inv->floor_plan);
  EXPECT_EQ(inv->inventory_checksum, doc["inventoryChecksum"].as_string());
  // canonical_snapshot must be byte-for-byte the fixture's canonical form of the document, not
  // just an equal JSON value.
  EXPECT_EQ(inv->canonical_snapshot, fx::canonical(doc));
}

// Every present source is re-derived from its raw bytes. The result lists only present sources, in
// catalogue order, each carrying the normalised payload the parser gives.
TEST(LegacyInventory, DerivesEverySourceAndKeepsThePresentOnesInCatalogueOrder) {
  const Document doc = full_inventory().document();
  auto inv = build(doc);
  ASSERT_TRUE(inv) << inv.error().code_name();
  EXPECT_EQ(inv->canonical_snapshot, fx::canonical(doc));
  EXPECT_EQ(inv->inventory_checksum, doc["inventoryChecksum"].as_string());

  struct Want {
    std::string_view key;
    const char* status;
    std::vector<std::string> warnings;
    const char* payload;  // compact JSON; null: no payload
  };
  // Expected rows in catalogue order, with CAD absent because it was never stored. The payloads
  // show normalisation. "[1.0, 2]" becomes [1,2], and graph keys come back sorted. The padded
  // property text becomes a JSON string. The dosha object becomes an array sorted by item
  // ("Dining" before "Kitchen"), with each direction upper-cased.
  const std::vector<Want> want = {
      {mig::FLOORPLAN_KEY, "VALID", {}, nullptr},
      {mig::PLAN_KEY, "VALID", {}, "[1,2]"},
      {mig::GRAPH_KEY, "VALID", {}, R"({"analysis":{},"graph":{}})"},
      {mig::PROPERTY_KEY, "VALID", {}, R"("apartment")"},
      {mig::DOSHA_PLACEMENTS_KEY, "VALID", {}, R"([{"dirKey":"W","item":"Dining"},{"dirKey":"SE","item":"Kitchen"}])"},
      {mig::AYADI_DIMS_KEY, "VALID", {}, R"({"lengthFt":30,"widthFt":40})"},
      {mig::REMEDY_CHECKLIST_KEY, "VALID", {}, R"({"Salt lamp":true})"},
      {mig::PLAN_COMPARE_KEY, "VALID", {}, "[]"},
      {mig::LOCAL_CAPTURE_KEY, "CONFLICTING", texts({DUPLICATE}), R"("data:image/png;base64,iVBORw0KGgo=")"},
      {mig::WORLD_JOBS_KEY, "MALFORMED", texts({"PARSE_FAILED"}), nullptr},
      {mig::INDEXED_DB_CAPTURES_KEY, "CONFLICTING", texts({DUPLICATE}),
       R"([{"dataUrl":"data:image/png;base64,iVBORw0KGgo=","key":"3d","savedAt":1700000000000}])"},
  };
  // Eleven rows: the twelve catalogue entries minus the missing CAD source.
  ASSERT_EQ(inv->present_sources.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const mig::PresentSource& s = inv->present_sources[i];
    SCOPED_TRACE(s.source_key);
    EXPECT_EQ(s.source_key, want[i].key);
    // present_sources skips missing entries, so from CAD onward its index i trails the document's
    // sources index by one; position_of looks up the document index by key instead.
    const std::size_t pos = fx::position_of(want[i].key);
    EXPECT_EQ(s.source_checksum, doc["sources"][pos]["sourceChecksum"].as_string());
    EXPECT_EQ(s.role, fx::CATALOGUE[pos].role);
    EXPECT_EQ(s.parsed_status, want[i].status);
    EXPECT_EQ(s.warnings, want[i].warnings);
    // The floor plan's expected payload is the full valid plan document, compared directly rather
    // than through a compact JSON literal.
    if (want[i].key == mig::FLOORPLAN_KEY) {
      ASSERT_TRUE(s.payload);
      EXPECT_EQ(*s.payload, fx::valid_floor_plan());
    } else if (want[i].payload == nullptr) {
      EXPECT_FALSE(s.payload);
    } else {
      ASSERT_TRUE(s.payload);
      EXPECT_EQ(*s.payload, fx::parse(want[i].payload));
    }
  }
  // floor_plan is filled from the floor-plan source's payload when that source is present and
  // valid.
  ASSERT_TRUE(inv->floor_plan);
  EXPECT_EQ(*inv->floor_plan, fx::valid_floor_plan());
}

TEST(LegacyInventory, FloorPlanOnlyWhenPresentAndValid) {
  // A floor plan claimed and parsed as malformed still counts as a present source, but it has no
  // payload and leaves floor_plan empty.
  auto malformed_plan = build(InventoryFixture().stored(mig::FLOORPLAN_KEY, "{}", fx::malformed()).document());
  ASSERT_TRUE(malformed_plan);
  EXPECT_FALSE(malformed_plan->floor_plan);
  ASSERT_EQ(malformed_plan->present_sources.size(), 1u);
  EXPECT_FALSE(malformed_plan->present_sources[0].payload);

  // A valid source under another key never fills floor_plan.
  auto other_sources = build(InventoryFixture().stored(mig::PLAN_KEY, "{}").document());
  ASSERT_TRUE(other_sources);
  EXPECT_FALSE(other_sources->floor_plan);
}

// Every row of the parser table, as an inventory holding that one source: accepted with the claim
// that matches the parse, refused with any other.
TEST(LegacyInventory, ParserTableAsOneSourceInventories) {
  // Each table row becomes a one-source inventory. The claim that matches the expected parse must
  // be accepted. Every wrong claim must be refused, because the builder re-parses the raw value
  // rather than trusting the claim.
  for (const auto& c : fx::payload_cases()) {
    SCOPED_TRACE(c.name);
    // VALID with no warnings when the row expects a payload, otherwise MALFORMED with its parse
    // warning.
    const fx::Claim right = c.payload ? fx::valid() : fx::malformed();
    auto inv = build(InventoryFixture().stored(c.key, c.text, right).document());
    ASSERT_TRUE(inv) << inv.error().code_name();
    ASSERT_EQ(inv->present_sources.size(), 1u);
    const mig::PresentSource& s = inv->present_sources[0];
    EXPECT_EQ(s.parsed_status, right.parsed_status);
    EXPECT_EQ(s.warnings, right.warnings);
    ASSERT_EQ(s.payload.has_value(), c.payload.has_value());
    if (c.payload) {
      EXPECT_EQ(*s.payload, *c.payload);
    }

    // The three wrong claims per row are: the opposite status; CONFLICTING with DUPLICATE, which a
    // lone source cannot earn; and the right status with a doubled PARSE_FAILED warning. Together
    // they test status, the capture rule and the exact warnings list.
    for (const fx::Claim& wrong : {c.payload ? fx::malformed() : fx::valid(), fx::conflicting(DUPLICATE),
                                   fx::Claim{right.parsed_status, {"PARSE_FAILED", "PARSE_FAILED"}}}) {
      auto refused = build(InventoryFixture().stored(c.key, c.text, wrong).document());
      ASSERT_FALSE(refused) << wrong.parsed_status;
      EXPECT_EQ(refused.error(), VALIDATION);
    }
  }
}

// Both captures must be present and parse before the rule applies; it then marks both CONFLICTING
// with one shared warning.
TEST(LegacyInventory, CaptureRule) {
  struct Case {
    const char* name;
    std::optional<std::string> local;    // the web-storage text; nothing: missing
    std::optional<std::string> indexed;  // the record's dataUrl; nothing: missing
    fx::Claim local_claim;
    fx::Claim indexed_claim;
  };
  // "The bare prefix" row stores the web-storage text as a JSON string and the record as bare
  // text, and both still resolve to "data:image/". A blob URL or an upper-case prefix does not
  // qualify as a data URL, so it conflicts rather than matches. When either side is malformed or
  // missing, the rule does not apply and each valid side stays VALID.
  const Case cases[] = {
      {"the same image", std::string(CAPTURE_URL), std::string(CAPTURE_URL), fx::conflicting(DUPLICATE),
       fx::conflicting(DUPLICATE)},
      {"the same image, the bare prefix", "\"data:image/\"", "data:image/", fx::conflicting(DUPLICATE),
       fx::conflicting(DUPLICATE)},
      {"two images", std::string(CAPTURE_URL), "data:image/jpeg;base64,/9j=", fx::conflicting(CONFLICT),
       fx::conflicting(CONFLICT)},
      {"the record holds no data URL", std::string(CAPTURE_URL), "blob:https://old/1", fx::conflicting(CONFLICT),
       fx::conflicting(CONFLICT)},
      {"the record's prefix in capitals", std::string(CAPTURE_URL), "DATA:IMAGE/png;x", fx::conflicting(CONFLICT),
       fx::conflicting(CONFLICT)},
      {"the web-storage value malformed", "not a capture", std::string(CAPTURE_URL), fx::malformed(), fx::valid()},
      {"the web-storage value missing", std::nullopt, std::string(CAPTURE_URL), fx::valid(), fx::valid()},
      {"the IndexedDB store missing", std::string(CAPTURE_URL), std::nullopt, fx::valid(), fx::valid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InventoryFixture f;
    if (c.local) f.stored(mig::LOCAL_CAPTURE_KEY, *c.local, c.local_claim);
    // The savedAt value is irrelevant to the rule; any value the record reader accepts will do.
    if (c.indexed) f.capture(*c.indexed, 1, c.indexed_claim);
    auto inv = build(f.document());
    ASSERT_TRUE(inv) << inv.error().code_name();
    // The local capture precedes the IndexedDB store in catalogue order, so when present it is row
    // 0 and the record is row 1.
    std::size_t i = 0;
    if (c.local) {
      EXPECT_EQ(inv->present_sources[i].parsed_status, c.local_claim.parsed_status);
      EXPECT_EQ(inv->present_sources[i].warnings, c.local_claim.warnings);
      ++i;
    }
    if (c.indexed) {
      EXPECT_EQ(inv->present_sources[i].parsed_status, c.indexed_claim.parsed_status);
      EXPECT_EQ(inv->present_sources[i].warnings, c.indexed_claim.warnings);
    }
    // The page claiming what the sources would be without the rule, or the other warning.
    if (c.local && c.indexed && c.local_claim.parsed_status == "CONFLICTING") {
      // The wrong pairs are: both VALID, as if no rule applied; both claiming the other warning;
      // and the rule applied to the local side only. Each must be refused.
      const fx::Claim other = fx::conflicting(c.local_claim.warnings[0] == DUPLICATE ? CONFLICT : DUPLICATE);
      for (const auto& [local, indexed] :
           {std::pair{fx::valid(), fx::valid()}, std::pair{other, other}, std::pair{c.local_claim, fx::valid()}}) {
        InventoryFixture g;
        g.stored(mig::LOCAL_CAPTURE_KEY, *c.local, local).capture(*c.indexed, 1, indexed);
        auto refused = build(g.document());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), VALIDATION);
      }
    }
  }
}

// Each edit breaks one rule of the document; the inventory checksum is recomputed after it (unless
// the edit is to that checksum), so the rule aimed at is the one that refuses.
TEST(LegacyInventory, DocumentMutationsAreRefused) {
  using Edit = std::function<void(Document&)>;
  // Wraps Document::set in ASSERT_TRUE, so a pointer that does not resolve fails the test instead
  // of leaving the document unchanged and passing vacuously.
  const auto set = [](std::string pointer, Document value) {
    return Edit([pointer, value](Document& d) { ASSERT_TRUE(d.set(pointer, value)) << pointer; });
  };
  const auto erase = [](std::string pointer) {
    return Edit([pointer](Document& d) { ASSERT_TRUE(d.erase(pointer)) << pointer; });
  };
  // Runs two edits in order, letting one mutation change several members of the same source
  // together.
  const auto chain = [](Edit a, Edit b) {
    return Edit([a, b](Document& d) {
      a(d);
      b(d);
    });
  };
  const Document base = full_inventory().document();
  // Builds a JSON pointer to one member of the source entry for a key, for example
  // "/sources/1/rawUtf16Le" for the plan key.
  const auto src = [](std::string_view key, const char* member) {
    return "/sources/" + std::to_string(fx::position_of(key)) + "/" + member;
  };
  // Fixed positions in the twelve-entry sources array: the floor plan first, CAD third and never
  // stored, and the IndexedDB store last.
  const std::string floorplan = "/sources/0";
  const std::string cad = "/sources/2";  // missing in the base
  const std::string idb = "/sources/11";
  // Gives back the raw bytes of a base source by decoding its base64 rawUtf16Le text.
  const auto raw_of = [&base](std::size_t pos) {
    return *vl::crypto::decode_base64(base["sources"][pos]["rawUtf16Le"].as_string());
  };
  const auto base64_of = [](std::vector<std::uint8_t> bytes) { return vl::crypto::encode_base64(bytes); };
  // The floor plan's bytes with their last unit dropped to one byte: an odd length, every
  // checksum and size matching it.
  std::vector<std::uint8_t> odd = raw_of(0);
  // Dropping one byte leaves an odd length. The edit below recomputes both checksums and byteSize
  // from these bytes, so the odd length is the only rule broken.
  odd.pop_back();
  const Edit odd_bytes = chain(
      chain(
          set(floorplan + "/rawUtf16Le", base64_of(odd)),
          set(floorplan + "/sourceChecksum", fx::sha256_hex({reinterpret_cast<const char*>(odd.data()), odd.size()}))),
      chain(set(floorplan + "/rawChecksum", fx::sha256_hex({reinterpret_cast<const char*>(odd.data()), odd.size()})),
            set(floorplan + "/byteSize", odd.size())));
  // Eight UTF-16 units make 16 bytes. Since 16 mod 3 is 1, the base64 form ends with "==" padding,
  // and the last data character before it carries four bits that must be zero.
  const std::string plan_base64(base["sources"][1]["rawUtf16Le"].as_string());  // "[1.0, 2]": 16 bytes
  ASSERT_TRUE(plan_base64.ends_with("="));

  // recompute is false only for edits aimed at inventoryChecksum itself, where recomputing would
  // undo the edit.
  struct Mutation {
    std::string name;
    Edit edit;
    bool recompute = true;
  };
  // Copies are taken before either edit, since after the first set "/sources/0" no longer holds
  // the floor plan.
  const Document swapped0 = Document::copy_of(base["sources"][0]);
  const Document swapped1 = Document::copy_of(base["sources"][1]);
  // Notes on some edits. "byte size as a float" writes the same size as a double. The 2^53 values
  // lie just above the largest integer a double holds exactly. "source checksum of other bytes"
  // changes both checksums to agree with each other, so only their re-derivation from the bytes
  // can refuse. "trailing bits set" bumps that last character, turning an all-zero tail (A, Q, g
  // or w) into a non-zero one.
  const std::vector<Mutation> mutations = {
      // The document.
      {"eleven sources", erase("/sources/11")},
      {"thirteen sources", set("/sources/-", Document::copy_of(base["sources"][2]))},
      {"two sources swapped", chain(set("/sources/0", swapped1), set("/sources/1", swapped0))},
      {"sources an object", set("/sources", vl::json::object())},
      {"an extra top-level key", set("/note", "x")},
      {"kind in lower case", set("/kind", "veloran_legacy_vastu_pre_migration")},
      {"version 1.0", set("/version", 1.0)},
      {"version 2", set("/version", 2)},
      {"version as text", set("/version", "1")},
      {"inventory checksum in upper case", set("/inventoryChecksum", std::string(64, 'A')), false},
      {"inventory checksum of 63 characters", set("/inventoryChecksum", std::string(63, 'a')), false},
      {"inventory checksum a number", set("/inventoryChecksum", 1), false},
      {"inventory checksum of other entries", set("/inventoryChecksum", fx::digest(vl::json::array())), false},
      // Any source.
      {"a source with readError", set(floorplan + "/readError", nullptr)},
      {"a source without rawChecksum", erase(floorplan + "/rawChecksum")},
      {"a source without warnings", erase(cad + "/warnings")},
      {"a source given as an array", set(cad, fx::parse(R"(["vl-vastu-cad","LOCAL_STORAGE","MISSING","MISSING",
          "0000000000000000000000000000000000000000000000000000000000000000",null,0,null,null,["SOURCE_MISSING"]])"))},
      {"another key at its position", set(floorplan + "/sourceKey", "vl-vastu-plan")},
      {"another storage kind", set(floorplan + "/storageKind", "INDEXED_DB")},
      {"read status in lower case", set(floorplan + "/readStatus", "present")},
      {"read status unknown", set(floorplan + "/readStatus", "ERROR")},
      {"read status a number", set(floorplan + "/readStatus", 1)},
      {"parsed status a number", set(floorplan + "/parsedStatus", 1)},
      {"source checksum in upper case", set(floorplan + "/sourceChecksum", std::string(64, 'A'))},
      {"byte size as a float", set(floorplan + "/byteSize", base["sources"][0]["byteSize"].number())},
      {"byte size negative", set(floorplan + "/byteSize", -2)},
      {"byte size 2^53", set(floorplan + "/byteSize", std::uint64_t(1) << 53)},
      // A present web-storage source.
      {"byte size two more", set(floorplan + "/byteSize", base["sources"][0]["byteSize"].as_u64() + 2)},
      {"raw checksum differs", set(floorplan + "/rawChecksum", std::string(64, 'a'))},
      {"raw checksum null", set(floorplan + "/rawChecksum", nullptr)},
      {"source checksum of other bytes", chain(set(floorplan + "/sourceChecksum", std::string(64, 'a')),
                                               set(floorplan + "/rawChecksum", std::string(64, 'a')))},
      {"raw text null", set(floorplan + "/rawUtf16Le", nullptr)},
      {"raw text a number", set(floorplan + "/rawUtf16Le", 5)},
      {"raw text without padding", set(src(mig::PLAN_KEY, "rawUtf16Le"), plan_base64.substr(0, plan_base64.find('=')))},
      {"raw text with trailing bits set",
       set(src(mig::PLAN_KEY, "rawUtf16Le"), plan_base64.substr(0, plan_base64.find('=') - 1) +
                                                 static_cast<char>(plan_base64[plan_base64.find('=') - 1] + 1) +
                                                 plan_base64.substr(plan_base64.find('=')))},
      {"raw text with a line feed",
       set(src(mig::PLAN_KEY, "rawUtf16Le"), plan_base64.substr(0, 4) + "\n" + plan_base64.substr(4))},
      {"raw text in the URL-safe alphabet", set(src(mig::PLAN_KEY, "rawUtf16Le"), "-_" + plan_base64.substr(2))},
      {"an odd number of bytes", odd_bytes},
      {"records on a web-storage source", set(floorplan + "/indexedDbRecords", vl::json::array())},
      // A missing source.
      {"missing, parsed VALID", set(cad + "/parsedStatus", "VALID")},
      {"missing, checksum of another key",
       set(cad + "/sourceChecksum", fx::digest(fx::parse(R"({"sourceKey":"vl-vastu-plan","state":"MISSING"})")))},
      {"missing, byte size 1", set(cad + "/byteSize", 1)},
      {"missing, raw checksum given",
       set(cad + "/rawChecksum", Document::copy_of(base["sources"][2]["sourceChecksum"]))},
      {"missing, raw text empty", set(cad + "/rawUtf16Le", "")},
      {"missing, records empty", set(cad + "/indexedDbRecords", vl::json::array())},
      {"missing, no warnings", set(cad + "/warnings", vl::json::array())},
      {"missing, the warning twice", set(cad + "/warnings", vl::json::array({"SOURCE_MISSING", "SOURCE_MISSING"}))},
      // The IndexedDB source.
      {"records null", set(idb + "/indexedDbRecords", nullptr)},
      {"records with raw text", set(idb + "/rawUtf16Le", "")},
      {"two records", set(idb + "/indexedDbRecords/-", Document::copy_of(base["sources"][11]["indexedDbRecords"][0]))},
      {"no record", set(idb + "/indexedDbRecords", vl::json::array())},
      {"record key 3D", set(idb + "/indexedDbRecords/0/key", "3D")},
      {"record with an extra key", set(idb + "/indexedDbRecords/0/id", 1)},
      {"record without savedAt", erase(idb + "/indexedDbRecords/0/savedAt")},
      {"record as an array", set(idb + "/indexedDbRecords/0", fx::parse(R"(["3d","data:image/png;x",1])"))},
      {"record savedAt negative", set(idb + "/indexedDbRecords/0/savedAt", -1)},
      {"record savedAt a float", set(idb + "/indexedDbRecords/0/savedAt", 1.0)},
      {"record savedAt 2^53", set(idb + "/indexedDbRecords/0/savedAt", std::uint64_t(1) << 53)},
      {"record dataUrl a number", set(idb + "/indexedDbRecords/0/dataUrl", 5)},
      {"record changed after its checksum", set(idb + "/indexedDbRecords/0/dataUrl", "data:image/png;base64,AAAA")},
      {"records byte size one more", set(idb + "/byteSize", base["sources"][11]["byteSize"].as_u64() + 1)},
      {"records raw checksum null", set(idb + "/rawChecksum", nullptr)},
      // Claims.
      {"warnings of a valid source", set(floorplan + "/warnings", vl::json::array({"PARSE_FAILED"}))},
      {"warnings as text", set(floorplan + "/warnings", "")},
      {"a malformed source claimed VALID", chain(set(src(mig::WORLD_JOBS_KEY, "parsedStatus"), "VALID"),
                                                 set(src(mig::WORLD_JOBS_KEY, "warnings"), vl::json::array()))},
  };
  // The base must be accepted; otherwise each refusal below would prove nothing about the rule it
  // targets.
  ASSERT_TRUE(build(base));
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    Document doc = base;
    m.edit(doc);
    // Refreshes inventoryChecksum after the edit, so a stale inventory checksum does not refuse
    // first and hide the rule aimed at.
    if (m.recompute) doc = fx::with_inventory_checksum(doc);
    auto inv = build(doc);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error(), VALIDATION);
  }
}

// The snapshot checksum passed by the caller is checked against the canonical document. The order
// of checks decides which error wins when several rules fail.
TEST(LegacyInventory, OnlyASnapshotThatDoesNotHashToItsChecksumIsIntegrity) {
  const Document doc = full_inventory().document();
  const std::string checksum = fx::snapshot_checksum(doc);
  const std::string other = fx::sha256_hex("another snapshot");

  // A well-formed but different checksum on an otherwise valid document is INTEGRITY, not
  // VALIDATION.
  auto wrong = mig::build_legacy_inventory(doc, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), INTEGRITY);

  struct Case {
    const char* name;
    std::function<void(Document&)> edit;
    std::string checksum;
    SpatialRepositoryError expected;
  };
  // None of these edits recompute inventoryChecksum. The last three still report INTEGRITY, which
  // shows that a snapshot mismatch is found before any rule inside the envelope is judged.
  const Case cases[] = {
      // The snapshot checksum's own form is checked first.
      {"upper-case snapshot checksum", [](Document&) {}, std::string(64, 'A'), VALIDATION},
      {"short snapshot checksum", [](Document&) {}, checksum.substr(1), VALIDATION},
      // The document's envelope is judged before the checksum...
      {"extra top-level key, wrong checksum", [](Document& d) { d.set("/note", 1); }, other, VALIDATION},
      {"version 1.0, wrong checksum", [](Document& d) { d.set("/version", 1.0); }, other, VALIDATION},
      {"sources missing, wrong checksum", [](Document& d) { d.erase("/sources"); }, other, VALIDATION},
      // ...and everything inside it after.
      {"eleven sources, wrong checksum", [](Document& d) { d.erase("/sources/11"); }, other, INTEGRITY},
      {"bad inventory checksum, wrong checksum", [](Document& d) { d.set("/inventoryChecksum", 5); }, other, INTEGRITY},
      {"bad source, wrong checksum", [](Document& d) { d.set("/sources/0/byteSize", -1); }, other, INTEGRITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = doc;
    c.edit(d);
    // Calls the builder directly so each case can pass its own snapshot checksum instead of the
    // fixture's.
    auto inv = mig::build_legacy_inventory(d, c.checksum);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error(), c.expected);
  }
}

// The three inputs are a high surrogate between brackets, a lone low surrogate, and a trailing
// high surrogate. Each is stored as raw units, so no fixture text encoding can repair them.
TEST(LegacyInventory, UnpairedSurrogatesMakeAMalformedSource) {
  for (const auto& units : {fx::utf16le_units({u'[', 0xD800, u']'}), fx::utf16le_units({0xDC00}),
                            fx::utf16le_units({u'{', u'}', 0xD83D})}) {
    auto inv = build(InventoryFixture().stored_bytes(mig::PLAN_KEY, units, fx::malformed()).document());
    // Undecodable UTF-16 is a source-level outcome: the inventory is accepted, with the source
    // MALFORMED.
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->present_sources[0].parsed_status, "MALFORMED");
    auto claimed_valid = build(InventoryFixture().stored_bytes(mig::PLAN_KEY, units, fx::valid()).document());
    ASSERT_FALSE(claimed_valid);
    EXPECT_EQ(claimed_valid.error(), VALIDATION);
  }
  // A paired surrogate is a character like any other.
  auto pair = build(InventoryFixture().stored(mig::PLAN_KEY, R"(["😀"])").document());
  // The emoji is stored through the text helper as a surrogate pair, and it parses back to the
  // same JSON.
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair->present_sources[0].payload, fx::parse(R"(["😀"])"));
}

TEST(LegacyInventory, SixteenMebibytesOfCanonicalSnapshotAndNotOneByteMore) {
  // The limit applies to the canonical snapshot's byte length.
  constexpr std::size_t LIMIT = 16 * 1024 * 1024;
  const auto with_url_length = [](std::size_t n) {
    return InventoryFixture().capture("data:image/png;base64," + std::string(n, 'A')).document();
  };
  // Canonical size of the document whose capture URL has nothing after its base64 prefix.
  const std::size_t base = fx::canonical(with_url_length(0)).size();
  // The record's byte size gains digits as the URL grows; find the length that lands exactly.
  std::size_t n = LIMIT - base;
  // The first guess ignores the digits that byteSize gains as the URL grows, so each pass
  // subtracts the overshoot. For example, a size growing from three digits to eight adds five
  // bytes, which the next pass removes. Four passes are enough for the size to settle exactly at
  // LIMIT, which the ASSERT_EQ after the loop then checks.
  for (int i = 0; i < 4; ++i) {
    const std::size_t size = fx::canonical(with_url_length(n)).size();
    if (size == LIMIT) break;
    n = n + LIMIT - size;
  }
  const Document at_limit = with_url_length(n);
  ASSERT_EQ(fx::canonical(at_limit).size(), LIMIT);
  auto inv = build(at_limit);
  ASSERT_TRUE(inv) << inv.error().code_name();
  EXPECT_EQ(inv->canonical_snapshot.size(), LIMIT);

  // One more URL character is one more canonical byte, unless a digit count rolls over, which the
  // ASSERT_EQ below would catch.
  const Document over = with_url_length(n + 1);
  ASSERT_EQ(fx::canonical(over).size(), LIMIT + 1);
  auto refused = build(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), VALIDATION);
}

// decode_raw_utf16le has three outcomes. An odd byte count is an error. Bytes that are not valid
// UTF-16 give an empty optional. Otherwise it gives UTF-8 text. Units are read low byte first.
TEST(Utf16le, DecodingTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;  // nothing: not UTF-16
  };
  const Case cases[] = {
      {"empty", {}, std::string()},
      {"ASCII", {'h', 0, 'i', 0}, std::string("hi")},
      {"NUL", {0, 0}, std::string(1, '\0')},
      {"two-byte UTF-8", {0xE9, 0x00}, std::string("\xC3\xA9")},
      {"three-byte UTF-8", {0xAC, 0x20}, std::string("\xE2\x82\xAC")},
      {"U+FFFF", {0xFF, 0xFF}, std::string("\xEF\xBF\xBF")},
      {"U+D7FF", {0xFF, 0xD7}, std::string("\xED\x9F\xBF")},
      {"U+E000", {0x00, 0xE0}, std::string("\xEE\x80\x80")},
      {"a pair", {0x3D, 0xD8, 0x00, 0xDE}, std::string("\xF0\x9F\x98\x80")},
      {"U+10FFFF", {0xFF, 0xDB, 0xFF, 0xDF}, std::string("\xF4\x8F\xBF\xBF")},
      {"U+10000", {0x00, 0xD8, 0x00, 0xDC}, std::string("\xF0\x90\x80\x80")},
      {"high surrogate at the end", {'a', 0, 0x00, 0xD8}, std::nullopt},
      {"high surrogate then a letter", {0x00, 0xD8, 'a', 0}, std::nullopt},
      {"two high surrogates then a low", {0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}, std::nullopt},
      {"low surrogate alone", {0x00, 0xDC}, std::nullopt},
      {"two low surrogates", {0x00, 0xDC, 0x00, 0xDC}, std::nullopt},
      {"low then high", {0x00, 0xDC, 0x00, 0xD8}, std::nullopt},
      {"big-endian pair, read as two other characters", {0xD8, 0x3D, 0xDE, 0x00}, std::string("\xE3\xB7\x98\xC3\x9E")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = mig::decode_raw_utf16le(c.bytes);
    ASSERT_TRUE(decoded);
    // An empty optional here is a value, not an error; the inventory reports such a source as
    // MALFORMED.
    ASSERT_EQ(decoded->has_value(), c.text.has_value());
    if (!c.text) continue;
    EXPECT_EQ(**decoded, *c.text);
    // Encoding the text again gives back exactly the input bytes.
    EXPECT_EQ(fx::utf16le(**decoded), c.bytes);
  }
  // Odd lengths are refused outright as VALIDATION, including one that cuts a surrogate in half,
  // rather than being reported as not UTF-16.
  for (const std::vector<std::uint8_t>& odd : {std::vector<std::uint8_t>{'a'}, std::vector<std::uint8_t>{'a', 0, 'b'},
                                               std::vector<std::uint8_t>{0x00, 0xD8, 0x00}}) {
    auto decoded = mig::decode_raw_utf16le(odd);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), VALIDATION);
  }
}

TEST(CaptureRecord, ChecksumSizeAndShape) {
  // Uses savedAt at the largest integer a double holds exactly, and a dataUrl with a two-byte
  // UTF-8 character.
  const Document records = fx::parse(R"([{"savedAt":9007199254740991,"key":"3d","dataUrl":"data:x é"}])");
  auto r = mig::read_capture_record(records);
  ASSERT_TRUE(r);
  const std::string canonical = fx::canonical(records);
  // Canonical form sorts the keys and keeps "é" as raw UTF-8 bytes rather than an escape.
  EXPECT_EQ(canonical, R"([{"dataUrl":"data:x é","key":"3d","savedAt":9007199254740991}])");
  EXPECT_EQ(r->checksum, fx::sha256_hex(canonical));
  // byte_size counts UTF-8 bytes of the canonical text, so "é" counts two.
  EXPECT_EQ(r->byte_size, canonical.size());
  EXPECT_EQ(r->records, records);

  // The records must form an array of exactly one object with exactly these three keys. key must
  // be exactly "3d", dataUrl a string, and savedAt a non-negative integer below 2^53. An object in
  // place of the array, an empty array, two records, a padded key, a null dataUrl, 2^53, 0.5, a
  // missing savedAt and an array record are each refused.
  for (const char* bad :
       {R"({"key":"3d","dataUrl":"","savedAt":0})", "[]", R"([{"key":"3d","dataUrl":"","savedAt":0},
        {"key":"3d","dataUrl":"","savedAt":0}])",
        R"([{"key":"3d ","dataUrl":"","savedAt":0}])", R"([{"key":"3d","dataUrl":null,"savedAt":0}])",
        R"([{"key":"3d","dataUrl":"","savedAt":9007199254740992}])", R"([{"key":"3d","dataUrl":"","savedAt":0.5}])",
        R"([{"key":"3d","dataUrl":""}])", R"([["3d","",0]])"}) {
    auto refused = mig::read_capture_record(fx::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), VALIDATION);
  }
}

}  // namespace
