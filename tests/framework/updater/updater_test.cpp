// The updater over the network: checks against loopback HTTPS update servers whose certificates a
// CA made at test time issued, the fall-back from one endpoint to the next, downloads verified
// against keys made at test time, and installs of what was downloaded on copies of an
// application folder.
#include "vl/fw/updater/updater.hpp"
#include "errors.hpp"

#include "updater_test_support.hpp"
#include "vl/test/temp_dir.hpp"
#include "vl/test/updater/app_folder.hpp"
#include "vl/test/updater/minisign.hpp"
#include "vl/test/updater/release_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <sys/wait.h>

namespace vl::fw::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EXECUTABLE;
using testing::manifest_json;
using testing::ReleaseServer;
using testing::Route;
using testing::TestKey;
using vl::test::exists_no_follow;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

using testing::names_in;

using testing::run_exe;

// The signature text with its trusted comment replaced (the global signature no longer covers it).
std::string with_trusted_comment(const std::string& text, std::string_view comment) {
  // The third line; the first, the untrusted comment, ends with the same words.
  const auto start = text.find("\ntrusted comment: ") + 1;
  // end is the newline that closes the trusted comment line. substr(end) keeps that newline and
  // the global signature after it, so only the comment's words change.
  const auto end = text.find('\n', start);
  return text.substr(0, start) + "trusted comment: " + std::string(comment) + text.substr(end);
}

// Shares one CA, signing key, temporary tree and runtime across a test. Every updater it makes
// lives until the test ends.
class UpdaterTest : public ::testing::Test {
public:
  // The body runs before any member is destroyed. Clearing first means no updater still exists
  // while the runtime it was built on is stopped.
  ~UpdaterTest() override {
    m_updaters.clear();
    runtime.stop();
  }

  // The server's certificate is issued by the fixture's CA, the only root in roots, so its
  // handshakes pass.
  std::unique_ptr<ReleaseServer> server() { return std::make_unique<ReleaseServer>(ca); }

  // Every path points into the temporary tree, and only the fixture's key and CA are trusted.
  UpdaterSettings settings(std::vector<std::string> endpoints, std::string current = "1.0.0") {
    UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = key.config_text();
    s.roots = roots;
    s.current_version = std::move(current);
    s.app_data_dir = data;
    s.executable = exe;
    // The product's deadlines (a case about one sets its own): a loaded machine or a sanitizer
    // build must not turn a slow handshake into a failed check.
    return s;
  }
  Updater& updater(UpdaterSettings s) {
    // Each updater is owned through a unique_ptr, so growing the vector never moves one and the
    // returned reference stays valid.
    m_updaters.push_back(std::make_unique<Updater>(runtime, std::move(s)));
    return *m_updaters.back();
  }
  Updater& updater_for(const ReleaseServer& s, std::string current = "1.0.0") {
    return updater(settings({s.url("/latest.json")}, std::move(current)));
  }

  // A release of `version` on `s`: the archive at /app.tar.gz, the manifest at /latest.json.
  void publish(ReleaseServer& s, std::string_view version, const std::string& archive, const std::string& signature,
               Route archive_route = {}) {
    // The caller's route may set status, headers or delivery, but its body is always replaced by
    // the archive. The manifest points at this same server's archive.
    archive_route.body = archive;
    s.route("/app.tar.gz", std::move(archive_route));
    s.route("/latest.json", {200, manifest_json(version, s.url("/app.tar.gz"), signature)});
  }

  test::TestCa ca;
  TestKey key;
  TempDir dir;
  Runtime runtime{2};
  std::shared_ptr<const http::TrustRoots> roots =
      std::make_shared<const http::TrustRoots>(*http::TrustRoots::from_pem(ca.ca_pem()));
  // Verified downloads go under updates, which sits inside the app data folder.
  fs::path data = dir.path() / "data" / "app.kestrava.desktop";
  fs::path updates = data / "updates";
  // Installs swap this folder. The old one is left beside it as kestrava.previous, and a staging
  // kestrava.update must not remain after a failed install.
  fs::path app = dir.path() / "opt" / "kestrava";
  fs::path exe = app / EXECUTABLE;

private:
  std::vector<std::unique_ptr<Updater>> m_updaters;
};

// ---------------------------------------------------------------------------------------------
// The check

TEST_F(UpdaterTest, TheCheckAnswersForTheVersionOffered) {
  const std::string newer =
      R"({"version":"%v","currentVersion":"%c","notes":"What changed.","pubDate":"2025-06-01T12:00:00Z"})";
  // Each case gets a new updater with its own running version; one server serves them all by
  // rerouting /latest.json.
  struct Case {
    std::string current;
    std::string offered;
    std::optional<std::string> answer;  // %v and %c stand for the two versions; none: refused
  } cases[] = {
      {"1.0.0", "1.0.1", newer},
      {"1.0.0", "1.1.0-beta.2", newer},  // a pre-release of a later version is later
      {"1.0.0-rc.1", "1.0.0", newer},    // a release ranks above its pre-releases
      {"1.0.0-rc.1", "1.0.0-rc.2", newer},
      {"1.0.0", "1.0.0", "null"},          // equal
      {"1.0.0", "1.0.0+build.7", "null"},  // equal but for build metadata
      {"1.0.0", "1.0.0-rc.1", "null"},     // a pre-release of the running version
      {"1.0.0", "0.11.18", "null"},        // older
      {"1.0.0", "1.0", std::nullopt},      // malformed
      {"1.0.0", "v1.0.1", std::nullopt},
      {"1.0.0", "1.0.01", std::nullopt},
  };
  auto s = server();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " offered " + c.offered);
    s->route("/latest.json", {200, manifest_json(c.offered, s->url("/app.tar.gz"), "c2ln")});
    Updater& u = updater_for(*s, c.current);
    auto r = u.check();
    // A version that does not parse fails the whole check, and the error names the endpoint it
    // came from.
    if (!c.answer) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string(CHECK_FAILED) + s->url("/latest.json") +
                                         R"(: the manifest's "version" is not a semantic version)");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::string expected = *c.answer;
    // Each placeholder appears at most once. For current 1.0.0-rc.1 offered 1.0.0, this gives
    // "version":"1.0.0","currentVersion":"1.0.0-rc.1".
    if (auto at = expected.find("%v"); at != std::string::npos) expected.replace(at, 2, c.offered);
    if (auto at = expected.find("%c"); at != std::string::npos) expected.replace(at, 2, c.current);
    // When nothing newer is offered, the answer is the JSON text null, as in the equal and older
    // cases.
    EXPECT_EQ(u.answer_of(*r), expected);
  }
  // Absent optional texts are null in the answer.
  s->route("/latest.json", {200, manifest_json("2.0.0", s->url("/a"), "c2ln", std::nullopt, std::nullopt)});
  Updater& u = updater_for(*s);
  auto r = u.check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(u.answer_of(*r), R"({"version":"2.0.0","currentVersion":"1.0.0","notes":null,"pubDate":null})");
  // Nothing of a check is kept.
  EXPECT_FALSE(exists_no_follow(data));
}

TEST_F(UpdaterTest, AnEndpointThatFailsPassesToTheNext) {
  auto good = server();
  good->route("/latest.json", {200, manifest_json("2.0.0", good->url("/app.tar.gz"), "c2ln")});
  // A CA that roots does not hold, so this server's certificate fails verification though its
  // manifest is valid.
  test::TestCa other_ca("Another Root CA");
  ReleaseServer stranger(other_ca);
  stranger.route("/latest.json", {200, manifest_json("2.0.0", stranger.url("/app.tar.gz"), "c2ln")});
  // bad is trusted like good, so each of its failures comes from the route a case lays out, not
  // from the handshake.
  auto bad = server();
  const std::string valid = manifest_json("2.0.0", bad->url("/app.tar.gz"), "c2ln");

  struct Case {
    std::string name;
    std::function<std::string()> endpoint;  // lays out `bad` and answers the endpoint's address
    std::string reason;                     // found in the failure's text
    // The product's, but for the one deadline a case is about.
    std::chrono::seconds stall_timeout = limits::STALL_TIMEOUT;
    std::chrono::milliseconds manifest_timeout = limits::MANIFEST_TIMEOUT;
  };
  const std::vector<Case> cases = {
      {"nothing listens", [] { return std::string("https://127.0.0.1:1/latest.json"); }, "127.0.0.1 port 1"},
      {"a certificate of another CA", [&] { return stranger.url("/latest.json"); }, "certificate"},
      {"an http address", [&] { return "http://127.0.0.1:" + std::to_string(bad->port()) + "/plain.json"; },
       ": the address is not an https address"},
      {"status 404", [&] { return bad->url("/missing.json"); }, ": the server answered with status 404"},
      {"status 500 with a manifest",
       [&] {
         // A valid manifest under a non-200 status is still refused; only the status is judged.
         bad->route("/m500.json", {500, valid});
         return bad->url("/m500.json");
       },
       ": the server answered with status 500"},
      {"a length over 1 MiB announced",
       [&] {
         // 1048577 is one byte over the 1048576 limit. The announced length alone refuses the
         // small body.
         bad->route("/big.json", {200, valid, {{"Content-Length", "1048577"}}});
         return bad->url("/big.json");
       },
       ": the manifest is larger than 1048576 bytes"},
      {"over 1 MiB without a length",
       [&] {
         // Spaces are JSON whitespace, so only the size limit can refuse this body. It is sent
         // without a length, as the case's name says.
         bad->route("/long.json", {200, std::string(1048577, ' ') + valid, {}, true});
         return bad->url("/long.json");
       },
       ": the manifest is larger than 1048576 bytes"},
      {"not JSON",
       [&] {
         bad->route("/html.json", {200, "<html>maintenance</html>"});
         return bad->url("/html.json");
       },
       ": the manifest is not valid JSON"},
      {"an empty body",
       [&] {
         bad->route("/empty.json", {200, ""});
         return bad->url("/empty.json");
       },
       ": the manifest is not valid JSON"},
      {"an unknown member",
       [&] {
         // Drops the closing brace and appends one more member. The result is valid JSON refused
         // only for that member.
         bad->route("/extra.json", {200, valid.substr(0, valid.size() - 1) + R"(,"force":true})"});
         return bad->url("/extra.json");
       },
       ": the manifest has an unknown member"},
      {"no entry for this platform",
       [&] {
         // The only platform entry is darwin-aarch64; the expected text shows the updater looks
         // for linux-x86_64.
         bad->route("/mac.json", {200, R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"https://x/a",)"
                                       R"("signature":"c2ln"}}})"});
         return bad->url("/mac.json");
       },
       ": the manifest has no entry for linux-x86_64"},
      {"a malformed version",
       [&] {
         bad->route("/v.json", {200, manifest_json("2.0", bad->url("/app.tar.gz"), "c2ln")});
         return bad->url("/v.json");
       },
       R"(: the manifest's "version" is not a semantic version)"},
      {"a server that accepts and says nothing",
       [&] {
         // stall_timeout is cut to 1s so the stall fires quickly.
         bad->route("/silent.json", {200, valid, {}, false, true});
         return bad->url("/silent.json");
       },
       "Operation too slow", 1s},
      {"a server that trickles past the manifest's time",
       [&] {
         // The manifest deadline drops to 2s while the stall deadline stays the product's. The
         // whole-request limit therefore ends it, not the stall.
         bad->route("/slow.json", {200, valid, {}, false, false, 200});
         return bad->url("/slow.json");
       },
       "timed out", limits::STALL_TIMEOUT, 2s},
      {"a redirect to http",
       [&] {
         bad->route("/to-http.json", {302, "", {{"Location", "http://127.0.0.1:1/latest.json"}}});
         return bad->url("/to-http.json");
       },
       ": the address is not an https address"},
      {"more than 10 redirects",
       [&] {
         // Makes /hop0 to /hop11, each sending to the next. Starting at /hop0 takes 12 redirects
         // before /hop12 would be asked, more than the 10 allowed.
         for (int i = 0; i <= 11; ++i) {
           bad->route("/hop" + std::to_string(i), {302, "", {{"Location", "/hop" + std::to_string(i + 1)}}});
         }
         return bad->url("/hop0");
       },
       ": too many redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called once per case, since the lambda both routes bad and answers the address.
    const std::string endpoint = c.endpoint();
    // Both updaters of a case use its deadlines, so the fallback runs against the same fault.
    auto settings_for = [&](std::vector<std::string> endpoints) {
      UpdaterSettings s = settings(std::move(endpoints));
      s.stall_timeout = c.stall_timeout;
      s.manifest_timeout = c.manifest_timeout;
      return s;
    };
    auto alone = updater(settings_for({endpoint})).check();
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().failure, UpdateFailure::Check);
    const std::string text = alone.error().message();
    EXPECT_TRUE(text.starts_with(std::string(CHECK_FAILED) + endpoint + ": ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;

    // Counting before and after proves the good endpoint was asked exactly once, only after the
    // bad one failed.
    const std::size_t served = good->hits("/latest.json");
    Updater& u = updater(settings_for({endpoint, good->url("/latest.json")}));
    auto r = u.check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(
        u.answer_of(*r),
        R"({"version":"2.0.0","currentVersion":"1.0.0","notes":"What changed.","pubDate":"2025-06-01T12:00:00Z"})");
    EXPECT_EQ(good->hits("/latest.json"), served + 1);
  }
  // An address that is not https is never asked.
  EXPECT_EQ(bad->hits("/plain.json"), 0u);

  // Both failing: the answer gives each endpoint's reason, in order.
  const std::string first = bad->url("/missing.json"), second = bad->url("/html.json");
  // Every reason is joined by "; " in the order the endpoints were listed.
  auto both = updater(settings({first, second})).check();
  ASSERT_FALSE(both);
  const std::string text = both.error().message();
  EXPECT_TRUE(text.starts_with(std::string(CHECK_FAILED) + first + ": the server answered with status 404; " + second +
                               ": the manifest is not valid JSON"))
      << text;
  // An empty list fails at once with its own text, not with an empty list of reasons.
  auto none = updater(settings({})).check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), std::string(CHECK_FAILED) + "no update endpoint is configured");
}

TEST_F(UpdaterTest, TheFirstValidManifestWinsAndHttpsRedirectsAreFollowed) {
  auto first = server(), second = server();
  second->route("/latest.json", {200, manifest_json("3.0.0", second->url("/app.tar.gz"), "c2ln")});
  // A valid manifest that offers nothing newer still ends the check.
  first->route("/latest.json", {200, manifest_json("1.0.0", first->url("/app.tar.gz"), "c2ln")});
  // The first manifest offers the running version, so the check answers nothing newer and never
  // asks the second endpoint.
  auto r = updater(settings({first->url("/latest.json"), second->url("/latest.json")})).check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(second->hits("/latest.json"), 0u);

  // A redirect to https on another server is followed.
  first->route("/moved.json", {301, "", {{"Location", second->url("/latest.json")}}});
  // A 301 to an https address on another server is followed, and that second server is asked once.
  auto moved = updater(settings({first->url("/moved.json")})).check();
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->version_text, "3.0.0");
  EXPECT_EQ(second->hits("/latest.json"), 1u);
}

// ---------------------------------------------------------------------------------------------
// The download

TEST_F(UpdaterTest, BothSignatureKindsAreKeptPrivatelyAndNoCookieTravels) {
  const std::string archive = testing::app_archive("2.0.0");
  // Ed is the legacy kind, as a later case's name says. Each kind gets a fresh server, so hit
  // counts start at zero.
  for (const std::string algorithm : {"ED", "Ed"}) {
    SCOPED_TRACE(algorithm);
    auto s = server();
    publish(*s, "2.0.0", archive, key.signature(archive, {.algorithm = algorithm}));
    // The server tries to start a session; the updater keeps no cookie and sends none.
    s->route("/latest.json",
             {200,
              manifest_json("2.0.0", s->url("/app.tar.gz"), key.signature(archive, {.algorithm = algorithm})),
              {{"Set-Cookie", "session=secret; Path=/"}}});
    auto r = updater_for(*s).download();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version_text, "2.0.0");
    // The updates folder is private to its owner. It holds only the verified archive, at mode 0600
    // and byte for byte as served.
    EXPECT_EQ(mode_of(updates), 0700u);
    EXPECT_EQ(names_in(updates), std::vector<std::string>{std::string(VERIFIED_NAME)});
    EXPECT_EQ(mode_of(updates / VERIFIED_NAME), 0600u);
    EXPECT_EQ(read_file(updates / VERIFIED_NAME), archive);
    // Every recorded request, manifest and archive alike, carries no Cookie after the Set-Cookie
    // answer.
    for (const auto& request : s->requests()) EXPECT_FALSE(request.has_header("Cookie")) << request.target;
    EXPECT_EQ(s->hits("/app.tar.gz"), 1u);
  }
}

TEST_F(UpdaterTest, AnyFaultOfTheSignatureKeepsNothing) {
  const std::string archive = testing::app_archive("2.0.0");
  TestKey other;
  // Our key id with the lowest bit of its first byte flipped, so it differs from ours in exactly
  // one bit.
  std::array<std::uint8_t, 8> other_id = key.key_id();
  other_id[0] ^= 1;
  // The signature text before base64, so cases can cut or alter it and re-encode it.
  const std::string text = key.signature_text(testing::bytes_of(archive));
  std::string flipped = archive;
  // Flips the low bit of the middle byte, one bit of change that the signature must catch.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  struct Case {
    std::string name;
    std::string served;     // the archive the server sends
    std::string signature;  // the manifest's signature
  };
  const std::vector<Case> cases = {
      {"a flipped archive byte", flipped, key.signature(archive)},
      {"a flipped archive byte, legacy kind", flipped, key.signature(archive, {.algorithm = "Ed"})},
      {"another key id", archive, key.signature(archive, {.key_id = other_id})},
      {"another key under our key id", archive, other.signature(archive, {.key_id = key.key_id()})},
      {"an altered trusted comment", archive, testing::base64(with_trusted_comment(text, "timestamp:1\tfile:x"))},
      {"a truncated signature text", archive, testing::base64(text.substr(0, text.size() - 20))},
      {"a signature that is not base64", archive, "not base64!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = server();
    publish(*s, "2.0.0", c.served, c.signature);
    Updater& u = updater_for(*s);
    auto r = u.download();
    ASSERT_FALSE(r);
    // Every fault, an undecodable base64 text included, gives the same message, and nothing stays
    // in updates.
    EXPECT_EQ(r.error().message(), SIGNATURE_INVALID);
    EXPECT_TRUE(names_in(updates).empty());
    auto installed = u.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), std::string(CANNOT_INSTALL) + std::string(NO_DOWNLOAD));
  }
}

TEST_F(UpdaterTest, RefusedArchivesKeepNothing) {
  const std::string archive = testing::app_archive("2.0.0");
  const std::string signature = key.signature(archive);
  struct Case {
    std::string name;
    // prepare runs before the updater is made, so it can reroute the server and change the
    // settings.
    std::function<void(ReleaseServer&, UpdaterSettings&)> prepare;
    std::string message;
    bool archive_asked;
  };
  const std::vector<Case> cases = {
      {"an http address",
       [&](ReleaseServer& s, UpdaterSettings&) {
         s.route(
             "/latest.json",
             {200, manifest_json("2.0.0", "http://127.0.0.1:" + std::to_string(s.port()) + "/app.tar.gz", signature)});
       },
       std::string(DOWNLOAD_FAILED) + "the archive's address is not an https address", false},
      {"a length over 2 GiB announced",
       [&](ReleaseServer& s, UpdaterSettings&) {
         // 2147483649 is one over 2 GiB (2147483648). publish puts the real archive in the body,
         // so only the announced length is too large.
         publish(s, "2.0.0", archive, signature, {200, "", {{"Content-Length", "2147483649"}}});
       },
       std::string(DOWNLOAD_FAILED) + "the archive is larger than 2 GiB", true},
      {"more than the cap without a length",
       [&](ReleaseServer& s, UpdaterSettings& settings) {
         // The cap is one byte under the archive, so the real body overflows it. The expected text
         // still names 2 GiB.
         settings.archive_max_bytes = archive.size() - 1;
         publish(s, "2.0.0", archive, signature, {200, "", {}, true});
       },
       std::string(DOWNLOAD_FAILED) + "the archive is larger than 2 GiB", true},
      {"status 404",
       [&](ReleaseServer& s, UpdaterSettings&) {
         // The manifest points at an unrouted path, so /app.tar.gz is never asked.
         s.route("/latest.json", {200, manifest_json("2.0.0", s.url("/gone.tar.gz"), signature)});
       },
       std::string(DOWNLOAD_FAILED) + "the server answered with status 404", false},
      {"a redirect to http",
       [&](ReleaseServer& s, UpdaterSettings&) {
         // The archive's own route redirects to http, so the archive is asked once and the
         // redirect is refused.
         publish(s, "2.0.0", archive, signature, {302, "", {{"Location", "http://127.0.0.1:1/app.tar.gz"}}});
       },
       std::string(DOWNLOAD_FAILED) + "the address is not an https address", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = server();
    UpdaterSettings with = settings({s->url("/latest.json")});
    c.prepare(*s, with);
    Updater& u = updater(std::move(with));
    auto r = u.download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(s->hits("/app.tar.gz"), c.archive_asked ? 1u : 0u);
    EXPECT_TRUE(names_in(updates).empty());
    auto installed = u.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), std::string(CANNOT_INSTALL) + std::string(NO_DOWNLOAD));
  }
}

TEST_F(UpdaterTest, NothingNewerFetchesAndChangesNothing) {
  testing::make_app_folder(app, "1.0.0");
  // The whole temporary tree is compared, proving that neither call writes any file or folder.
  const auto before = testing::snapshot(dir.path());
  const std::string archive = testing::app_archive("1.0.0");
  auto s = server();
  publish(*s, "1.0.0", archive, key.signature(archive));
  Updater& u = updater_for(*s);
  auto downloaded = u.download();
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  EXPECT_FALSE(downloaded->has_value());
  EXPECT_EQ(u.answer_of(*downloaded), "null");
  // download_and_install also answers nothing when nothing is newer, and fetches no archive.
  auto both = u.download_and_install();
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_FALSE(both->has_value());
  EXPECT_EQ(s->hits("/app.tar.gz"), 0u);
  EXPECT_EQ(testing::snapshot(dir.path()), before);
}

// ---------------------------------------------------------------------------------------------
// The install

TEST_F(UpdaterTest, TheVerifiedDownloadIsInstalledAndRunsAsTheNewVersion) {
  testing::make_app_folder(app, "1.0.0");
  const auto old_app = testing::snapshot(app);
  auto s = server();
  const std::string archive = testing::app_archive("2.0.0");
  publish(*s, "2.0.0", archive, key.signature(archive));
  // What an earlier run verified goes: its signature went with that run.
  fs::create_directories(updates);
  // A file with the verified name, which this updater did not verify.
  write_file(updates / VERIFIED_NAME, "left by an earlier run");
  Updater& u = updater_for(*s);

  // An install before this run's own download refuses, despite that file, and leaves the
  // application at 1.0.0.
  auto early = u.install();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), std::string(CANNOT_INSTALL) + std::string(NO_DOWNLOAD));
  EXPECT_EQ(run_exe(exe), "1.0.0\n");

  // The download overwrites the earlier file with the verified archive.
  auto downloaded = u.download();
  ASSERT_TRUE(downloaded && downloaded->has_value());
  EXPECT_EQ(read_file(updates / VERIFIED_NAME), archive);
  auto installed = u.install();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(u.answer_of(*installed),
            R"({"version":"2.0.0","currentVersion":"1.0.0","notes":"What changed.","pubDate":"2025-06-01T12:00:00Z"})");
  EXPECT_EQ(run_exe(exe), "2.0.0\n");
  // The replaced folder is kept beside the application as kestrava.previous, unchanged.
  EXPECT_EQ(testing::snapshot(app.parent_path() / "kestrava.previous"), old_app);
  EXPECT_TRUE(names_in(updates).empty()) << "an installed download is removed";
  // A second install has nothing left, since the installed download was removed.
  auto again = u.install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), std::string(CANNOT_INSTALL) + std::string(NO_DOWNLOAD));

  // The two in one call, with the next release.
  const std::string third = testing::app_archive("3.0.0");
  publish(*s, "3.0.0", third, key.signature(third));
  // Same updater, so the check, download and install run again against the republished 3.0.0.
  auto both = u.download_and_install();
  ASSERT_TRUE(both && both->has_value()) << (both ? "" : both.error().message());
  EXPECT_EQ((*both)->version_text, "3.0.0");
  EXPECT_EQ(run_exe(exe), "3.0.0\n");
}

TEST_F(UpdaterTest, AnInstallThatCannotGoAheadKeepsOrDropsTheDownloadByItsReason) {
  struct Case {
    std::string name;
    std::string archive;
    // Runs between a successful download and the install, to set up each case's fault.
    std::function<void(UpdaterTest&)> after_download;
    std::string message;
    bool download_kept;
    std::function<void(UpdaterTest&)> repair;  // then the next attempt installs
  };
  const std::vector<Case> cases = {
      {"the download changed on disk", testing::app_archive("2.0.0"),
       [](UpdaterTest& t) {
         // Flips one byte of the stored download. The install verifies again and drops the file.
         std::string bytes = read_file(t.updates / VERIFIED_NAME);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
         write_file(t.updates / VERIFIED_NAME, bytes);
       },
       std::string(SIGNATURE_INVALID), false, nullptr},
      {"a signed archive holding a link",
       [] {
         testing::TarBuilder t = testing::app_tar("2.0.0");
         // Type '2' is a symbolic link in the tar format. The archive is signed correctly, yet it
         // is refused and dropped.
         t.entry({.name = "./lib", .type = '2', .linkname = "/usr/lib"});
         return testing::gzip(t.finish());
       }(),
       [](UpdaterTest&) {}, std::string(ARCHIVE_INVALID), false, nullptr},
      {"a program the update does not carry", testing::app_archive("2.0.0"),
       [](UpdaterTest& t) {
         // An extra executable the new release lacks. The install refuses but keeps the download;
         // repair removes it.
         write_file(t.app / "other-tool", "#!/bin/sh\n");
         ::chmod((t.app / "other-tool").c_str(), 0755);
       },
       std::string(CANNOT_INSTALL) + "the application folder holds programs that the update does not carry", true,
       [](UpdaterTest& t) { fs::remove(t.app / "other-tool"); }},
      {"an injected failure of the swap", testing::app_archive("2.0.0"), [](UpdaterTest&) {},
       std::string(CANNOT_INSTALL) + "the folders cannot be swapped: Input/output error", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the parent clears any kestrava.previous or kestrava.update a prior case left.
    fs::remove_all(app.parent_path());
    testing::make_app_folder(app, "1.0.0");
    auto s = server();
    publish(*s, "2.0.0", c.archive, key.signature(c.archive));
    UpdaterSettings with = settings({s->url("/latest.json")});
    // Captured by reference, so the fault can be switched off before the retry.
    bool fail_swap = c.name == "an injected failure of the swap";
    // Asked at each install step; only the Exchange step fails, and only while fail_swap holds.
    with.install_fault = [&fail_swap](InstallStep step) {
      return fail_swap && step == InstallStep::Exchange ? std::make_error_code(std::errc::io_error) : std::error_code();
    };
    Updater& u = updater(std::move(with));
    ASSERT_TRUE(u.download());
    c.after_download(*this);
    // Taken after the hook, so the hook's own change is part of what must survive the failed
    // install.
    const auto old_app = testing::snapshot(app);
    auto installed = u.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), c.message);
    EXPECT_EQ(testing::snapshot(app), old_app);
    // Whatever the failure, no staging folder is left beside the application.
    EXPECT_FALSE(exists_no_follow(app.parent_path() / "kestrava.update"));
    EXPECT_EQ(exists_no_follow(updates / VERIFIED_NAME), c.download_kept);
    if (!c.download_kept) {
      // A dropped download leaves nothing, so a second attempt refuses with no download.
      auto again = u.install();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), std::string(CANNOT_INSTALL) + std::string(NO_DOWNLOAD));
      continue;
    }
    // The kept download installs once the cause is gone.
    if (c.repair) c.repair(*this);
    fail_swap = false;
    auto retried = u.install();
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(run_exe(exe), "2.0.0\n");
  }
}

}  // namespace
}  // namespace vl::fw::updater
