#pragma once
// The access decision of the page bridge, taken for every page request after its key check and
// before anything else runs.
#include "vl/fw/ipc/permissions.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vl::fw {

// Wildcard match of a whole label: "*" stands for any run of characters (the empty run too);
// every other character matches itself, byte for byte.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// A caller is local only when the webview's current address lies in the application's origin
// AND the request's Origin is exactly that origin. The address alone is not enough: a page of
// another origin framed inside one of our pages shares our webview's address but not its Origin.
bool is_local_caller(std::string_view webview_url, std::string_view request_origin,
                     std::string_view app_origin) noexcept;

struct AclCaller {
  std::string_view window;   // label of the window holding the calling webview
  std::string_view webview;  // label of the calling webview
  bool local = false;
};

enum class AclOutcome {
  Application,  // an application command from a local page: goes to the command dispatcher
  Allowed,      // a framework or plugin command with matching grants
  Refused,      // nothing may run
};

struct AclDecision {
  AclOutcome outcome = AclOutcome::Refused;
  // The grants that matched (Allowed only); they point into the table, which outlives the call.
  std::vector<const CommandGrant*> grants;
};

// `table` may be null (no capabilities at all): then only application commands from local pages
// pass.
AclDecision check_access(const PermissionTable* table, std::string_view command, const AclCaller& caller);

// The refusal answer, a JSON string: "Command <command> not allowed by ACL". The name is the
// page's own bytes, cited through `json::quoted` (replaced where not UTF-8, cut when long).
std::string acl_refusal_answer(std::string_view command);

// URL scopes: a URL is allowed when no deny pattern matches it and at least one allow pattern
// does. Patterns compare by component: scheme and host exactly (case-insensitive, "*" allowed
// in the host), the port exactly (default ports written or not; a pattern's port "*" takes any
// port), the path with "*" standing for any run of characters, "/" included. A pattern that ends
// before its path, query or fragment leaves that part free. URLs that are not plain absolute
// addresses (white space, control characters, backslashes) match nothing.
bool url_pattern_matches(std::string_view pattern, std::string_view url) noexcept;
bool url_scope_allows(const UrlScope& scope, std::string_view url) noexcept;

}  // namespace vl::fw
