// The table linked into the executable, checked against the web build folder it came from. The
// expected counts come from the folder, so the test holds for any web build.
#include "vl/assets/embedded.hpp"
#include "vl/fw/assets/asset_server.hpp"
#include "vl/test/dist_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace vl::fw {
namespace {

namespace fs = std::filesystem;

// The map key is the table key for each file and the value is its content, so counts and bytes can
// be compared directly.
std::map<std::string, std::string> read_folder() { return test::read_dist_files(VL_TEST_DIST_DIR); }

bool ends_with(const std::string& s, std::string_view suffix) { return s.ends_with(suffix); }

// A 32-byte digest encodes to 44 base64 characters, which fits the 64-byte buffer, and is wrapped
// in the CSP hash-source form.
std::string hash_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// An independent reading of a page's inline scripts, good enough for the placeholder pages.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  // `seen` drops repeated scripts while keeping the first occurrence, so `out` follows page order.
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The lazy body stops at the first closing tag, and the tag name is matched regardless of case.
  static const std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
    // A script counts as external when its attributes contain "src=" preceded by whitespace.
    if (std::regex_search((*it)[1].str(), std::regex(R"(\ssrc\s*=)", std::regex::icase))) continue;
    const std::string h = hash_source((*it)[2].str());
    if (seen.insert(h).second) out.push_back(h);
  }
  return out;
}

TEST(EmbeddedAssets, HoldsEveryFileOfTheFolderByteForByte) {
  const auto files = read_folder();
  ASSERT_FALSE(files.empty());
  const AssetTable table(assets::embedded_asset_data());
  const auto listed = table.list_assets();
  EXPECT_EQ(listed.size(), files.size());
  std::set<std::string> keys;
  for (const auto& entry : listed) {
    EXPECT_TRUE(entry.path.starts_with("/")) << entry.path;
    keys.emplace(entry.path);
  }
  for (const auto& [key, content] : files) {
    EXPECT_TRUE(keys.contains(key)) << key;
    const auto got = table.lookup_asset(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(std::string(got->begin(), got->end()), content) << key;
  }
}

// The globals are hashes of every .js and .mjs file, in the map's key order, which the table must
// reproduce exactly.
TEST(EmbeddedAssets, PageHashCountsFollowTheFolder) {
  const auto files = read_folder();
  const AssetTable table(assets::embedded_asset_data());
  std::vector<std::string> globals;
  for (const auto& [key, content] : files)
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) globals.push_back(hash_source(content));
  ASSERT_FALSE(globals.empty());

  const auto main_hashes = table.page_csp_hashes("/index.html");
  EXPECT_EQ(std::vector<std::string>(main_hashes.begin(), main_hashes.end()), globals);
  EXPECT_TRUE(inline_script_hashes(files.at("/index.html")).empty())
      << "the main page is meant to have no inline scripts";

  int pages_with_inline = 0;
  for (const auto& [key, content] : files) {
    if (!ends_with(key, ".html")) continue;
    auto expected = globals;
    const auto inline_hashes = inline_script_hashes(content);
    // At least three pages must have inline scripts, so the page-specific path is actually
    // exercised.
    pages_with_inline += !inline_hashes.empty();
    expected.insert(expected.end(), inline_hashes.begin(), inline_hashes.end());
    const auto got = table.page_csp_hashes(key);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << key;
  }
  EXPECT_GE(pages_with_inline, 3);
  // A script key gets the globals only, with nothing added.
  EXPECT_EQ(table.page_csp_hashes("/assets/main.js").size(), globals.size());
}

// Each body must equal the folder file exactly, so these resolved pages pass through unchanged.
// Each policy header must contain every hash recorded for its key.
TEST(EmbeddedAssets, ServesTheStudioAndItsFallbacks) {
  const AssetTable table(assets::embedded_asset_data());
  const AssetServer server(table, "default-src 'none'; script-src 'self'");
  const auto files = read_folder();
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  for (const Case& c :
       {Case{"/", "/index.html"}, Case{"/studio", "/studio/index.html"}, Case{"/studio/", "/index.html"},
        Case{"/studio/404", "/studio/404.html"}, Case{"/assets/missing.js", "/index.html"}}) {
    const AssetResponse r = server.serve({c.path});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.resolved_key, c.key) << c.path;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), files.at(std::string(c.key))) << c.path;
    ASSERT_NE(r.header("Content-Security-Policy"), nullptr) << c.path;
    for (auto h : table.page_csp_hashes(c.key))
      EXPECT_NE(r.header("Content-Security-Policy")->find(h), std::string::npos) << c.path;
  }
}

}  // namespace
}  // namespace vl::fw
