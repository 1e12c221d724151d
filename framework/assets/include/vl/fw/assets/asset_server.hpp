#pragma once
// Answers the application's own pages from the embedded asset table.
//
// Candidates, in order, for a request path p (its leading "/" removed, empty meaning
// "index.html"): "/p", "/p.html", "/p/index.html", then the main page "/index.html". A trailing
// "/" is kept, so "/studio/" falls through to the main page.
//
// An HTML page gets the configured content security policy, extended: every script nonce
// placeholder in the page text becomes a fresh random number, listed in "script-src" as
// 'nonce-N', followed by the page's script hash sources. Style placeholders are never
// replaced and "style-src" never receives a nonce: a nonce there makes the webview ignore
// 'unsafe-inline' and so blocks every inline style the pages use. Our page bridge arrives as a
// user script, not as text in the page, so the pages carry no style placeholder to begin with.
#include "vl/fw/assets/asset_table.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::fw {

// Left in a page's text where an inline script must be allowed by a per-load nonce.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__VL_SCRIPT_NONCE__";

struct AssetRequest {
  // The request URL's path as the webview sends it (percent-encoded); a query or fragment, if
  // the caller left one on, is ignored.
  std::string_view path;
};

struct AssetResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they were set
  std::vector<std::uint8_t> body;
  std::string resolved_key;  // the table key that answered; empty when none did

  const std::string* header(std::string_view name) const noexcept;
};

class AssetServer {
public:
  using NonceSource = std::function<std::uint64_t()>;

  // `policy` is the configured policy text ("name sources; name sources"); empty means no header.
  // `nonces` yields one fresh number per placeholder; the default draws from the OS.
  AssetServer(const AssetTable& table, std::string policy, NonceSource nonces = {});

  AssetResponse serve(const AssetRequest& request) const;

private:
  const AssetTable* m_table;
  std::string m_policy;
  NonceSource m_nonces;
};

// The content type the server gives a key, by its extension (ASCII case ignored).
std::string_view content_type_for(std::string_view key) noexcept;

// `policy` with `sources` appended to its "script-src" directive (one space before each); a
// policy without that directive gets "script-src 'self'" plus the sources as a last directive.
std::string extend_script_src(std::string_view policy, const std::vector<std::string>& sources);

}  // namespace vl::fw
