#include "target.hpp"

#include "vl/base/ascii.hpp"
#include "vl/fw/ipc/acl.hpp"

namespace vl::fw::http {
namespace {

// Page addresses and Location values alike: spaces and bytes outside ASCII are percent-encoded
// (as a browser sends them), everything else is kept.
constexpr unsigned int SET_FLAGS = CURLU_URLENCODE;

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// The part, or nothing when the handle does not hold it.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned int flags = 0) {
  CurlText out;
  if (curl_url_get(h, which, &out.p, flags) != CURLUE_OK || out.p == nullptr) return std::nullopt;
  return std::string(out.p);
}

bool present(CURLU* h, CURLUPart which) {
  CurlText out;
  return curl_url_get(h, which, &out.p, 0) == CURLUE_OK;
}

}  // namespace

std::optional<Target> Target::finish(CURLU* raw) {
  std::unique_ptr<CURLU, Free> handle(raw);
  if (curl_url_set(raw, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(raw, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  // Present at all, even empty ("https://@host/"): the address carries credentials of some kind.
  if (present(raw, CURLUPART_USER) || present(raw, CURLUPART_PASSWORD) || present(raw, CURLUPART_OPTIONS)) {
    return std::nullopt;
  }
  auto host = part(raw, CURLUPART_HOST);
  auto text = part(raw, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!host || host->empty() || !text) return std::nullopt;
  Target target;
  target.m_handle = std::move(handle);
  target.m_text = std::move(*text);
  target.m_origin = *scheme + "://" + ascii::lowered(*host);
  if (auto port = part(raw, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) target.m_origin += ":" + *port;
  return target;
}

std::optional<Target> Target::parse(std::string_view text) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  // curl_url_set takes a NUL-terminated text: one with a NUL inside would be read shorter.
  std::string copy(text);
  if (copy.find('\0') != std::string::npos || curl_url_set(h, CURLUPART_URL, copy.c_str(), SET_FLAGS) != CURLUE_OK) {
    curl_url_cleanup(h);
    return std::nullopt;
  }
  return finish(h);
}

std::optional<Target> Target::resolve(std::string_view location) const {
  CURLU* h = curl_url_dup(m_handle.get());
  if (h == nullptr) return std::nullopt;
  std::string copy(location);
  if (copy.empty() || copy.find('\0') != std::string::npos ||
      curl_url_set(h, CURLUPART_URL, copy.c_str(), SET_FLAGS) != CURLUE_OK) {
    curl_url_cleanup(h);
    return std::nullopt;
  }
  return finish(h);
}

bool scopes_allow(const std::vector<UrlScope>& scopes, const Target& target) {
  for (const UrlScope& scope : scopes) {
    if (url_scope_allows(scope, target.text())) return true;
  }
  return false;
}

}  // namespace vl::fw::http
