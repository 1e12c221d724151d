#include "vl/shell/process.hpp"

#include "vl/fw/fatal.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace vl::shell {

void repair_standard_descriptors() noexcept {
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = -1;
    if (null_fd >= 0) opened = dup2(null_fd, fd);
    if (opened != fd) {
      // open() returns the lowest free descriptor, which is `fd` itself here.
      opened = open("/dev/null", O_RDWR);
      if (opened < 0) std::abort();
      if (opened != fd) {
        if (dup2(opened, fd) != fd) std::abort();
        close(opened);
        opened = fd;
      }
    }
    null_fd = opened;
  }
}

void ignore_sigpipe() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) fw::fatal("failed to ignore SIGPIPE");
}

void forbid_core_dumps() noexcept {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fw::fatal("failed to mark the process non-dumpable");
}

}  // namespace vl::shell
