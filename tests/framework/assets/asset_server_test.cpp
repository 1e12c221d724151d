/*
 * Tests AssetServer against a table built in memory from a few source files, where `/broken.js`
 * has its compressed stream overwritten after generation so that it reads as absent. The fixture
 * gives the server a counting nonce source starting at 1000, so HTML page loads draw 1001, 1002
 * and onward in call order, and each test can predict its nonces. A request resolves to a key, and
 * that key then decides the body, the content type and whether a Content-Security-Policy header is
 * sent. The tests cover path resolution, headers, generator and server agreement on which keys are
 * pages, the 404 case, the JSON form and the policy rewriting helper.
 */
#include "vl/fw/assets/asset_server.hpp"
#include "generator.hpp"
#include "vl/fw/assets/asset_json.hpp"
#include "vl/json/reader.hpp"

#include "vl/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vl::fw {
namespace {

// Byte-vector and string conversions, so that text fixtures can be compared with table and
// response bodies.
std::vector<std::uint8_t> content_bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Base policy handed to every server here; only its script-src directive is extended, and the
// tests check that style-src comes back unchanged.
constexpr std::string_view POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";

class AssetServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The studio page mixes two script-nonce placeholders, one inline script without a placeholder
    // and a style placeholder, so that the tests can check which placeholders are replaced. All
    // three inline scripts are hashed, whether or not they carry a placeholder.
    std::vector<assetgen::SourceFile> files = {
        {"/index.html", content_bytes("<!doctype html><title>main</title>")},
        {"/about.html", content_bytes("<p>about</p>")},
        {"/studio/index.html", content_bytes("<script nonce=\"__VL_SCRIPT_NONCE__\">a()</script><script>b()</script>"
                                             "<style nonce=\"__VL_STYLE_NONCE__\"></style>"
                                             "<script nonce=\"__VL_SCRIPT_NONCE__\">c()</script>")},
        {"/app.js", content_bytes("console.log(1)")},
        {"/worker.mjs", content_bytes("self.onmessage=()=>{}")},
        {"/with space.txt", content_bytes("spaced")},
        {"/broken.js", content_bytes("will be damaged")},
        {"/data/lang.gz", content_bytes("\x1f\x8b not really")},
        {"/font.TTF", content_bytes("font")},
    };
    auto generated = assetgen::build_table(files, {.quality = 1, .lgwin = 16});
    ASSERT_TRUE(generated);
    // Damage is applied after build_table, so the entry's key and recorded hashes stay intact and
    // only its decompression fails; serving it must then fall back to the main page.
    for (auto& e : generated->assets)
      if (e.key == "/broken.js") e.compressed.assign({0xde, 0xad, 0xbe, 0xef});
    // The three owners are declared in dependency order: the table views the bytes owned by m_mem
    // and the server references the table, so they are destroyed in reverse, server first.
    m_mem = std::make_unique<assetgen::InMemoryTable>(std::move(*generated));
    m_table = std::make_unique<AssetTable>(m_mem->data());
    // Pre-increment makes the first nonce 1001, not 1000.
    m_server = std::make_unique<AssetServer>(*m_table, std::string(POLICY), [this] { return ++m_nonce; });
  }

  std::unique_ptr<assetgen::InMemoryTable> m_mem;
  std::unique_ptr<AssetTable> m_table;
  std::unique_ptr<AssetServer> m_server;
  std::uint64_t m_nonce = 1000;
};

// Resolution order, as the cases show: the path as given, then path + ".html", then path +
// "/index.html", then "/index.html". Before that, the query and fragment are dropped, percent
// escapes are decoded and one leading slash is added or removed. For "/studio/" the candidates
// "/studio/", "/studio/.html" and "/studio//index.html" all miss.
TEST_F(AssetServerTest, ServingOrderAndFallbacks) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  const Case cases[] = {
      {"", "/index.html"},  // the bare origin
      {"/", "/index.html"},
      {"index.html", "/index.html"},      // no leading slash
      {"/about", "/about.html"},          // second candidate
      {"/studio", "/studio/index.html"},  // third candidate
      {"/studio/", "/index.html"},        // trailing slash kept: none of the three exist
      {"/app.js", "/app.js"},
      {"/APP.JS", "/index.html"},      // keys are case-sensitive
      {"/missing.js", "/index.html"},  // a missing script gets the main page
      {"/studio/index.html", "/studio/index.html"},
      {"/app.js?v=3#top", "/app.js"},
      {"/with%20space.txt", "/with space.txt"},
      {"/broken.js", "/index.html"},  // a corrupt stream counts as absent
      {"//app.js", "/index.html"},    // only one leading slash is removed
  };
  for (const auto& c : cases) {
    const AssetResponse r = m_server->serve({c.path});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.resolved_key, c.key) << c.path;
    // The expected body is the decoded table entry for the resolved key, which also proves that
    // the fallback key itself exists.
    const auto expected = m_table->lookup_asset(c.key);
    ASSERT_TRUE(expected);
    // The studio page is skipped because its nonce placeholders are rewritten on every serve.
    if (c.key != "/studio/index.html") {
      EXPECT_EQ(r.body, *expected) << c.path;
    }
  }
}

// The content type comes from the resolved key's extension, matched regardless of case
// ("/font.TTF" gives font/ttf). "/missing.png" is served the main page and is therefore HTML.
TEST_F(AssetServerTest, ContentTypesFollowTheResolvedKey) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/studio", "text/html; charset=utf-8"},
      {"/missing.png", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/worker.mjs", "text/javascript; charset=utf-8"},
      {"/with%20space.txt", "text/plain; charset=utf-8"},
      {"/data/lang.gz", "application/gzip"},
      {"/font.TTF", "font/ttf"},
  };
  for (auto [path, type] : cases) {
    const AssetResponse r = m_server->serve({path});
    // Header lookup ignores case: the test queries "content-type" here and "Content-Type" on the
    // next line.
    ASSERT_NE(r.header("content-type"), nullptr) << path;
    EXPECT_EQ(*r.header("Content-Type"), type) << path;
    // No Content-Encoding is sent, because bodies are sent already decompressed.
    EXPECT_EQ(r.header("Content-Encoding"), nullptr) << path;
  }
  EXPECT_EQ(content_type_for("/a/b.wasm"), "application/wasm");
  // Only the last path segment counts, so the dot in "a.b" gives no extension and the default type
  // applies.
  EXPECT_EQ(content_type_for("/a.b/noext"), "application/octet-stream");
}

// This is the fixture's first page load, so its two placeholders take nonces 1001 and 1002. Nonces
// come first in script-src, followed by the table's hashes for the page.
TEST_F(AssetServerTest, HtmlPagesCarryThePolicyWithNoncesThenHashes) {
  const AssetResponse r = m_server->serve({"/studio"});
  ASSERT_EQ(r.status, 200);
  const std::string* csp = r.header("Content-Security-Policy");
  ASSERT_NE(csp, nullptr);

  std::string expected_sources = " 'nonce-1001' 'nonce-1002'";
  for (auto h : m_table->page_csp_hashes("/studio/index.html")) expected_sources += " " + std::string(h);
  EXPECT_EQ(*csp, "default-src 'none'; script-src 'self'" + expected_sources +
                      "; style-src 'self' 'unsafe-inline'; object-src 'none'");
  // Three script files (app.js, worker.mjs, broken.js), then the page's three inline scripts.
  EXPECT_EQ(m_table->page_csp_hashes("/studio/index.html").size(), 3u + 3u);
  // Placeholders are replaced in page order; the style placeholder is left alone.
  EXPECT_EQ(text_of(r.body),
            "<script nonce=\"1001\">a()</script><script>b()</script>"
            "<style nonce=\"__VL_STYLE_NONCE__\"></style><script nonce=\"1002\">c()</script>");
  // style-src keeps its original position and text, and no nonce appears after it.
  EXPECT_EQ(csp->find("style-src 'self' 'unsafe-inline';"), csp->find("style-src"));
  EXPECT_EQ(csp->find("nonce", csp->find("style-src")), std::string::npos);

  // Every load draws fresh nonces.
  const AssetResponse again = m_server->serve({"/studio/index.html"});
  // Nonces are never reused: the second load continues the counter with 1003 and 1004.
  EXPECT_NE(again.header("Content-Security-Policy")->find("'nonce-1003' 'nonce-1004'"), std::string::npos);

  // A page without placeholders or inline scripts gets the global hashes only; other files none.
  const AssetResponse main = m_server->serve({"/"});
  std::string globals;
  for (auto h : m_table->page_csp_hashes("/index.html")) globals += " " + std::string(h);
  // The trailing ";" checks that nothing else follows the global hashes inside script-src.
  EXPECT_NE(main.header("Content-Security-Policy")->find("script-src 'self'" + globals + ";"), std::string::npos);
  // Non-HTML responses carry no policy header at all.
  EXPECT_EQ(m_server->serve({"/app.js"}).header("Content-Security-Policy"), nullptr);
}

// A key counts as a page only if it ends in ".html" or ".htm", in any case; "/d.htmlx",
// "/g.xhtml", "/h.shtml", "/htm" and "/dir.html/f" do not.
TEST(AssetPages, GeneratorAndServerTakeTheSameKeysForPages) {
  // The generator records inline-script hashes for the pages; the server gives exactly those pages
  // a policy. Whatever a name looks like, the two sides agree.
  const std::string_view keys[] = {"/a.html",     "/b.HTM", "/c.Html", "/d.htmlx", "/e.html.gz",
                                   "/dir.html/f", "/.htm",  "/htm",    "/g.xhtml", "/h.shtml"};
  std::vector<assetgen::SourceFile> files;
  for (std::string_view key : keys) files.push_back({std::string(key), content_bytes("<script>x()</script>")});
  auto generated = assetgen::build_table(files, {.quality = 1, .lgwin = 16});
  ASSERT_TRUE(generated);
  const assetgen::InMemoryTable memory(std::move(*generated));
  const AssetTable table(memory.data());
  // A constant nonce is enough here because these pages contain no placeholders.
  const AssetServer server(table, std::string(POLICY), [] { return std::uint64_t{7}; });
  std::set<std::string_view> recorded;
  for (const PageScriptHashes& page : table.data().page_script_hashes) recorded.insert(page.page);
  for (std::string_view key : keys) {
    // The leading slash is stripped so that each request still resolves to its own key through the
    // first candidate.
    const AssetResponse r = server.serve({std::string(key.substr(1))});
    ASSERT_EQ(r.resolved_key, key);
    const bool page = is_html_page_key(key);
    EXPECT_EQ(recorded.contains(key), page) << key;
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, page) << key;
  }
  EXPECT_EQ(recorded.size(), 4u);  // a, b, c and "/.htm"
}

// With no "/index.html" in the table, the last fallback also misses. The result is then 404 with
// an empty body and an empty resolved key, while existing files are still served.
TEST_F(AssetServerTest, NotFoundWhenEvenTheMainPageIsMissing) {
  std::vector<assetgen::SourceFile> files = {{"/app.js", content_bytes("x")}};
  auto generated = assetgen::build_table(files, {.quality = 1, .lgwin = 16});
  ASSERT_TRUE(generated);
  assetgen::InMemoryTable mem(std::move(*generated));
  const AssetTable table(mem.data());
  const AssetServer server(table, std::string(POLICY));
  const AssetResponse r = server.serve({"/studio"});
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.resolved_key.empty());
  EXPECT_EQ(server.serve({"/app.js"}).status, 200);
}

// The JSON has exactly three members: status, headers and bodyBase64. The paths cover a page with
// a policy, a binary file and a script, and each body must survive the base64 round trip byte for
// byte.
TEST_F(AssetServerTest, JsonFormCarriesStatusHeadersAndTheExactBody) {
  for (std::string_view path : {"/studio", "/data/lang.gz", "/app.js"}) {
    const AssetResponse r = m_server->serve({path});
    const auto text = asset_response_json(r);
    ASSERT_TRUE(text) << path;
    const auto v = json::read_json(*text);
    ASSERT_TRUE(v) << path;
    EXPECT_EQ(v->size(), 3u);
    EXPECT_EQ((*v)["status"].as_u64(), 200u);
    EXPECT_EQ((*v)["headers"]["Content-Type"].as_string(), *r.header("Content-Type"));
    EXPECT_EQ((*v)["headers"].contains("Content-Security-Policy"), r.header("Content-Security-Policy") != nullptr);
    const auto body = crypto::decode_base64((*v)["bodyBase64"].as_string());
    ASSERT_TRUE(body) << path;
    EXPECT_EQ(*body, r.body) << path;
  }
}

// New sources go after the last token of script-src, before any trailing whitespace and the
// semicolon. The directive name is matched regardless of case, and a missing directive is appended
// as "script-src 'self' ...", reusing a trailing ";" if there is one.
TEST(ExtendScriptSrc, KeepsTheRestOfThePolicyByteForByte) {
  EXPECT_EQ(extend_script_src("a b; script-src 'self'; c d", {"x", "y"}), "a b; script-src 'self' x y; c d");
  EXPECT_EQ(extend_script_src("script-src 'self'", {"x"}), "script-src 'self' x");
  EXPECT_EQ(extend_script_src("a b;  SCRIPT-SRC 'self' ;c", {"x"}), "a b;  SCRIPT-SRC 'self' x ;c");
  // Not fooled by a directive whose name only begins alike.
  EXPECT_EQ(extend_script_src("script-src-elem 'none'; script-src 'self'", {"x"}),
            "script-src-elem 'none'; script-src 'self' x");
  // Without script-src a new one must still allow the page's own scripts.
  EXPECT_EQ(extend_script_src("default-src 'self';", {"x"}), "default-src 'self'; script-src 'self' x");
  // An empty source list leaves the policy untouched and adds no directive.
  EXPECT_EQ(extend_script_src("a b", {}), "a b");
}

}  // namespace
}  // namespace vl::fw
