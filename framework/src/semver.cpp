/*
 * Parses MAJOR.MINOR.PATCH strings with an optional -pre-release and +build into SemVer, checking
 * each part against semantic-versioning rules. It orders two parsed versions by precedence: first
 * the three numbers, then the pre-release identifiers one by one, with the build ignored. The
 * comparison relies on the parser having refused numeric pre-release identifiers with leading
 * zeros.
 */
#include "vl/fw/semver.hpp"

#include <charconv>
#include <optional>

namespace vl::fw {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits only, no leading zero unless it is "0", and it must fit.
std::optional<std::uint64_t> numeric(std::string_view s) {
  // "0" passes and "01" fails. from_chars reports out of range above 2^64-1, so
  // "18446744073709551616" fails too.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers, none empty; in a pre-release a numeric identifier has no leading zero.
bool identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    // With no further dot, npos as the count takes the rest of the string.
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // So "1.0.0-01" fails, while a build of "+01" passes.
    if (pre_release && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool all_digits(std::string_view id) noexcept {
  for (char c : id)
    if (!is_digit(c)) return false;
  return true;
}

// One pre-release identifier against another. Numeric identifiers carry no leading zero (the
// parser refuses them), so a longer one is the larger number whatever its length.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) noexcept {
  const bool a_num = all_digits(a), b_num = all_digits(b);
  // Numeric identifiers rank below alphanumeric ones. Two numbers compare by length first, then
  // digit by digit, so "9" < "10".
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) noexcept {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above every pre-release of itself.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  std::string_view x = a.pre_release, y = b.pre_release;
  for (;;) {
    const auto xd = x.find('.'), yd = y.find('.');
    if (auto c = compare_identifier(x.substr(0, xd), y.substr(0, yd)); c != 0) return c;
    const bool x_more = xd != std::string_view::npos, y_more = yd != std::string_view::npos;
    // When one list runs out with every identifier so far equal, the shorter ranks lower: "alpha"
    // < "alpha.1". Two equal lists compare equal.
    if (!x_more || !y_more) return x_more <=> y_more;
    x.remove_prefix(xd + 1);
    y.remove_prefix(yd + 1);
  }
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const auto fail = [&] { return std::unexpected("not a semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view rest = text;
  // The build is split off first, so a dash inside it is not read as a pre-release: "1.0.0+x-y"
  // has build "x-y" and no pre-release. The first remaining dash starts the pre-release, so
  // "1.0.0-rc-1" has pre-release "rc-1".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!identifiers(v.build, false)) return fail();
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!identifiers(v.pre_release, true)) return fail();
    rest = rest.substr(0, dash);
  }
  const auto d1 = rest.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail();
  const auto major = numeric(rest.substr(0, d1));
  const auto minor = numeric(rest.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = numeric(rest.substr(d2 + 1));
  if (!major || !minor || !patch) return fail();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace vl::fw
