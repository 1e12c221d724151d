// The process the install tests kill, starve of disk or run without rights: the real install,
// its answer printed as one line ("ok" or the answer text).
//
//   vl_updater_install_child <mode> <archive> <signature> <key> <executable>
//
// modes:  install        install as it is
//         kill-at:<n>    SIGKILL itself before install step n (0, 1, 2)
//         fsize:<bytes>  files may not grow past <bytes> (a full disk, as the writer sees it)
//         as-nobody      when started as root, become the user nobody first
#include "vl/fw/updater/install.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace vl::fw::updater;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <mode> <archive> <signature> <key> <executable>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  auto key = parse_update_key(argv[4]);
  if (!key) {
    std::printf("bad key: %s\n", key.error().c_str());
    return 2;
  }
  InstallTarget target{argv[5]};
  if (mode.starts_with("kill-at:")) {
    const int at = std::atoi(mode.c_str() + 8);
    target.fault = [at](InstallStep step) {
      if (static_cast<int>(step) == at) ::raise(SIGKILL);
      return std::error_code();
    };
  } else if (mode.starts_with("fsize:")) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t bytes = std::strtoull(mode.c_str() + 6, nullptr, 10);
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  } else if (mode == "as-nobody") {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      std::printf("cannot become nobody\n");
      return 3;
    }
  } else if (mode != "install") {
    return 2;
  }
  auto done = install_update(argv[2], *key, argv[3], target);
  std::printf("%s\n", done ? "ok" : done.error().message().c_str());
  return 0;
}
