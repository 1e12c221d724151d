/*
 * Tests the windowed Brotli decoder and AssetTable over tables produced by the generator.
 * make_table builds numbered script and stylesheet files plus two pages, and can halve one entry's
 * compressed stream to corrupt it. Lookups are checked to be exact: a perfect-hash slot is
 * confirmed by comparing the stored path. Corrupt entries must read as absent, and a page's CSP
 * hashes must be the global script hashes followed by the page's own inline-script hashes.
 */
#include "vl/fw/assets/asset_table.hpp"
#include "generator.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace vl::fw {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Uses settings independent of the table builder's, so the decoder is tested on larger-window
// streams too.
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& raw) {
  auto c = assetgen::brotli_compress(raw, {.quality = 5, .lgwin = 22});
  EXPECT_TRUE(c);
  return *c;
}

// A seeded mt19937 makes the contents reproducible; each byte keeps the low 8 bits of one draw.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(BrotliWindowed, RoundTripsAcrossWindowBoundaries) {
  // Incompressible data spans many input windows; repetitive data many output windows per input.
  std::vector<std::vector<std::uint8_t>> inputs;
  // Sizes straddle multiples of 4096, and each size seeds its own input, so no two inputs share
  // content.
  for (std::size_t n : {0u, 1u, 4095u, 4096u, 4097u, 3u * 4096u + 1u, 200000u})
    inputs.push_back(random_bytes(n, static_cast<unsigned>(n)));
  // One MiB of a single byte compresses to a tiny stream that expands into many output windows.
  inputs.push_back(std::vector<std::uint8_t>(1 << 20, 'k'));
  for (const auto& raw : inputs) {
    const auto decoded = brotli_decode_windowed(compress(raw));
    ASSERT_TRUE(decoded) << raw.size();
    EXPECT_EQ(*decoded, raw) << raw.size();
  }
}

// Every damaged form must yield no value rather than partial output, including a valid stream
// followed by one extra byte.
TEST(BrotliWindowed, DamagedStreamsAnswerNothing) {
  const auto raw = random_bytes(20000, 7);
  const auto good = compress(raw);
  ASSERT_GT(good.size(), 8u);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"truncated by one byte", {good.begin(), good.end() - 1}});
  cases.push_back({"truncated at a window edge", {good.begin(), good.begin() + 4096}});
  auto trailing = good;
  trailing.push_back(0);
  cases.push_back({"bytes after the end of the stream", trailing});
  auto flipped = good;
  flipped[0] ^= 0xff;
  cases.push_back({"damaged header", flipped});
  cases.push_back({"not Brotli at all", bytes_of("<!doctype html><p>plain text</p>")});
  for (const auto& c : cases) EXPECT_FALSE(brotli_decode_windowed(c.stream)) << c.what;
}

struct Fixture {
  std::vector<assetgen::SourceFile> files;
  std::unique_ptr<assetgen::InMemoryTable> table;
};

// Keys follow "/assets/part-NNNN.ext", with css at every index divisible by 3 and js elsewhere:
// part-0000.css, part-0001.js, part-0002.js, part-0003.css. The entry whose key equals `damage`
// keeps only the first half of its compressed bytes.
Fixture make_table(std::size_t n, const std::string& damage = {}) {
  Fixture f;
  for (std::size_t i = 0; i < n; ++i) {
    char key[48];
    std::snprintf(key, sizeof key, "/assets/part-%04zu.%s", i, i % 3 ? "js" : "css");
    f.files.push_back({key, bytes_of("content of " + std::string(key))});
  }
  f.files.push_back({"/index.html", bytes_of("<!doctype html><script src=/x.js></script>")});
  f.files.push_back({"/studio/index.html", bytes_of("<script>one()</script><p>x</p><script>two()</script>")});
  auto generated = assetgen::build_table(f.files, {.quality = 1, .lgwin = 16});
  EXPECT_TRUE(generated);
  for (auto& e : generated->assets)
    if (e.key == damage) e.compressed.resize(e.compressed.size() / 2);
  f.table = std::make_unique<assetgen::InMemoryTable>(std::move(*generated));
  return f;
}

// Listing follows the order of data().assets. Of the absent probes, "/assets/part-0000.js" misses
// because index 0 is a stylesheet, and "part-9999" lies beyond the 555 generated files.
TEST(AssetTable, LooksUpEveryKeyExactlyAndListsInTableOrder) {
  Fixture f = make_table(555);  // 557 entries with the two pages
  const AssetTable table(f.table->data());
  const auto listed = table.list_assets();
  ASSERT_EQ(listed.size(), 557u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    ASSERT_FALSE(listed[i].path.empty());
    EXPECT_EQ(listed[i].path.front(), '/');
    EXPECT_EQ(listed[i].path, f.table->data().assets[i].path);
  }
  for (const auto& file : f.files) {
    const auto got = table.lookup_asset(file.key);
    ASSERT_TRUE(got) << file.key;
    EXPECT_EQ(*got, file.bytes) << file.key;
  }
  for (std::string_view absent : {"/INDEX.HTML", "/Index.html", "index.html", "/index.html/", "",
                                  "/assets/part-0000.js", "/assets/part-9999.css"})
    EXPECT_FALSE(table.lookup_asset(absent)) << absent;
}

// "xart" probes match real keys in length, so only probes whose slot holds a path of equal length
// are kept. This proves that lookup compares the path content, not just the slot and size. At most
// 50 probes are checked out of 20000 tries.
TEST(AssetTable, SameLengthKeyInTheCandidateSlotIsStillAbsent) {
  Fixture f = make_table(555);
  const AssetTable table(f.table->data());
  const auto& data = f.table->data();
  int checked = 0;
  for (int i = 0; i < 20000 && checked < 50; ++i) {
    char probe[48];
    std::snprintf(probe, sizeof probe, "/assets/xart-%04d.js", i);
    const auto slot = phf_slot(data.asset_hash_key, data.asset_displacements, data.assets.size(), probe);
    ASSERT_TRUE(slot);
    if (data.assets[*slot].path.size() != std::string_view(probe).size()) continue;
    EXPECT_FALSE(table.lookup_asset(probe)) << probe;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(AssetTable, CorruptEntryAnswersAsAbsent) {
  // Index 4 is a script (4 % 3 == 1). Its neighbour at index 5 shows that the damage stays within
  // one entry.
  Fixture f = make_table(10, "/assets/part-0004.js");
  const AssetTable table(f.table->data());
  EXPECT_FALSE(table.lookup_asset("/assets/part-0004.js"));
  EXPECT_TRUE(table.lookup_asset("/assets/part-0005.js"));
}

// Each hash source has 53 characters: "'sha256-" (8) plus 44 base64 characters of a 32-byte digest
// plus the closing quote.
TEST(AssetTable, PageHashesAreGlobalThenThePagesOwn) {
  Fixture f = make_table(9);  // six scripts (i % 3 != 0 of 0..8)
  const AssetTable table(f.table->data());
  const auto global = table.page_csp_hashes("/index.html");
  ASSERT_EQ(global.size(), 6u);
  for (auto h : global) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'")) << h;
  }
  const auto studio = table.page_csp_hashes("/studio/index.html");
  ASSERT_EQ(studio.size(), 8u);
  // Studio gets the six globals in the same order, then its two inline scripts in page order.
  EXPECT_TRUE(std::equal(global.begin(), global.end(), studio.begin()));
  EXPECT_EQ(studio[6], assetgen::csp_hash_source(std::string_view("one()")));
  EXPECT_EQ(studio[7], assetgen::csp_hash_source(std::string_view("two()")));
  // Non-pages, unknown pages and a wrong-case key all fall back to the six globals only.
  for (std::string_view other : {"/assets/part-0001.js", "/nothing.html", "/STUDIO/index.html"})
    EXPECT_EQ(table.page_csp_hashes(other).size(), 6u) << other;
}

// An empty file list still builds a valid table that answers every query with nothing.
TEST(AssetTable, EmptyTableHasNothing) {
  auto generated = assetgen::build_table({});
  ASSERT_TRUE(generated);
  assetgen::InMemoryTable mem(std::move(*generated));
  const AssetTable table(mem.data());
  EXPECT_FALSE(table.lookup_asset("/index.html"));
  EXPECT_TRUE(table.list_assets().empty());
  EXPECT_TRUE(table.page_csp_hashes("/index.html").empty());
}

}  // namespace
}  // namespace vl::fw
