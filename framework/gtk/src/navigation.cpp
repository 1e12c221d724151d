#include "vl/fw/gtk/gtk_backend.hpp"

namespace vl::fw::gtk {

namespace {

// A word character as the opener's rule means it: ASCII letters, digits and "_", and any
// non-ASCII character (a UTF-8 lead or continuation byte), since the rule is Unicode-aware.
bool is_word_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

}  // namespace

bool is_openable_url(std::string_view url) noexcept {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    // One word character, then at least one more character that is not a line break.
    return rest.size() >= 2 && is_word_byte(static_cast<unsigned char>(rest[0])) && rest[1] != '\n';
  }
  return false;
}

bool is_app_url(std::string_view url) noexcept {
  std::string_view origin = APP_ORIGIN;
  if (!url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool may_use_media(std::string_view window_label) noexcept {
  return window_label == "main" || window_label.starts_with("call-");
}

}  // namespace vl::fw::gtk
