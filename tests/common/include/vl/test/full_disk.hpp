#pragma once
// A full disk as this process meets it: while a FullDisk lives, no file the process writes may
// grow past the given size, and a write past it fails with EFBIG (SIGXFSZ, which would otherwise
// end the process, is ignored meanwhile). The limit is the whole process's: nothing else should
// be writing files while it holds.
#include <csignal>

#include <sys/resource.h>

namespace vl::test {

class FullDisk {
public:
  explicit FullDisk(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &m_signal) != 0) return;
    m_signal_saved = true;
    if (::getrlimit(RLIMIT_FSIZE, &m_limit) != 0) return;
    struct rlimit small = m_limit;
    small.rlim_cur = bytes;
    m_active = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FullDisk() {
    if (m_active) ::setrlimit(RLIMIT_FSIZE, &m_limit);
    if (m_signal_saved) ::sigaction(SIGXFSZ, &m_signal, nullptr);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Whether the limit is in force (check it before relying on the failure).
  bool active() const noexcept { return m_active; }

private:
  struct sigaction m_signal {};
  struct rlimit m_limit {};
  bool m_signal_saved = false;
  bool m_active = false;
};

}  // namespace vl::test
