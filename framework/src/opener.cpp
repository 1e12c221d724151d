#include "vl/fw/opener.hpp"

#include "vl/os/spawn.hpp"
#include "vl/os/thread.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vl::fw {

namespace {

constexpr const char* OPENER = "xdg-open";

// The pattern's \w on a decoded character, as Unicode regular expressions read it: alphabetic
// characters, marks, decimal digits, connector punctuation and the two joiners. An arrow, a
// dash or any other symbol or punctuation is not one, in ASCII or beyond.
bool is_word_character(UChar32 c) noexcept {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION: return true;
    default: return false;
  }
}

}  // namespace

bool is_openable_url(std::string_view url) noexcept {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(rest.size(), INT32_MAX));
    // One word character, then one more character of any kind but a line feed (text that is not
    // UTF-8 is neither).
    std::int32_t at = 0;
    UChar32 first = 0;
    U8_NEXT(bytes, at, length, first);
    if (!is_word_character(first) || at >= length) return false;
    UChar32 second = 0;
    U8_NEXT(bytes, at, length, second);
    return second >= 0 && second != '\n';
  }
  return false;
}

bool open_with_system(std::string_view target) {
  if (target.empty() || target.starts_with('-') || target.find('\0') != std::string_view::npos) return false;
  os::SpawnRequest request;
  request.program = OPENER;
  request.search_path = true;
  request.argv = {OPENER, std::string(target)};
  request.env = os::current_environment();
  // Its messages go where ours go; it never reads from us.
  request.stdio = {os::Stdio::Null, os::Stdio::Inherit, os::Stdio::Inherit};
  auto child = os::spawn(request);
  if (!child) return false;
  // The opener may run as long as the program it hands over to, so it is waited for on a thread
  // of its own, never on the caller's (the main loop's).
  try {
    std::thread([pid = child->pid] {
      os::set_thread_name("vl-opener-wait");
      (void)os::wait_pid(pid);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the child stays a zombie until we exit, which costs one process
    // slot; it has started all the same.
  }
  return true;
}

}  // namespace vl::fw
