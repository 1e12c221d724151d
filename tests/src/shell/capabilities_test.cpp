// The compiled-in permission table, resolved from the capabilities and manifests.
#include "capabilities.hpp"
#include "vl/fw/ipc/acl.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vl::shell {
namespace {

// Nine keys that only the main window may call. Each has one grant, except process restart, which
// has two, and both of its grants name "main".
const std::set<std::string> MAIN_ONLY = {"plugin:process|exit",
                                         "plugin:process|restart",
                                         "plugin:updater|check",
                                         "plugin:updater|download",
                                         "plugin:updater|download_and_install",
                                         "plugin:updater|install",
                                         "plugin:webview|create_webview_window",
                                         "plugin:webview|print",
                                         "plugin:window|create"};

// Walks every allowed key and sorts it into three groups: main-only, the one call-only key
// "plugin:window|close", and the rest, which are granted to both kinds of window. The counts add
// up as 98 shared + 9 main-only + 1 call-only = 108, the total checked first. Every grant names
// exactly one window pattern, has no webview list and is local-only.
TEST(Capabilities, TableHoldsExactlyTheGrantedKeys) {
  auto table = build_permission_table();
  EXPECT_EQ(table->allowed.size(), 108u);
  EXPECT_TRUE(table->denied.empty());
  EXPECT_TRUE(table->global_scopes.empty());
  std::size_t both = 0;
  for (const auto& [key, grants] : table->allowed) {
    SCOPED_TRACE(key);
    // An allowed key with no grants would slip past the per-grant checks below, so it stops here.
    ASSERT_FALSE(grants.empty());
    for (const auto& g : grants) {
      EXPECT_EQ(g.windows.size(), 1u);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_TRUE(g.local_only);
    }
    // Beyond the count, this also checks each grant's window so a main-only key cannot leak to
    // "call-*".
    if (MAIN_ONLY.contains(key)) {
      EXPECT_EQ(grants.size(), key == "plugin:process|restart" ? 2u : 1u);
      for (const auto& g : grants) EXPECT_EQ(g.windows[0], "main");
    } else if (key == "plugin:window|close") {
      ASSERT_EQ(grants.size(), 1u);
      EXPECT_EQ(grants[0].windows[0], "call-*");
    } else {
      ++both;
      // Shared keys keep the "call-*" grant before the "main" grant. The fetch test below relies
      // on that order when it indexes grants[0] and grants[1].
      ASSERT_EQ(grants.size(), 2u);
      EXPECT_EQ(grants[0].windows[0], "call-*");
      EXPECT_EQ(grants[1].windows[0], "main");
    }
  }
  EXPECT_EQ(both, 98u);
  // Membership is checked from the other side as well, so a main-only key missing from the table
  // fails here instead of being silently skipped by the loop.
  for (const auto& key : MAIN_ONLY) EXPECT_TRUE(table->allowed.contains(key)) << key;
}

// Each of the five fetch commands carries one scope id per grant: 1 to 5 on the "call-*" grant and
// 6 to 10 on the "main" grant. For example, fetch_send is 3 and 8. Scopes 1 to 5 allow only the
// three host-wide prefixes. Scopes 6 to 10 allow those three plus six exact API paths, nine
// entries in all.
TEST(Capabilities, FetchScopesAreTenAndNumberedPerWindowKind) {
  auto table = build_permission_table();
  const std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>> ids[] = {
      {"plugin:http|fetch", {1, 6}},
      {"plugin:http|fetch_cancel", {2, 7}},
      {"plugin:http|fetch_send", {3, 8}},
      {"plugin:http|fetch_read_body", {4, 9}},
      {"plugin:http|fetch_cancel_body", {5, 10}}};
  for (const auto& [key, pair] : ids) {
    const auto& grants = table->allowed.at(key);
    EXPECT_EQ(grants[0].scope, pair.first) << key;
    EXPECT_EQ(grants[1].scope, pair.second) << key;
  }
  ASSERT_EQ(table->command_scopes.size(), 10u);
  const std::string host = "https://api.kestrava.example";
  const std::vector<std::string> call = {host + "/*", host + "/api/*", host + "/api/v1/*"};
  std::vector<std::string> main = call;
  for (const char* path : {"/api/v1/auth/login", "/api/v1/auth/register/email/send", "/api/v1/auth/register",
                           "/api/v1/auth/oauth/exchange", "/api/v1/astrology/astrologer/metrics",
                           "/api/v1/astrology/astrologer/earnings"}) {
    main.push_back(host + path);
  }
  for (std::uint64_t id = 1; id <= 10; ++id) {
    const auto& scope = table->command_scopes.at(id);
    // The id picks the expected list: ids up to 5 are call-window scopes, and the rest are
    // main-window scopes.
    EXPECT_EQ(scope.allow, id <= 5 ? call : main) << id;
    EXPECT_TRUE(scope.deny.empty());
  }
  // Every grant that is not a fetch carries no scope.
  for (const auto& [key, grants] : table->allowed) {
    // Every allowed http key is a fetch command listed above, so skipping the prefix leaves only
    // keys that must carry no scope id.
    if (key.starts_with("plugin:http|")) continue;
    for (const auto& g : grants) EXPECT_FALSE(g.scope.has_value()) << key;
  }
}

// The module names come back in lexicographic order, so the comparison checks order as well as
// content. The roomplan manifest's permission ids are also listed sorted. Its default set keeps
// its own order, start before is. The keys at the end are defined by manifests but granted to no
// window, so they must stay out of the allowed table.
TEST(Capabilities, SixteenManifestsWithTheRoomScanPluginsOwn) {
  auto table = build_permission_table();
  std::vector<std::string> modules;
  for (const auto& m : table->manifests) modules.push_back(m.module);
  EXPECT_EQ(modules, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                               "core:resources", "core:tray", "core:webview", "core:window", "http",
                                               "opener", "process", "roomplan", "shell", "updater"}));
  const auto* roomplan = table->manifest("roomplan");
  ASSERT_NE(roomplan, nullptr);
  std::vector<std::string> ids;
  for (const auto& [id, p] : roomplan->permissions) {
    ids.push_back(id);
    // These room-scan permissions carry no description text.
    EXPECT_TRUE(p.description.empty());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-is-room-scan-available", "allow-start-room-scan",
                                           "deny-is-room-scan-available", "deny-start-room-scan"}));
  EXPECT_EQ(roomplan->permissions.at("allow-start-room-scan").allow, std::vector<std::string>{"start_room_scan"});
  EXPECT_EQ(roomplan->permissions.at("deny-is-room-scan-available").deny,
            std::vector<std::string>{"is_room_scan_available"});
  ASSERT_TRUE(roomplan->default_set);
  EXPECT_EQ(roomplan->default_set->permissions,
            (std::vector<std::string>{"allow-start-room-scan", "allow-is-room-scan-available"}));
  const auto* opener = table->manifest("opener");
  ASSERT_NE(opener, nullptr);
  // The opener default scope allows only mail, phone and web URL schemes.
  EXPECT_EQ(opener->permissions.at("allow-default-urls").scope->allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  for (const auto& key : {"plugin:roomplan|start_room_scan", "plugin:roomplan|is_room_scan_available",
                          "plugin:opener|open_url", "plugin:window|set_title", "plugin:shell|execute"}) {
    EXPECT_FALSE(table->allowed.contains(key)) << key;
  }
}

// The same label is passed as both window and webview name. "call-*" matches any label with that
// prefix, including "call-" with an empty rest. "main" matches only itself and is case-sensitive,
// so "Main" and "main2" are refused. A command without the plugin prefix gets Application under
// the same caller, but is refused once the caller's third field is false.
TEST(Capabilities, DecisionsByLabel) {
  auto table = build_permission_table();
  auto decide = [&](std::string_view cmd, std::string_view label) {
    return fw::check_access(table.get(), cmd, fw::AclCaller{label, label, true}).outcome;
  };
  using fw::AclOutcome;
  EXPECT_EQ(decide("plugin:window|close", "call-1"), AclOutcome::Allowed);
  EXPECT_EQ(decide("plugin:window|close", "call-"), AclOutcome::Allowed);
  EXPECT_EQ(decide("plugin:window|close", "main"), AclOutcome::Refused);
  EXPECT_EQ(decide("plugin:window|create", "main"), AclOutcome::Allowed);
  EXPECT_EQ(decide("plugin:window|create", "call-1"), AclOutcome::Refused);
  EXPECT_EQ(decide("plugin:app|name", "Main"), AclOutcome::Refused);
  EXPECT_EQ(decide("plugin:app|name", "main2"), AclOutcome::Refused);
  EXPECT_EQ(fw::check_access(table.get(), "plugin:process|restart", fw::AclCaller{"main", "main", true}).grants.size(),
            2u);
  EXPECT_EQ(decide("spatial_project_get", "main"), AclOutcome::Application);
  EXPECT_EQ(fw::check_access(table.get(), "spatial_project_get", fw::AclCaller{"main", "main", false}).outcome,
            AclOutcome::Refused);
}

}  // namespace
}  // namespace vl::shell
