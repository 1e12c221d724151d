/*
 * Builds the permission table from plugin manifests and capabilities. resolve_capabilities moves
 * the manifests into the table, then uses a Resolver over them to expand each capability entry
 * into concrete permissions, following "default" sets recursively. Each allowed or denied command
 * of each permission becomes one grant under its command_key. A grant carries the capability's
 * window and webview patterns, and a scope id when the permission or the entry defines URL scopes.
 * The keys match the "plugin:<module>|<command>" names that the dispatcher splits.
 */
#include "vl/fw/ipc/permissions.hpp"
#include "vl/base/try.hpp"
#include "vl/fw/ipc/limits.hpp"

#include <unordered_map>

namespace vl::fw {

// A linear scan that returns the first manifest with that module name, or null.
const PermissionManifest* PermissionTable::manifest(std::string_view module) const noexcept {
  for (const auto& m : manifests) {
    if (m.module == module) return &m;
  }
  return nullptr;
}

// "core:" is dropped so that core permissions use the same key as the dispatched name. For
// example, ("core:window", "create") and ("window", "create") both give "plugin:window|create".
std::string command_key(std::string_view module, std::string_view command) {
  constexpr std::string_view CORE_PREFIX = "core:";
  if (module.starts_with(CORE_PREFIX)) module.remove_prefix(CORE_PREFIX.size());
  std::string key("plugin:");
  key.append(module).append("|").append(command);
  return key;
}

namespace {

// A permission found by reference, with the module it belongs to.
struct Resolved {
  // Both pointers refer into the table's manifests vector and stay valid while it is not resized.
  const PermissionManifest* manifest;
  const Permission* permission;
};

// Holds pointers into the manifests vector it was built from, so that vector must not change while
// the Resolver is used.
class Resolver {
public:
  explicit Resolver(const std::vector<PermissionManifest>& manifests) {
    // With duplicate module names, emplace keeps the first manifest and ignores later ones.
    for (const auto& m : manifests) m_modules.emplace(m.module, &m);
  }

  // Expands "<module>:<identifier>" into the permissions it names, in order.
  std::expected<void, std::string> expand(std::string_view reference, std::vector<Resolved>& out,
                                          std::size_t depth = 0) const {
    // The depth grows by one per nested default set, so a set that includes itself ends here
    // instead of recursing forever.
    if (depth > MAX_PERMISSION_SET_DEPTH) {
      return std::unexpected("permission sets nest too deep at " + std::string(reference));
    }
    // The last colon splits the reference, so module names may contain colons:
    // "core:window:allow-create" gives module "core:window" and identifier "allow-create".
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("unqualified permission " + std::string(reference));
    std::string_view module = reference.substr(0, colon);
    std::string_view identifier = reference.substr(colon + 1);
    auto it = m_modules.find(std::string(module));
    if (it == m_modules.end()) return std::unexpected("unknown permission module in " + std::string(reference));
    const PermissionManifest& manifest = *it->second;
    // A permission actually named "default" takes precedence over the manifest's default set.
    if (auto p = manifest.permissions.find(identifier); p != manifest.permissions.end()) {
      out.push_back(Resolved{&manifest, &p->second});
      return {};
    }
    if (identifier == "default" && manifest.default_set) {
      for (const auto& entry : manifest.default_set->permissions) {
        // Unqualified set entries belong to the set's own module; qualified ones may name another
        // module.
        std::string qualified = entry.find(':') == std::string::npos ? manifest.module + ":" + entry : entry;
        VL_TRY(expand(qualified, out, depth + 1));
      }
      return {};
    }
    return std::unexpected("unknown permission " + std::string(reference));
  }

private:
  std::unordered_map<std::string, const PermissionManifest*> m_modules;
};

}  // namespace

std::expected<PermissionTable, std::string> resolve_capabilities(std::vector<PermissionManifest> manifests,
                                                                 const std::vector<Capability>& capabilities) {
  PermissionTable table;
  // The manifests are moved in before the Resolver is built, so its pointers point into the
  // table's own storage.
  table.manifests = std::move(manifests);
  Resolver resolver(table.manifests);
  // Scope ids start at 1 and are unique across the whole table.
  std::uint64_t next_scope = 1;
  for (const auto& capability : capabilities) {
    for (const auto& entry : capability.permissions) {
      std::vector<Resolved> found;
      auto expanded = resolver.expand(entry.permission, found);
      if (!expanded) return std::unexpected(capability.identifier + ": " + expanded.error());
      for (const auto& [manifest, permission] : found) {
        std::optional<UrlScope> scope;
        // The merged scope holds the permission's own patterns first, then the entry's. The allow
        // and deny lists are concatenated, so a deny pattern from either side still refuses.
        if (permission->scope || entry.scope) {
          scope.emplace();
          for (const UrlScope* part :
               {permission->scope ? &*permission->scope : nullptr, entry.scope ? &*entry.scope : nullptr}) {
            if (part == nullptr) continue;
            scope->allow.insert(scope->allow.end(), part->allow.begin(), part->allow.end());
            scope->deny.insert(scope->deny.end(), part->deny.begin(), part->deny.end());
          }
        }
        auto grant_for = [&](std::map<std::string, std::vector<CommandGrant>, std::less<>>& target,
                             const std::string& command) {
          CommandGrant grant{capability.windows, capability.webviews, capability.local_only, std::nullopt};
          if (scope) {
            // Each command gets a fresh id and its own copy of the merged scope. A permission
            // allowing three commands therefore adds three equal scope entries.
            grant.scope = next_scope++;
            table.command_scopes.emplace(*grant.scope, *scope);
          }
          // operator[] creates the command's grant list on first use. Grants then accumulate in
          // capability order.
          target[command_key(manifest->module, command)].push_back(std::move(grant));
        };
        for (const auto& command : permission->allow) grant_for(table.allowed, command);
        for (const auto& command : permission->deny) grant_for(table.denied, command);
      }
    }
  }
  return table;
}

}  // namespace vl::fw
