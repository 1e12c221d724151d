// A process of its own for the host-service tests:
//   save-loop            saves chart "k" again and again, alternating two 64 KiB contents, until
//                        it is killed
//   store-loop           stores the session again and again, alternating two 64 KiB values,
//                        until it is killed
//   no-home              runs every command with no way to name the Documents folder (HOME unset,
//                        and a user id without a passwd entry in a user namespace of its own) and
//                        prints each answer on a line; exits 77 when no namespace can be made
#include "limits.hpp"
#include "vl/host/commands.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A uid that no passwd entry names, in a user namespace of our own.
bool become_nobody_known() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  return write_proc("/proc/self/setgroups", "deny") &&
         write_proc("/proc/self/uid_map", "3999999 " + std::to_string(uid) + " 1") &&
         write_proc("/proc/self/gid_map", "3999999 " + std::to_string(gid) + " 1");
}

void line(const std::string& text) { std::printf("%s\n", text.c_str()); }

// An answer as "<JSON text>", or "error: <JSON text>".
void line(const vl::fw::Answer& answer) { line(answer.ok ? answer.json : "error: " + answer.json); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vl::host;
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  if (mode == "save-loop") {
    for (unsigned i = 0;; ++i) (void)save_chart_file("k", i % 2 == 0 ? a : b);
  }
  if (mode == "store-loop") {
    StoreState store;
    const std::string session(SESSION_KEY);
    for (unsigned i = 0;; ++i)
      (void)vl_store_set(store, session, vl::crypto::SecretBytes::from_text(i % 2 == 0 ? a : b));
  }
  if (mode == "no-home") {
    if (!become_nobody_known()) return 77;
    ::unsetenv("HOME");
    StoreState store;
    const std::string session(SESSION_KEY);
    bool opener_called = false;
    line(vl_paths());
    line(open_vl_folder_with(std::nullopt, [&](std::string_view) { return opener_called = true; }));
    line(opener_called ? "opener called" : "opener not called");
    line(save_chart_file("x", "1"));
    line(save_session_file("x", "1"));
    line(delete_chart_file("x"));
    line(delete_session_file("x"));
    line(list_chart_files());
    line(list_session_files());
    line(list_chart_roster_files());
    line(vl_store_get(store, session));
    line(vl_store_set(store, session, vl::crypto::SecretBytes::from_text("v")));
    line(vl_store_delete(store, session));
    line(vl_store_delete(store, "other"));
    line(vl_secret_get_or_create(store));
    return 0;
  }
  return 2;
}
