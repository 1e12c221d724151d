#include "vl/fw/opener.hpp"

#include "vl/os/spawn.hpp"
#include "vl/os/thread.hpp"

#include <string>
#include <system_error>
#include <thread>

namespace vl::fw {

namespace {

constexpr const char* OPENER = "xdg-open";

bool is_word_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

}  // namespace

bool is_openable_url(std::string_view url) noexcept {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    return rest.size() >= 2 && is_word_byte(static_cast<unsigned char>(rest[0])) && rest[1] != '\n';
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
