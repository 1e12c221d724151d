// Started with some standard descriptors closed: repairs them as the application's entry does,
// then reports where the descriptors point and which number a new file gets.
#include "vl/shell/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vl::shell::repair_standard_descriptors();
  struct stat null_st {};
  stat("/dev/null", &null_st);
  std::string report;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    bool is_null = fstat(fd, &st) == 0 && st.st_rdev == null_st.st_rdev && S_ISCHR(st.st_mode);
    int flags = fcntl(fd, F_GETFL);
    bool rw = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
    report += std::to_string(fd) + (is_null ? ":null" : ":other") + (rw ? ":rw " : ":- ");
  }
  int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  report += "next:" + std::to_string(out);
  if (out < 0) return 3;
  if (write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 4;
  close(out);
  return 0;
}
