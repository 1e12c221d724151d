#include "vl/shell/process.hpp"

#include "vl/fw/fatal.hpp"
#include "vl/memory/pool.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace vl::shell {

namespace {

// Only the system allocator is told anything: under a sanitizer, the sanitizer's allocator owns the
// memory, and the pool runs without the hook.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void return_memory_after_large_call() noexcept {
  // The system allocator keeps what a thread frees in that thread's own pool, and moves the size
  // from which it maps a block for itself up to the largest block freed so far: after a few large
  // calls every worker would hold tens of megabytes that no trim reaches (the free space at the
  // top of a thread's pool goes back only past a threshold that grew with it). From the first
  // large call on, blocks from OWN_MAPPING_BYTES (twice the JSON core's largest block, which it
  // keeps in a pool of its own) are mapped for themselves and unmapped when freed. A process that
  // never makes a large call keeps the allocator's own policy.
  static std::once_flag fixed;
  std::call_once(fixed, [] {
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(memory::OWN_MAPPING_BYTES));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * memory::OWN_MAPPING_BYTES));
  });
  // What the call left free in the threads' pools goes back to the system too.
  (void)::malloc_trim(0);
}
#endif

}  // namespace

void configure_process_memory() noexcept {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  memory::configure_pool({.after_large_call = return_memory_after_large_call});
#endif
}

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
