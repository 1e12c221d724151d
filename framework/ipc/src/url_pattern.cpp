/*
 * Matches absolute URLs against scope patterns. parse splits text into a lowercased scheme, host,
 * port (with the scheme's default port dropped), path, query and fragment. For a URL, missing
 * parts become "/" or empty; for a pattern, they stay unset and match anything.
 * url_pattern_matches compares scheme and hierarchy exactly, then globs the host and the remaining
 * parts. url_scope_allows applies these matches: deny patterns first, then allow patterns, and a
 * URL matched by neither is refused.
 */
#include "vl/fw/ipc/acl.hpp"

#include "vl/base/ascii.hpp"

#include <optional>

namespace vl::fw {
namespace {

// The parts of an absolute URL that scopes compare. For a pattern, an absent part (nullopt)
// matches anything.
struct UrlParts {
  std::string scheme;
  bool hierarchical = false;
  std::string host;
  std::string port;
  std::optional<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool plain_text(std::string_view s) noexcept {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

// An empty result for other schemes means their explicit port is kept as written.
std::string_view default_port(std::string_view scheme) noexcept {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return {};
}

// `is_pattern` keeps "*" as an ordinary character of the text and leaves missing parts free.
std::optional<UrlParts> parse(std::string_view text, bool is_pattern) {
  if (!plain_text(text)) return std::nullopt;
  auto colon = text.find(':');
  // Text without a colon, or starting with one, has no scheme and is rejected.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii::lowered(text.substr(0, colon));
  for (char c : parts.scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) {
    // An opaque address such as "mailto:x" or "tel:1": the whole remainder is its path.
    parts.path = std::string(rest);
    return parts;
  }
  parts.hierarchical = true;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets. Only ":port" may follow the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  // A pattern's port may be "*": any port, the default one included.
  const bool any_port = is_pattern && port == "*";
  for (char c : port) {
    if ((c < '0' || c > '9') && !any_port) return std::nullopt;
  }
  parts.host = ascii::lowered(host);
  parts.port = port == default_port(parts.scheme) ? std::string() : std::string(port);

  // The fragment is cut off before the query is looked for, so "/p?q#f?x" gives query "q" and
  // fragment "f?x".
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.empty()) {
    parts.path = std::string(rest);
  } else if (!is_pattern) {
    parts.path.emplace(1, '/');
  }
  if (!is_pattern) {
    if (!parts.query) parts.query = std::string();
    if (!parts.fragment) parts.fragment = std::string();
  }
  return parts;
}

bool part_matches(const std::optional<std::string>& pattern, const std::optional<std::string>& value) noexcept {
  if (!pattern) return true;
  return value && glob_match(*pattern, *value);
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) noexcept {
  auto p = parse(pattern, true);
  auto u = parse(url, false);
  if (!p || !u) return false;
  if (p->scheme != u->scheme || p->hierarchical != u->hierarchical) return false;
  if (p->hierarchical) {
    if (!glob_match(p->host, u->host)) return false;
    // A "*" pattern port accepts any port. Any other pattern port must equal the URL's normalized
    // one, so an empty pattern port accepts only the default.
    if (p->port != "*" && p->port != u->port) return false;
  }
  return part_matches(p->path, u->path) && part_matches(p->query, u->query) && part_matches(p->fragment, u->fragment);
}

bool url_scope_allows(const UrlScope& scope, std::string_view url) noexcept {
  // One matching deny pattern refuses the URL, whatever the allow list says. An empty allow list
  // refuses everything.
  for (const auto& pattern : scope.deny) {
    if (url_pattern_matches(pattern, url)) return false;
  }
  for (const auto& pattern : scope.allow) {
    if (url_pattern_matches(pattern, url)) return true;
  }
  return false;
}

}  // namespace vl::fw
