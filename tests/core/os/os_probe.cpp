// The child of the spawn tests.
//   describe <file>          writes what it inherited to <file>: signal dispositions that are not
//                            the default, blocked signals, open descriptors and what 0-2 are,
//                            working folder, whether it leads its process group, its environment
//   echo                     copies stdin to stdout, writes "to stderr" on stderr, exits 3
//   wait-stdin               reads stdin until it ends, then exits 0
//   atomic-writer <target> <temp>
//                            replaces <target> again and again with one of two 64 KiB contents,
//                            until it is killed
// Started under the name "xdg-open" it stands in for the desktop's opener: it writes the same
// report, plus its arguments, to the file named by VL_PROBE_REPORT (whole or not at all).
#include "vl/os/files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

std::string kind_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return "null";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// A sanitizer runtime in this probe installs its own crash handlers before main; those say nothing
// about what the parent passed on.
bool sanitizer_handles(int sig) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
#else
  (void)sig;
  return false;
#endif
}

int describe(const char* out_path, const std::string& args = {}) {
  std::string report = args;
  report += "handled:";
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sig == SIGKILL || sig == SIGSTOP || sanitizer_handles(sig) || ::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_DFL) report += " " + std::to_string(sig);
  }
  report += "\nblocked:";
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigismember(&mask, sig) == 1) report += " " + std::to_string(sig);
  }
  // Descriptors are listed before the report file is opened, so it is not among them.
  report += "\nfds:";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) report += " " + std::to_string(fd);
  }
  report += "\nstdio: " + kind_of(0) + " " + kind_of(1) + " " + kind_of(2);
  char cwd[4096] = {};
  report += "\ncwd: " + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?");
  report += std::string("\nleader: ") + (::getpgrp() == ::getpid() ? "yes" : "no");
  report += "\nenv:";
  for (char** entry = environ; *entry != nullptr; ++entry) report += std::string(" ") + *entry;
  report += "\n";
  // Written beside the report and renamed onto it, so that a reader waiting for the report never
  // sees half of it.
  std::string part = std::string(out_path) + ".part";
  FILE* out = std::fopen(part.c_str(), "we");
  if (out == nullptr) return 2;
  std::fwrite(report.data(), 1, report.size(), out);
  if (std::fclose(out) != 0) return 2;
  return std::rename(part.c_str(), out_path) == 0 ? 0 : 2;
}

// The opener's stand-in: every argument, each on a line of its own, then the report.
int opener(int argc, char** argv) {
  const char* report = std::getenv("VL_PROBE_REPORT");
  if (report == nullptr) return 2;
  std::string args = "pid: " + std::to_string(::getpid()) + "\nargc: " + std::to_string(argc) + "\n";
  for (int i = 1; i < argc; ++i) args += "arg: " + std::string(argv[i]) + "\n";
  return describe(report, args);
}

int echo() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    if (::write(1, buf, static_cast<std::size_t>(n)) != n) return 4;
  }
  static constexpr char ERR[] = "to stderr";
  if (::write(2, ERR, sizeof ERR - 1) < 0) return 4;
  return 3;
}

int wait_stdin() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

int atomic_writer(const char* target, const char* temp) {
  std::vector<std::uint8_t> a(64 * 1024, 'a'), b(64 * 1024, 'b');
  for (unsigned long i = 0;; ++i) {
    auto written = vl::os::write_file_atomic({target, temp, 0600}, i % 2 == 0 ? a : b);
    if (!written) return 5;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view self = argc > 0 ? argv[0] : "";
  if (self == "xdg-open" || self.ends_with("/xdg-open")) return opener(argc, argv);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "describe" && argc == 3) return describe(argv[2]);
  if (mode == "echo") return echo();
  if (mode == "wait-stdin") return wait_stdin();
  if (mode == "atomic-writer" && argc == 4) return atomic_writer(argv[2], argv[3]);
  return 64;
}
