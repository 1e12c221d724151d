/*
 * Holds the checks a page's request must pass and the error texts it may get back. Method and
 * header names must be HTTP tokens, and some methods are refused whatever their case. Header
 * values may not hold line breaks or NUL, and header names the client sets itself are refused.
 * Response header names are matched against Set-Cookie and Set-Cookie2.
 */
#include "vl/fw/http/request.hpp"

#include "vl/base/ascii.hpp"
#include "vl/json/quoted.hpp"

#include <array>

namespace vl::fw::http {
namespace {

bool has_line_break_or_nul(std::string_view text) noexcept {
  // The explicit length 3 keeps the NUL in the set; the one-argument constructor would stop at it
  // and search only for CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

constexpr std::array<std::string_view, 5> CLIENT_HEADERS = {"Host", "Cookie", "Content-Length", "Transfer-Encoding",
                                                            "Connection"};

}  // namespace

std::string FetchError::text() const {
  switch (kind) {
    case Kind::OutOfScope: return std::string(OUT_OF_SCOPE_PREFIX) + detail;
    case Kind::InvalidHeader: return std::string(INVALID_HEADER_TEXT);
    case Kind::InvalidMethod: return std::string(INVALID_METHOD_TEXT);
    case Kind::UnknownId: return std::string(UNKNOWN_ID_TEXT);
    case Kind::Failed: return std::string(FAILED_PREFIX) + detail;
  }
  // Reached only for a kind value outside the enumerators, which yields empty text.
  return {};
}

std::string FetchError::json() const {
  if (kind == Kind::OutOfScope) return json::quoted(OUT_OF_SCOPE_PREFIX, detail, "");
  return json::quoted_whole(text());
}

bool is_http_token(std::string_view text) noexcept {
  // An empty text is refused. For example, "X-Id" passes, while "X Id" fails on the space, which
  // is not among the fifteen allowed marks.
  if (text.empty()) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool method_allowed(std::string_view method) noexcept {
  if (!is_http_token(method)) return false;
  // Compared without regard to case, so "connect" is refused as well as "CONNECT".
  for (std::string_view forbidden : {"CONNECT", "TRACE", "TRACK"}) {
    if (ascii::equal_ignoring_case(method, forbidden)) return false;
  }
  return true;
}

bool headers_allowed(const HeaderList& headers) noexcept {
  for (const auto& [name, value] : headers) {
    // An empty list passes. Values are checked only for CR, LF and NUL, so other control bytes are
    // let through.
    if (!is_http_token(name) || has_line_break_or_nul(value)) return false;
    for (std::string_view own : CLIENT_HEADERS) {
      if (ascii::equal_ignoring_case(name, own)) return false;
    }
  }
  return true;
}

bool hidden_response_header(std::string_view name) noexcept {
  return ascii::equal_ignoring_case(name, "Set-Cookie") || ascii::equal_ignoring_case(name, "Set-Cookie2");
}

}  // namespace vl::fw::http
