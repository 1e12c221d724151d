/*
 * Tests the access-control helpers: whole-string glob matching of labels, recognition of the app's
 * own local pages, per-component URL pattern and scope matching, resolving permission manifests
 * and capabilities into a command table, deciding access from that table, and lazy parsing of
 * invocation arguments. resolve_capabilities builds the table, keyed by names such as
 * "plugin:window|title", with each command's grants listed in capability order and scope ids given
 * out per grant. check_access then decides for a caller given by window label, webview label and
 * locality. small_manifests supplies the modules shared by the resolution and decision tests.
 */
#include "vl/fw/ipc/acl.hpp"
#include "vl/fw/args.hpp"
#include "vl/fw/ipc/permissions.hpp"

#include <gtest/gtest.h>

namespace vl::fw {
namespace {

// The match is case-sensitive and covers the whole text, with `*` matching any run, empty
// included; for example, "a*b*c" refuses "aXbYcZ" because the text must end in c, and the empty
// pattern matches only the empty text.
TEST(Glob, WholeLabelWithStarAsAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"call-*", "call-1", true},
      {"call-*", "call-", true},
      {"call-*", "call", false},
      {"call-*", "Call-1", false},
      {"call-*", "xcall-1", false},
      {"call-*", "call-a-b-c", true},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"**", "x", true},
      {"*-*", "call-", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  // Long adversarial input stays fast (no exponential backtracking).
  std::string text(5000, 'a');
  // No 'b' appears in 5000 'a's, so the match has to fail.
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*b", text));
}

// Both the page address and the origin must belong to the app: an origin with a trailing slash, a
// host like "localhost.evil" or "localhostx", or an added port is refused.
TEST(LocalCaller, AddressAndOriginMustBothBeOurs) {
  constexpr std::string_view APP = "vlapp://localhost";
  struct Case {
    const char* url;
    const char* origin;
    bool local;
  };
  const Case cases[] = {
      {"vlapp://localhost/index.html", "vlapp://localhost", true},
      {"vlapp://localhost", "vlapp://localhost", true},
      {"vlapp://localhost/?x#y", "vlapp://localhost", true},
      {"vlapp://localhost/index.html", "vlapp://localhost/", false},
      {"vlapp://localhost/index.html", "https://evil.example", false},
      {"vlapp://localhost/index.html", "", false},
      {"vlapp://localhost.evil/index.html", "vlapp://localhost", false},
      {"vlapp://localhost:1/", "vlapp://localhost", false},
      {"vlapp://localhostx", "vlapp://localhost", false},
      {"https://evil.example/", "vlapp://localhost", false},
      {"", "vlapp://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_caller(c.url, c.origin, APP), c.local) << c.url << " / " << c.origin;
  // Even when everything is empty, an empty app origin does not make the empty caller local.
  EXPECT_FALSE(is_local_caller("", "", ""));
}

TEST(UrlPattern, ComponentWiseMatching) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://api.x/*", "https://api.x/", true},
      {"https://api.x/*", "https://api.x", true},
      {"https://api.x/*", "https://api.x/a/b?c=d#e", true},
      {"https://api.x/*", "https://API.X/a", true},
      {"https://api.x/*", "https://api.x:443/a", true},
      {"https://api.x/*", "https://api.x:8443/a", false},
      {"https://api.x/*", "http://api.x/a", false},
      {"https://api.x/*", "https://api.x.evil/a", false},
      {"https://api.x/*", "https://evil/api.x/", false},
      {"https://api.x/*", "https://api.x@evil/a", false},
      {"https://api.x/*", "https://evil@api.x/a", true},
      {"https://api.x/*", "https://api.x\\@evil/", false},
      {"https://api.x/*", "https://api.x/ a", false},
      {"https://api.x/api/v1/auth/login", "https://api.x/api/v1/auth/login", true},
      {"https://api.x/api/v1/auth/login", "https://api.x/api/v1/auth/login2", false},
      {"https://api.x/api/v1/auth/login", "https://api.x/api/v1/auth/login?next=1", true},
      {"https://api.x/api/*", "https://api.x/apix", false},
      {"https://*.rtc.x/*", "https://a.rtc.x/room", true},
      {"https://*.rtc.x/*", "https://rtc.x/room", false},
      {"mailto:*", "mailto:someone@x", true},
      {"mailto:*", "https://x/", false},
      {"http://*", "http://anything.example/path?q", true},
      {"https://*", "http://anything.example/", false},
      {"https://*:*", "https://127.0.0.1:8443/latest.json", true},
      {"https://*:*", "https://host.example/", true},
      {"https://*:*", "https://[::1]:9/x", true},
      {"https://*:*", "http://127.0.0.1:8443/", false},
      {"https://*:*", "https://user@host:1/", true},
      {"https://api.x:*/*", "https://api.x:1/a", true},
      {"https://api.x:*/*", "https://api.x.evil:1/a", false},
      {"https://api.x:8*/*", "https://api.x:8443/a", false},
      {"https://*:*", "https://host:*/", false},
      {"https://api.x/*", "not a url", false},
      {"https://api.x/*", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;

  // The deny pattern wins over the allow one, and an empty scope allows nothing.
  UrlScope scope{{"https://api.x/*"}, {"https://api.x/private/*"}};
  EXPECT_TRUE(url_scope_allows(scope, "https://api.x/public"));
  EXPECT_FALSE(url_scope_allows(scope, "https://api.x/private/key"));
  EXPECT_FALSE(url_scope_allows(UrlScope{}, "https://api.x/"));
}

// The core:window module has an allow and a deny for each of three commands, but its default set
// holds only allow-title; core's default refers to core:window:default, and http's default allows
// fetch and fetch_send.
std::vector<PermissionManifest> small_manifests() {
  PermissionManifest win;
  win.module = "core:window";
  for (const char* cmd : {"close", "title", "create"}) {
    win.permissions.emplace(std::string("allow-") + cmd, Permission{std::string("allow-") + cmd, "", {cmd}, {}, {}});
    win.permissions.emplace(std::string("deny-") + cmd, Permission{std::string("deny-") + cmd, "", {}, {cmd}, {}});
  }
  win.default_set = PermissionSet{"default", "", {"allow-title"}};
  PermissionManifest http;
  http.module = "http";
  http.permissions.emplace("allow-fetch", Permission{"allow-fetch", "", {"fetch"}, {}, {}});
  http.permissions.emplace("allow-fetch-send", Permission{"allow-fetch-send", "", {"fetch_send"}, {}, {}});
  http.default_set = PermissionSet{"default", "", {"allow-fetch", "allow-fetch-send"}};
  PermissionManifest core;
  core.module = "core";
  core.default_set = PermissionSet{"default", "", {"core:window:default"}};
  return {core, win, http};
}

// Capability "call" comes first, so its grants come first in each command's list; each scoped
// grant gets its own id, so call's http:default gives 1 and 2 and main's gives 3 and 4.
TEST(PermissionResolution, GrantsInCapabilityOrderWithScopeIdsPerGrant) {
  Capability call{
      "call",
      {"call-*"},
      {},
      true,
      {{"core:default", {}}, {"http:default", UrlScope{{"https://a/*"}, {}}}, {"core:window:allow-close", {}}}};
  Capability main{"main",
                  {"main"},
                  {},
                  true,
                  {{"core:default", {}},
                   {"http:default", UrlScope{{"https://a/*", "https://a/login"}, {}}},
                   {"core:window:allow-create", {}},
                   {"core:window:allow-create", {}}}};
  auto table = resolve_capabilities(small_manifests(), {call, main});
  ASSERT_TRUE(table) << table.error();
  // Five commands: title through the defaults, plus close, create, fetch and fetch_send.
  ASSERT_EQ(table->allowed.size(), 5u);
  const auto& title = table->allowed.at("plugin:window|title");
  ASSERT_EQ(title.size(), 2u);
  EXPECT_EQ(title[0].windows, std::vector<std::string>{"call-*"});
  EXPECT_EQ(title[1].windows, std::vector<std::string>{"main"});
  // A grant given with no scope carries no scope id.
  EXPECT_FALSE(title[0].scope.has_value());
  // Named twice: two identical grants.
  EXPECT_EQ(table->allowed.at("plugin:window|create").size(), 2u);
  EXPECT_EQ(table->allowed.at("plugin:window|close").size(), 1u);
  EXPECT_EQ(table->allowed.at("plugin:http|fetch")[0].scope, 1u);
  EXPECT_EQ(table->allowed.at("plugin:http|fetch_send")[0].scope, 2u);
  EXPECT_EQ(table->allowed.at("plugin:http|fetch")[1].scope, 3u);
  EXPECT_EQ(table->allowed.at("plugin:http|fetch_send")[1].scope, 4u);
  // Scope 4 is main's fetch_send grant, which carries main's two allow patterns.
  EXPECT_EQ(table->command_scopes.at(4).allow.size(), 2u);
  EXPECT_TRUE(table->denied.empty());

  // An unknown permission or module fails the whole resolution rather than being skipped.
  auto unknown =
      resolve_capabilities(small_manifests(), {Capability{"x", {"main"}, {}, true, {{"core:window:allow-fly", {}}}}});
  EXPECT_FALSE(unknown);
  auto no_module =
      resolve_capabilities(small_manifests(), {Capability{"x", {"main"}, {}, true, {{"nosuch:default", {}}}}});
  EXPECT_FALSE(no_module);
}

TEST(PermissionResolution, SelfReferencingSetsFailInsteadOfLooping) {
  PermissionManifest loop;
  loop.module = "loop";
  // The default set names itself, so resolving it can never reach plain permissions.
  loop.default_set = PermissionSet{"default", "", {"loop:default"}};
  auto table = resolve_capabilities({loop}, {Capability{"x", {"main"}, {}, true, {{"loop:default", {}}}}});
  EXPECT_FALSE(table);
}

TEST(AccessDecision, DenyWinsLocalityAndLabelsDecide) {
  auto manifests = small_manifests();
  // Main allows title and close, "deny" refuses close to the same window, "wv" grants create to
  // webviews labelled side-*, and "remote" has its fourth field false, which lets a caller that is
  // not local use its http grants.
  Capability main{"main", {"main"}, {}, true, {{"core:window:allow-title", {}}, {"core:window:allow-close", {}}}};
  Capability deny{"deny", {"main"}, {}, true, {{"core:window:deny-close", {}}}};
  Capability webviews{"wv", {}, {"side-*"}, true, {{"core:window:allow-create", {}}}};
  Capability remote_ok{"remote", {"main"}, {}, false, {{"http:default", {}}}};
  auto table = resolve_capabilities(manifests, {main, deny, webviews, remote_ok});
  ASSERT_TRUE(table) << table.error();

  AclCaller local_main{"main", "main", true};
  AclCaller remote_main{"main", "main", false};
  EXPECT_EQ(check_access(&*table, "plugin:window|title", local_main).outcome, AclOutcome::Allowed);
  EXPECT_EQ(check_access(&*table, "plugin:window|title", local_main).grants.size(), 1u);
  // Main's capability is for local callers only, so the same window loaded remotely is refused.
  EXPECT_EQ(check_access(&*table, "plugin:window|title", remote_main).outcome, AclOutcome::Refused);
  // Deny wins over main's allow.
  EXPECT_EQ(check_access(&*table, "plugin:window|close", local_main).outcome, AclOutcome::Refused);
  EXPECT_EQ(check_access(&*table, "plugin:window|create", AclCaller{"main", "side-1", true}).outcome,
            AclOutcome::Allowed);
  // The webview label "main" does not match side-*.
  EXPECT_EQ(check_access(&*table, "plugin:window|create", local_main).outcome, AclOutcome::Refused);
  EXPECT_EQ(check_access(&*table, "plugin:http|fetch", remote_main).outcome, AclOutcome::Allowed);
  // Application commands: the dispatcher for local pages, refused for anything else.
  EXPECT_EQ(check_access(&*table, "host_arch", AclCaller{"Main", "Main", true}).outcome, AclOutcome::Application);
  EXPECT_EQ(check_access(&*table, "host_arch", remote_main).outcome, AclOutcome::Refused);
  // Without a table, application commands still go to the dispatcher and plugin commands are
  // refused.
  EXPECT_EQ(check_access(nullptr, "host_arch", local_main).outcome, AclOutcome::Application);
  EXPECT_EQ(check_access(nullptr, "plugin:window|title", local_main).outcome, AclOutcome::Refused);
  EXPECT_EQ(acl_refusal_answer("plugin:x|y"), R"("Command plugin:x|y not allowed by ACL")");
}

TEST(InvokeArgs, ParsesOnceAndOnlyWhenAsked) {
  Invocation inv;
  inv.command = "cmd";
  inv.body = "{not json";
  // The body is kept unparsed until a keyed parameter is asked for; a broken body then fails that
  // request, and the error names the key and the command.
  InvokeArgs args(inv);
  // No keyed parameter asked: nothing parsed, nothing failed.
  auto text = args.text("k");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("invalid args `k` for command `cmd`: ")) << text.error();

  // "n" is the u64 maximum, 18446744073709551615; "big" is one more, does not fit, and is reported
  // as a floating-point number.
  inv.body = R"({"a":"x","n":18446744073709551615,"big":18446744073709551616})";
  InvokeArgs good(inv);
  EXPECT_EQ(*good.text("a"), "x");
  EXPECT_EQ(**good.optional_u64("n"), 18446744073709551615u);
  auto big = good.optional_u64("big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "invalid args `big` for command `cmd`: invalid type: floating-point number, expected u64");
  // A missing key gives an empty optional, not an error.
  EXPECT_FALSE(good.optional_text("missing")->has_value());

  // With webview_window false, asking for the calling window fails with this text.
  inv.webview_window = false;
  EXPECT_EQ(invocation_window(inv).error(), "current webview is not a WebviewWindow");
  EXPECT_EQ(state_not_managed_text("spatial_project_get"),
            "state not managed for field `state` on command `spatial_project_get`. You must call `.manage()` before "
            "using this command");
}

}  // namespace
}  // namespace vl::fw
