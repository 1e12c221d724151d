/*
 * Parses an absolute http(s) address by cutting it at "://", then at the first '/' into authority
 * and path, then at the last ':' into host and port, and rebuilds its text from those parts.
 */
#include "vl/shell/config/compiled_config.hpp"

#include <charconv>

namespace vl::shell {

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto fail = [&] { return std::unexpected("not an http(s) address: " + std::string(text)); };
  Url url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail();
  url.scheme = std::string(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return fail();

  std::string_view rest = text.substr(sep + 3);
  const auto path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  url.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  // Bytes up to space, and DEL, fail, so a path holding a space or a control character is refused.
  for (char c : url.path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail();

  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    std::uint32_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port digits must make up all of the rest and lie from 1 to 65535: "h:" and "h:0" both
    // fail.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      return fail();
    url.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return fail();
  for (char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return fail();
  }
  url.host = std::string(authority);
  url.text = url.scheme + "://" + url.host + (url.port ? ":" + std::to_string(*url.port) : "") + url.path;
  return url;
}

}  // namespace vl::shell
