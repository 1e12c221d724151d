// The proof of the connector bundle on its own: the manifest's reading and its pinned values, the
// confinement of paths to the resource folder, and the browser's digest on real files (a FIFO in a
// file's place included).
#include "runtime_manifest.hpp"

#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/whatsapp/limits.hpp"
#include "vl/whatsapp/pinned.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "vl/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::whatsapp;
using vl::test::TempDir;
using vl::test::write_file;

// Sixty-four lowercase hex digits. The cases below show that any 64 hex digits, in any case, pass
// as the executable digest.
const std::string EXEC_SHA = std::string(64, 'a');

// The manifest's members in their order, with the pinned values; `edit` changes the text after.
std::string manifest_object(const std::string& exec_sha = EXEC_SHA) {
  // Every value but the executable digest comes from PINNED_CONNECTOR, so the text follows the
  // pinned table without a copy of its values.
  const auto& p = PINNED_CONNECTOR;
  // Writes the capabilities as a JSON array of quoted names in table order; names are inserted as
  // they are, with no escaping.
  std::string caps = "[";
  for (std::size_t i = 0; i < p.capabilities.size(); ++i)
    caps += (i ? ",\"" : "\"") + std::string(p.capabilities[i]) + "\"";
  caps += "]";
  // protocolVersion is written as the literal 1, not taken from the table.
  return std::string(R"({"protocolVersion":1,"connectorVersion":")") + std::string(p.connector_version) +
         R"(","whatsappWebJsVersion":")" + std::string(p.whatsapp_web_js_version) + R"(","puppeteerVersion":")" +
         std::string(p.puppeteer_version) + R"(","capabilities":)" + caps + R"(,"browserRevision":")" +
         std::string(p.browser_revision) + R"(","browserVersion":")" + std::string(p.browser_version) +
         R"(","browserArchiveSha256":")" + std::string(p.browser_archive_sha256) + R"(","browserExecutableSha256":")" +
         exec_sha + R"(","relativeBrowserExecutable":")" + std::string(p.relative_browser_executable) +
         R"(","platform":")" + std::string(p.platform) + R"(","architecture":")" + std::string(p.architecture) +
         R"("})";
}

// Replaces only the first occurrence of `from`. When it is absent, a test failure is recorded and
// the text is left unchanged, so a stale search text cannot pass quietly as a refused case.
// Searching for "{" hits the opening brace, which lets cases insert a member at the front.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Reading and the pinned comparison together, as the launch does them.
bool accepted(const std::string& text) {
  // Both the reading step and the pinned check must fail with no_runtime. The function is true
  // only when both pass.
  auto manifest = read_runtime_manifest(text);
  if (!manifest) {
    EXPECT_EQ(manifest.error(), WhatsAppErrorCode::no_runtime);
    return false;
  }
  auto checked = check_runtime_manifest(*manifest);
  if (!checked) {
    EXPECT_EQ(checked.error(), WhatsAppErrorCode::no_runtime);
  }
  return checked.has_value();
}

// Each case goes through reading and the pinned check together and must come out exactly as its
// `ok` flag says.
TEST(RuntimeManifest, OnlyTheExactPinnedManifestIsAccepted) {
  const std::string good = manifest_object();
  // The capabilities exactly as manifest_object writes them. It is used as a search text, so it
  // must match that output byte for byte.
  const std::string caps = R"(["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure"])";
  // Builds the array form: the twelve member values in declared order. Each value is re-encoded
  // from the parsed document, so strings stay quoted and the capabilities stay an array.
  auto array_form = [&] {
    auto doc = vl::json::read_json(good).value();
    std::string out = "[";
    bool first = true;
    // The declared order, not the document's (its members sort by key).
    for (const char* key : {"protocolVersion", "connectorVersion", "whatsappWebJsVersion", "puppeteerVersion",
                            "capabilities", "browserRevision", "browserVersion", "browserArchiveSha256",
                            "browserExecutableSha256", "relativeBrowserExecutable", "platform", "architecture"}) {
      out += first ? "" : ",";
      first = false;
      out += vl::json::encode_json_value(doc[key]).value();
    }
    return out + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Several searches ("0.1.0", "darwin", "x64") expect those values in the pinned text, and
  // `replace` reports a failure if they are absent. "A key twice" puts a second platform member in
  // front, so it is refused for the duplicate while every value is otherwise the pinned one.
  const std::vector<Case> cases = {
      {"the pinned object", good, true},
      {"keys in another order", vl::json::encode_json_value(vl::json::read_json(good).value()).value(), true},
      {"the twelve values as an array", array_form(), true},
      {"white space around it", " \n\t" + good + " \r\n", true},
      {"the executable digest in upper case", manifest_object(std::string(64, 'F')), true},
      {"the executable digest in mixed case", manifest_object("aB" + std::string(62, '0')), true},
      {"an extra key", replace(good, "{", R"({"extra":1,)"), false},
      {"a key twice", replace(good, "{", R"({"platform":"darwin",)"), false},
      {"a key missing", replace(good, R"("architecture":"x64")", R"("architecture2":"x64")"), false},
      {"no architecture at all", replace(good, R"(,"architecture":"x64")", ""), false},
      {"something after the value", good + "x", false},
      {"a second value after it", good + " {}", false},
      {"a NUL after it", good + std::string(1, '\0'), false},
      {"a byte order mark", "\xEF\xBB\xBF" + good, false},
      {"protocolVersion 1.0", replace(good, R"("protocolVersion":1)", R"("protocolVersion":1.0)"), false},
      {"protocolVersion 2", replace(good, R"("protocolVersion":1)", R"("protocolVersion":2)"), false},
      {"protocolVersion as text", replace(good, R"("protocolVersion":1)", R"("protocolVersion":"1")"), false},
      {"another connector version", replace(good, R"("0.1.0")", R"("0.1.1")"), false},
      {"capabilities in another order",
       replace(good, caps, R"(["paged_sync","qr_pairing","live_message_deltas","ordered_send","profile_erasure"])"),
       false},
      {"a sixth capability",
       replace(good, caps,
               R"(["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure","extra"])"),
       false},
      {"a capability missing",
       replace(good, caps, R"(["qr_pairing","paged_sync","live_message_deltas","ordered_send"])"), false},
      {"another platform", replace(good, R"("darwin")", R"("linux")"), false},
      {"another architecture", replace(good, R"("x64")", R"("x86_64")"), false},
      {"another browser path",
       replace(good, std::string(PINNED_CONNECTOR.relative_browser_executable), "../whatsapp-browser/chrome"), false},
      {"an executable digest of 63 characters", manifest_object(std::string(63, 'a')), false},
      {"an executable digest of 65 characters", manifest_object(std::string(65, 'a')), false},
      {"an executable digest with a g", manifest_object("g" + std::string(63, 'a')), false},
      {"the archive digest in upper case",
       replace(good, std::string(PINNED_CONNECTOR.browser_archive_sha256),
               [] {
                 // An upper-case copy of the pinned archive digest. Unlike the executable digest,
                 // it must match the pinned text exactly.
                 std::string upper(PINNED_CONNECTOR.browser_archive_sha256);
                 // The cast to unsigned char keeps toupper defined for every byte value.
                 for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 // A digest of digits only reads the same in either case: make it differ.
                 upper[0] = 'A';
                 return upper;
               }()),
       false},
      {"another archive digest",
       replace(good, std::string(PINNED_CONNECTOR.browser_archive_sha256), std::string(64, 'b')), false},
      {"an array of eleven values", "[1]", false},
      {"not a record at all", "true", false},
      {"empty", "", false},
  };
  // The result of `accepted` must match each case's flag. A false case also checks the no_runtime
  // code inside `accepted`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted(c.text), c.ok);
  }
}

TEST(RuntimeManifest, TheFileIsReadWholeUpToItsCapFromARegularFileOnly) {
  TempDir dir;
  const std::string good = manifest_object();
  // White space pads the manifest to an exact size; it reads the same.
  auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  // exact.json is exactly MAX_RUNTIME_MANIFEST_BYTES long and over.json one byte longer,
  // bracketing the cap.
  write_file(dir.path() / "exact.json", padded(MAX_RUNTIME_MANIFEST_BYTES));
  write_file(dir.path() / "over.json", padded(MAX_RUNTIME_MANIFEST_BYTES + 1));
  // A FIFO with no writer: a blocking open for reading would wait for one, so the reader must
  // refuse it without opening it that way.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.json");
  // The link points at a manifest that is accepted, yet link.json is among the refused files, so a
  // symbolic link in the final place is refused as such.
  fs::create_symlink(dir.path() / "exact.json", dir.path() / "link.json");

  auto exact = read_runtime_manifest_file(dir.path() / "exact.json");
  ASSERT_TRUE(exact);
  // The whole file comes back, padding included, and its trailing spaces do not stop it from being
  // accepted.
  EXPECT_EQ(exact->size(), MAX_RUNTIME_MANIFEST_BYTES);
  EXPECT_TRUE(accepted(*exact));

  // Refused, and a FIFO without anyone writing to it refused at once rather than waited on.
  const auto before = std::chrono::steady_clock::now();
  // Covers a file over the cap, a FIFO, a folder, a link and a missing file. Each must fail with
  // no_runtime.
  for (const char* name : {"over.json", "fifo.json", "folder.json", "link.json", "missing.json"}) {
    SCOPED_TRACE(name);
    auto read = read_runtime_manifest_file(dir.path() / name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), WhatsAppErrorCode::no_runtime);
  }
  // All five refusals together must finish within five seconds; a read that waited on the FIFO
  // would stay blocked instead.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Text over the cap is refused even when it reaches the reader another way.
  EXPECT_FALSE(read_runtime_manifest(padded(MAX_RUNTIME_MANIFEST_BYTES + 1)));
}

TEST(RuntimeManifest, PathsStayStrictlyInsideTheResourceFolder) {
  TempDir dir;
  const fs::path root = dir.path() / "resources";
  // The layout has a script at resources/resources/whatsapp-connector/index.mjs under the
  // temporary folder and a second index.mjs in a folder outside the root.
  fs::create_directories(root / "resources" / "whatsapp-connector");
  fs::create_directories(dir.path() / "outside");
  write_file(root / "resources" / "whatsapp-connector" / "index.mjs", "");
  write_file(dir.path() / "outside" / "index.mjs", "");
  // `escape` links from inside the root to the outside folder, `inner-link` links to a folder
  // within the root, and `root-link` is a link to the root itself, placed outside it.
  fs::create_directory_symlink(dir.path() / "outside", root / "escape");
  fs::create_directory_symlink(root / "resources", root / "inner-link");
  fs::create_directory_symlink(root, dir.path() / "root-link");

  struct Case {
    const char* name;
    fs::path root;
    fs::path path;
    std::optional<fs::path> canonical;  // none: refused
  };
  // Expected paths are built on fs::canonical(root), so results are compared in fully resolved
  // form, links in the temporary folder's own path included.
  const fs::path script = fs::canonical(root) / "resources" / "whatsapp-connector" / "index.mjs";
  // "Strictly inside" excludes the root itself, even when reached by dot-dot. Links and dot-dot
  // are judged after resolution, and missing paths and a missing root are refused.
  const std::vector<Case> cases = {
      {"a file inside", root, root / "resources" / "whatsapp-connector" / "index.mjs", script},
      {"a folder inside", root, root / "resources", fs::canonical(root) / "resources"},
      {"through a link that stays inside", root, root / "inner-link" / "whatsapp-connector" / "index.mjs", script},
      {"the root given through a link", dir.path() / "root-link", root / "resources",
       fs::canonical(root) / "resources"},
      {"dot-dot that comes back inside", root, root / "resources" / ".." / "resources",
       fs::canonical(root) / "resources"},
      {"the root itself", root, root, std::nullopt},
      {"the root by dot-dot", root, root / "resources" / "..", std::nullopt},
      {"a link that leads outside", root, root / "escape" / "index.mjs", std::nullopt},
      {"dot-dot that leaves", root, root / ".." / "outside" / "index.mjs", std::nullopt},
      {"a sibling whose name starts like the root", root, dir.path() / "resources-other", std::nullopt},
      {"missing", root, root / "resources" / "nothing", std::nullopt},
      {"a missing root", dir.path() / "nothing", root / "resources", std::nullopt},
  };
  // Created before the loop so that resources-other exists. Its refusal then comes from lying
  // beside the root, whose name it starts with, and not from being missing; it needs a
  // component-wise containment check.
  fs::create_directories(dir.path() / "resources-other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused path must fail with no_runtime, and an accepted one must come back as its
    // canonical form.
    auto confined = confine_runtime_path(c.root, c.path);
    if (c.canonical) {
      ASSERT_TRUE(confined);
      EXPECT_EQ(*confined, *c.canonical);
    } else {
      ASSERT_FALSE(confined);
      EXPECT_EQ(confined.error(), WhatsAppErrorCode::no_runtime);
    }
  }
}

TEST(RuntimeManifest, RelativePathsAreJoinedOnlyWhenRelative) {
  // The base need not exist: joining is pure path work here, with no lookups on disk.
  const fs::path base = "/r/resources/whatsapp-connector";
  struct Case {
    std::string relative;
    std::optional<fs::path> joined;
  };
  // Relative texts are appended as written, with "../" and "./" kept and spaces allowed. Empty
  // text, absolute paths ("//x" included) and an embedded NUL are refused.
  const std::vector<Case> cases = {
      {"../whatsapp-browser/x", base / "../whatsapp-browser/x"},
      {"./x", base / "./x"},
      {"a/b c/d", base / "a/b c/d"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"//x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto joined = join_relative_path(base, c.relative);
    if (c.joined) {
      ASSERT_TRUE(joined);
      EXPECT_EQ(*joined, *c.joined);
    } else {
      EXPECT_FALSE(joined);
    }
  }
}

TEST(RuntimeManifest, TheDigestIsTheFilesWholeSha256) {
  TempDir dir;
  // Past one read: a chunk and a piece, so that every chunk is fed in order.
  std::string large(FILE_HASH_CHUNK_BYTES * 2 + 123, '\0');
  // A byte pattern that varies along the file, so chunks fed twice, skipped or out of order would
  // change the digest, where a file of zero bytes would not reveal that.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
  write_file(dir.path() / "large", large);
  write_file(dir.path() / "empty", "");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  // The file's digest must equal hashing the whole content in memory in one call.
  EXPECT_EQ(sha256_file_hex(dir.path() / "large").value(), vl::crypto::to_hex(vl::crypto::sha256(large)));
  // An empty file is hashed, not refused.
  EXPECT_EQ(sha256_file_hex(dir.path() / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto before = std::chrono::steady_clock::now();
  // Both a FIFO without a writer and a missing file must fail with no_runtime.
  for (const char* name : {"fifo", "missing"}) {
    auto digest = sha256_file_hex(dir.path() / name);
    ASSERT_FALSE(digest) << name;
    EXPECT_EQ(digest.error(), WhatsAppErrorCode::no_runtime);
  }
  // A folder is refused as well. This call falls inside the same timed span.
  EXPECT_FALSE(sha256_file_hex(dir.path()));  // a folder
  // The three refusals must finish within five seconds, so the FIFO must not have been waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
