// Update manifests read strictly, and the check's answer for newer, equal, older, pre-release and
// malformed versions.
#include "vl/fw/updater/manifest.hpp"
#include "vl/fw/updater/limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vl::fw::updater {
namespace {

// Two platform entries. Only the linux-x86_64 entry's url and signature are read back below, and a
// manifest whose platforms lack that key is refused in the malformed-shape test.
const std::string PLATFORMS =
    R"({"linux-x86_64":{"url":"https://updates.kestrava.example/v/app.tar.gz","signature":"c2lnbmF0dXJl"},)"
    R"("darwin-aarch64":{"url":"https://updates.kestrava.example/v/app.dmg","signature":"b3RoZXI="}})";

// Splices raw strings, so `more` must be empty or end with a comma, and the version goes in
// unescaped. For example, manifest("0.12.0", "") gives {"version":"0.12.0","platforms":{...}} with
// no notes or pub_date.
std::string manifest(std::string_view version,
                     std::string_view more = R"("notes":"Fixes.","pub_date":"2025-01-02T03:04:05Z",)") {
  return R"({"version":")" + std::string(version) + R"(",)" + std::string(more) + R"("platforms":)" + PLATFORMS + "}";
}

// Dereferences without a check, so "0.11.18" must parse; every answer in this file is ranked
// against it.
SemVer current() { return *parse_semver("0.11.18"); }

// The answer is "null" unless the manifest's version ranks above 0.11.18. Build metadata does not
// count, and a pre-release of a later version still counts as newer. The answer writes pub_date as
// pubDate and adds currentVersion.
TEST(UpdateManifest, TheAnswerForEachVersion) {
  struct Case {
    std::string version;
    std::optional<std::string> answer;  // none: the manifest is refused
  } cases[] = {
      {"0.11.19",
       R"({"version":"0.11.19","currentVersion":"0.11.18","notes":"Fixes.","pubDate":"2025-01-02T03:04:05Z"})"},
      {"1.0.0+build.7",
       R"({"version":"1.0.0+build.7","currentVersion":"0.11.18","notes":"Fixes.","pubDate":"2025-01-02T03:04:05Z"})"},
      {"0.11.19-rc.1",
       R"({"version":"0.11.19-rc.1","currentVersion":"0.11.18","notes":"Fixes.","pubDate":"2025-01-02T03:04:05Z"})"},
      {"0.11.18", "null"},          // equal
      {"0.11.18+build.9", "null"},  // equal but for build metadata
      {"0.11.18-rc.9", "null"},     // a pre-release of the current version ranks below it
      {"0.11.17", "null"},          // older
      {"0.9.99", "null"},
      {"0.11", std::nullopt},  // malformed
      {"v0.11.19", std::nullopt},
      {"0.11.019", std::nullopt},
      {"0.11.19-", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto m = read_manifest(manifest(c.version));
    // ASSERT stops at the first row whose acceptance differs, and prints the reader's reason when
    // it refused.
    ASSERT_EQ(m.has_value(), c.answer.has_value()) << c.version << (m ? "" : ": " + m.error());
    if (!m) continue;
    // The text given here is what the expected answers show as currentVersion.
    EXPECT_EQ(check_answer(*m, current(), "0.11.18"), *c.answer) << c.version;
    EXPECT_EQ(m->url, "https://updates.kestrava.example/v/app.tar.gz");
    EXPECT_EQ(m->signature, "c2lnbmF0dXJl");
  }
}

TEST(UpdateManifest, OptionalTextsMayBeAbsentOrNull) {
  // The empty text leaves notes and pub_date out altogether, while the other sets both to null;
  // either way each comes out as null.
  for (std::string_view more : {"", R"("notes":null,"pub_date":null,)"}) {
    auto m = read_manifest(manifest("0.12.0", more));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(check_answer(*m, current(), "0.11.18"),
              R"({"version":"0.12.0","currentVersion":"0.11.18","notes":null,"pubDate":null})");
  }
  // Text that needs escaping comes out escaped.
  auto m = read_manifest(manifest("0.12.0", R"("notes":"line\n\"quoted\" \u00e9",)"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(check_answer(*m, current(), "0.11.18"),
            "{\"version\":\"0.12.0\",\"currentVersion\":\"0.11.18\",\"notes\":\"line\\n\\\"quoted\\\" "
            "\xC3\xA9\",\"pubDate\":null}");
}

TEST(UpdateManifest, EveryMalformedShapeIsRefused) {
  // Most rows wrap this valid entry, so the row's own change is what the reader must refuse.
  const std::string ok_entry = R"({"url":"https://u.example/a.tar.gz","signature":"c2ln"})";
  const std::string cases[] = {
      "",
      "[]",
      "null",
      R"({"version":"0.12.0"})",                             // no platforms
      R"({"platforms":{"linux-x86_64":)" + ok_entry + "}}",  // no version
      R"({"version":12,"platforms":{"linux-x86_64":)" + ok_entry + "}}",
      R"({"version":"0.12.0","notes":5,"platforms":{"linux-x86_64":)" + ok_entry + "}}",
      R"({"version":"0.12.0","pub_date":[],"platforms":{"linux-x86_64":)" + ok_entry + "}}",
      R"({"version":"0.12.0","extra":1,"platforms":{"linux-x86_64":)" + ok_entry + "}}",  // unknown member
      R"({"version":"0.12.0","platforms":[]})",
      R"({"version":"0.12.0","platforms":{}})",  // not ours
      R"({"version":"0.12.0","platforms":{"darwin-aarch64":)" + ok_entry + "}}",
      R"({"version":"0.12.0","platforms":{"linux-x86_64":{"url":"https://u.example/a"}}})",
      R"({"version":"0.12.0","platforms":{"linux-x86_64":{"url":"","signature":"c2ln"}}})",
      R"({"version":"0.12.0","platforms":{"linux-x86_64":{"url":"https://u.example/a","signature":7}}})",
      R"({"version":"0.12.0","platforms":{"linux-x86_64":{"url":"https://u","signature":"c2ln","x":1}}})",
      R"({"version":"0.12.0","platforms":{"linux-x86_64":)" + ok_entry + R"(,"other":{"url":1}}})",
      R"({"version":"0.12.0","version":"0.12.1","platforms":{"linux-x86_64":)" + ok_entry + "}}",  // duplicate
      R"({"version":"0.12.0","platforms":{"linux-x86_64":)" + ok_entry + "}} trailing",
      "\xEF\xBB\xBF"
      R"({"version":"0.12.0","platforms":{"linux-x86_64":)" +
          ok_entry + "}}",  // BOM
  };
  for (const std::string& text : cases) {
    auto m = read_manifest(text);
    EXPECT_FALSE(m) << text;
    if (!m) {
      // Every entry here carries "c2ln" as its signature text, and a refusal reason must never
      // contain it.
      EXPECT_EQ(m.error().find("c2ln"), std::string::npos) << "the reason quotes the manifest";
    }
  }
}

TEST(UpdateManifest, TheSizeCapIsExact) {
  // Notes padded so that the whole text is exactly the cap, then one byte more.
  auto with_notes = [&](std::size_t total) {
    // Padding the notes with 'n' keeps the text valid JSON at any size.
    const std::string head = R"({"version":"0.12.0","notes":")", tail = R"(","platforms":)" + PLATFORMS + "}";
    // Subtracting both fixed parts makes the result exactly `total` bytes. `total` must be at
    // least their sum, or the size_t subtraction wraps.
    return head + std::string(total - head.size() - tail.size(), 'n') + tail;
  };
  // Exactly the cap is accepted and one byte more is refused, so the cap is inclusive.
  EXPECT_TRUE(read_manifest(with_notes(limits::MANIFEST_MAX_BYTES)));
  auto over = read_manifest(with_notes(limits::MANIFEST_MAX_BYTES + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the manifest is larger than 1 MiB");
}

}  // namespace
}  // namespace vl::fw::updater
