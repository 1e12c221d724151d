#pragma once
// The address a request goes to. It is parsed once, by libcurl's own URL parser, and that parsed
// handle is what libcurl is given for the transfer; the scope check reads the handle's own
// normalised text. So the address that passed the scope is the address requested: no second
// parser can read the page's text differently (a "\@", a "#@", an encoded host name).
#include "vl/fw/ipc/permissions.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::fw::http {

class Target {
public:
  // An absolute http or https address without user name, password or login options. The
  // fragment is dropped (it is never sent). Nothing for anything else.
  static std::optional<Target> parse(std::string_view text);

  // The address a Location header names, relative to this one, under the same rules.
  std::optional<Target> resolve(std::string_view location) const;

  // The normalised address: lower-case scheme, dot segments removed, the default port left out,
  // bytes outside ASCII and spaces percent-encoded, no fragment. This is what a scope is checked
  // against and what the page is told the address was.
  const std::string& text() const noexcept { return m_text; }
  // scheme://host[:port], host in lower case: what decides whether a redirect leaves the origin.
  const std::string& origin() const noexcept { return m_origin; }
  // The parsed handle for CURLOPT_CURLU; it lives as long as this target.
  CURLU* handle() const noexcept { return m_handle.get(); }

private:
  static std::optional<Target> finish(CURLU* handle);

  struct Free {
    void operator()(CURLU* h) const noexcept { curl_url_cleanup(h); }
  };
  std::unique_ptr<CURLU, Free> m_handle;
  std::string m_text;
  std::string m_origin;
};

// True when one of `scopes` allows the target's normalised address.
bool scopes_allow(const std::vector<UrlScope>& scopes, const Target& target);

}  // namespace vl::fw::http
