// The compiled-in configuration and the embedded web interface as vl-harness shows them: the
// "config" op's values, and the "asset" op's main page with its policy header and the studio's
// fallbacks. Expected bodies and hash sources come from the web build folder itself.
#include "harness_driver.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/test/dist_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace vl::test {
namespace {

namespace fs = std::filesystem;

// The web build folder's files, keyed by path as the asset cases look them up.
std::map<std::string, std::string> dist_files() { return read_dist_files(VL_TEST_DIST_DIR); }

// A SHA-256 of the text, base64 encoded and quoted as a policy hash source. The 32-byte digest
// encodes to 44 characters plus a terminating zero, which fits the 64-byte buffer.
std::string hash_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The script files' hash sources (ascending path), then the page's distinct inline scripts'.
std::string script_sources(const std::map<std::string, std::string>& files, const std::string& page) {
  // std::map iterates in ascending path order, so script file hashes come in that order, each
  // after a space.
  std::string out;
  for (const auto& [key, content] : files)
    if (key.ends_with(".js") || key.ends_with(".mjs")) out += " " + hash_source(content);
  // Case-insensitive, with a non-greedy body, so each script element matches up to its own closing
  // tag.
  static const std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  std::vector<std::string> seen;
  const std::string& html = files.at(page);
  for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
    // A script with a src attribute loads a file whose hash is already listed, so only inline
    // bodies are hashed.
    if ((*it)[1].str().find("src=") != std::string::npos) continue;
    const std::string h = hash_source((*it)[2].str());
    // Repeated inline scripts add one hash, kept in order of first appearance.
    if (std::find(seen.begin(), seen.end(), h) == seen.end()) seen.push_back(h);
  }
  for (const auto& h : seen) out += " " + h;
  return out;
}

TEST(AssetsHarness, ConfigurationValues) {
  auto run = run_harness({R"({"op":"config","id":1})"});
  const json::Value* c = run.answer(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ((*c)["productName"], "Veloran Kestrava");
  EXPECT_EQ((*c)["version"], "0.11.18");
  EXPECT_TRUE(std::regex_match(std::string((*c)["identifier"].as_string()),
                               std::regex(R"([A-Za-z0-9-]+\.[A-Za-z0-9-]+\.[A-Za-z0-9-]+)")));
  ASSERT_EQ((*c)["windows"].size(), 1u);
  const json::Value& w = (*c)["windows"][0];
  EXPECT_EQ(w["label"], "main");
  EXPECT_EQ(w["create"], true);
  EXPECT_EQ(w["center"], true);
  EXPECT_EQ(w["width"], 1440u);
  EXPECT_EQ(w["height"], 900u);
  EXPECT_EQ(w["minWidth"], 1100u);
  EXPECT_EQ(w["minHeight"], 720u);
  EXPECT_TRUE(w["maxWidth"].is_null());
  EXPECT_EQ(w["theme"], "dark");

  const std::string csp((*c)["security"]["csp"].as_string());
  // The policy must open with exactly this text; the main page test inserts hashes right after it.
  EXPECT_TRUE(csp.starts_with("default-src 'none'; script-src 'self'; style-src")) << csp;
  EXPECT_TRUE(csp.ends_with("; object-src 'none'")) << csp;
  const json::Value& directives = (*c)["security"]["cspDirectives"];
  ASSERT_EQ(directives.size(), 13u);
  EXPECT_EQ(directives[4]["name"], "connect-src");
  EXPECT_EQ(directives[4]["sources"].size(), 14u);

  const json::Value& plugins = (*c)["plugins"];
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins["shell"]["open"], true);
  const json::Value& endpoints = plugins["updater"]["endpoints"];
  ASSERT_EQ(endpoints.size(), 2u);
  for (const auto& e : endpoints.items()) EXPECT_TRUE(e.as_string().starts_with("https://"));
  EXPECT_TRUE(endpoints[0].as_string().ends_with("/latest.json"));
  EXPECT_EQ(plugins["updater"]["pubkey"].as_string().size(), 152u);
  EXPECT_EQ((*c)["build"]["devUrl"], "http://localhost:5273/");
  EXPECT_EQ((*c)["package"]["description"],
            "Veloran Kestrava \xE2\x80\x94 native desktop shell for the professional Vedic-astrology app.");
}

// Every path, including fallbacks, answers 200 with an HTML page. The table shows the chosen file:
// "/studio" gets studio/index.html, but "/studio/" and a missing asset get the root page.
TEST(AssetsHarness, MainPageAndStudioFallbacks) {
  const auto files = dist_files();
  struct Case {
    std::string path;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/studio", "/studio/index.html"},
      {"/studio/", "/index.html"},
      {"/studio/404", "/studio/404.html"},
      {"/studio/_not-found.html", "/studio/_not-found.html"},
      {"/assets/missing.js", "/index.html"},
  };
  // The config request uses id 100 so it cannot collide with asset ids 1 to 7.
  std::vector<std::string> requests = {R"({"op":"config","id":100})"};
  for (std::size_t i = 0; i < cases.size(); ++i)
    requests.push_back(R"({"op":"asset","id":)" + std::to_string(i + 1) + R"(,"path":)" + quoted(cases[i].path) + "}");
  auto run = run_harness(requests);
  ASSERT_NE(run.answer(100), nullptr);
  const std::string policy((*run.answer(100))["security"]["csp"].as_string());
  const std::string head = "default-src 'none'; script-src 'self'";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const json::Value* a = run.answer(i + 1);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ((*a)["status"], 200u) << c.path;
    EXPECT_EQ((*a)["headers"]["Content-Type"], "text/html; charset=utf-8") << c.path;
    // An undecodable body becomes a marker text, which fails the comparison instead of throwing.
    EXPECT_EQ(crypto::decode_base64_text((*a)["bodyBase64"].as_string()).value_or("<not base64>"), files.at(c.key))
        << c.path;
    // The configured policy with the page's script hash sources added to "script-src" and
    // nothing else changed; this interface carries no nonce placeholders.
    std::string expected = policy;
    // Inserts just after "script-src 'self'"; each hash carries a leading space, giving
    // "script-src 'self' 'sha256-…' …".
    expected.insert(head.size(), script_sources(files, c.key));
    EXPECT_EQ((*a)["headers"]["Content-Security-Policy"], expected) << c.path;
  }
}

// Files that are not pages get their own content type and no policy header.
TEST(AssetsHarness, OtherFilesAndTheirTypes) {
  auto run = run_harness({
      R"({"op":"asset","id":1,"path":"/assets/add.wasm"})",
      R"({"op":"asset","id":2,"path":"/assets/worker.mjs"})",
      R"({"op":"asset","id":3,"path":"/data/glossary.tsv.gz"})",
  });
  const auto files = dist_files();
  const std::pair<const char*, const char*> expected[] = {{"/assets/add.wasm", "application/wasm"},
                                                          {"/assets/worker.mjs", "text/javascript; charset=utf-8"},
                                                          {"/data/glossary.tsv.gz", "application/gzip"}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const json::Value* a = run.answer(i + 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((*a)["headers"]["Content-Type"], expected[i].second);
    EXPECT_FALSE((*a)["headers"].contains("Content-Security-Policy"));
    EXPECT_EQ(crypto::decode_base64_text((*a)["bodyBase64"].as_string()).value_or("<not base64>"),
              files.at(expected[i].first));
  }
}

}  // namespace
}  // namespace vl::test
