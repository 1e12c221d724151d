#pragma once
// The permission table of the page bridge: which framework and plugin commands a window may
// call, with the URL scopes of the grants that carry one. It is resolved once, at start-up, from
// the permission manifests of the framework's modules and plugins and from the application's
// capabilities, and never changes afterwards.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::fw {

// An allow list and a deny list of URL patterns (the page sees each as {"url": pattern}).
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// One way a command may be reached: from a window whose label matches one of `windows` (or a
// webview whose label matches one of `webviews`), from the application's own pages only when
// `local_only`, with the URL scope `scope` when the command takes one.
struct CommandGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local_only = true;
  std::optional<std::uint64_t> scope;
};

// "allow-<command>" / "deny-<command>" and their like: the commands a permission allows or
// denies within its module, with an optional URL scope.
struct Permission {
  std::string identifier;
  std::string description;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<UrlScope> scope;
};

// A named list of permissions. An entry is an identifier of the same manifest, or
// "<module>:<identifier>" for another module's permission or set.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

// What one module ("core:window", "http", "roomplan", ...) declares.
struct PermissionManifest {
  std::string module;
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
};

// A capability names windows and the permissions they get. `scope` on an entry is added to the
// scope of every grant that the entry produces.
struct CapabilityEntry {
  std::string permission;  // "<module>:<identifier>", "<module>:default" or "<module>:<set>"
  std::optional<UrlScope> scope;
};
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local_only = true;
  std::vector<CapabilityEntry> permissions;
};

class PermissionTable {
public:
  // Command key (the name on the bridge, "plugin:<module>|<command>") to its grants.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, UrlScope> command_scopes;
  std::map<std::uint64_t, UrlScope> global_scopes;
  std::vector<PermissionManifest> manifests;

  const PermissionManifest* manifest(std::string_view module) const noexcept;
};

// The bridge name of a module's command: "core:window" + "close" -> "plugin:window|close",
// "http" + "fetch" -> "plugin:http|fetch".
std::string command_key(std::string_view module, std::string_view command);

// Resolves the capabilities, in order, against the manifests. Grants are appended per command
// key in capability order; each grant that carries a scope gets the next scope id (from 1).
// Nothing is merged or de-duplicated: a permission named twice gives two grants. An unknown
// module, permission or set, or sets nested too deep, fail the resolution.
std::expected<PermissionTable, std::string> resolve_capabilities(std::vector<PermissionManifest> manifests,
                                                                 const std::vector<Capability>& capabilities);

}  // namespace vl::fw
