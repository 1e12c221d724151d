/*
 * Decides whether a page's call may run. Application commands from a local caller go straight to
 * the dispatcher. Every other command is looked up in the permission table: any matching deny
 * grant refuses it, and each matching allow grant is collected for the command to consult.
 * is_local_caller supplies the local flag by comparing the webview address and the request Origin
 * with the application origin.
 */
#include "vl/fw/ipc/acl.hpp"

#include "vl/json/quoted.hpp"

namespace vl::fw {

namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// A local_only grant applies only to local callers. A grant with empty windows and webviews lists
// matches no caller.
bool grant_matches(const CommandGrant& grant, const AclCaller& caller) noexcept {
  if (grant.local_only && !caller.local) return false;
  for (const auto& pattern : grant.windows) {
    if (glob_match(pattern, caller.window)) return true;
  }
  for (const auto& pattern : grant.webviews) {
    if (glob_match(pattern, caller.webview)) return true;
  }
  return false;
}

}  // namespace

bool is_local_caller(std::string_view webview_url, std::string_view request_origin,
                     std::string_view app_origin) noexcept {
  // The Origin must equal the application origin exactly, and an empty application origin makes no
  // caller local.
  if (app_origin.empty() || request_origin != app_origin) return false;
  if (!webview_url.starts_with(app_origin)) return false;
  // "vlapp://localhost.example/" or "vlapp://localhost:1/" are other origins.
  std::string_view after = webview_url.substr(app_origin.size());
  return after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#';
}

AclDecision check_access(const PermissionTable* table, std::string_view command, const AclCaller& caller) {
  AclDecision decision;
  // The application's own commands have no permission entries: from the application's own
  // pages they go to the dispatcher, which applies each command's window rule itself.
  if (!command.starts_with(PLUGIN_PREFIX) && caller.local) {
    decision.outcome = AclOutcome::Application;
    return decision;
  }
  // Without a table, every command that is not an application command from a local caller is
  // refused, plugin commands included.
  if (table == nullptr) return decision;
  // Deny comes first: one matching deny grant refuses the call even when allow grants also match.
  if (auto denied = table->denied.find(command); denied != table->denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_matches(grant, caller)) return decision;
    }
  }
  auto allowed = table->allowed.find(command);
  if (allowed == table->allowed.end()) return decision;
  for (const auto& grant : allowed->second) {
    // These are pointers into the table's grant vectors, valid only while the table stays
    // unchanged.
    if (grant_matches(grant, caller)) decision.grants.push_back(&grant);
  }
  if (!decision.grants.empty()) decision.outcome = AclOutcome::Allowed;
  return decision;
}

std::string acl_refusal_answer(std::string_view command) {
  return json::quoted("Command ", command, " not allowed by ACL");
}

}  // namespace vl::fw
