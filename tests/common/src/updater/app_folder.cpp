/*
 * Builds a fake installed app in two forms for updater tests: a folder on disk, and a gzip'd tar
 * holding the same executable, sidecar and resources file, each naming the given version in its
 * content. snapshot turns a folder into a map from relative path to a type, permission and content
 * description, so a test can compare two trees with one equality. run_program runs a command and
 * returns its standard output, with its exit status through an optional pointer.
 */
#include "vl/test/updater/app_folder.hpp"

#include "vl/os/spawn.hpp"

#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace vl::fw::updater::testing {

namespace fs = std::filesystem;

// The script prints only the version, so running the installed executable shows which version is
// in place.
std::string executable_script(std::string_view version) { return "#!/bin/sh\necho " + std::string(version) + "\n"; }

namespace {
void write(const fs::path& path, std::string_view content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  ::chmod(path.c_str(), mode);
}
}  // namespace

// Writes the same names, contents and file modes that app_tar puts in its archive.
void make_app_folder(const fs::path& dir, std::string_view version) {
  fs::create_directories(dir / "resources");
  ::chmod(dir.c_str(), 0755);
  write(dir / EXECUTABLE, executable_script(version), 0755);
  write(dir / SIDECAR, "#!/bin/sh\necho engine " + std::string(version) + "\n", 0755);
  write(dir / "resources" / "app.txt", "resources of " + std::string(version) + "\n", 0644);
}

TarBuilder app_tar(std::string_view version) {
  TarBuilder t;
  t.folder("./")
      .file("./" + std::string(EXECUTABLE), executable_script(version), 0755)
      .file("./" + std::string(SIDECAR), "#!/bin/sh\necho engine " + std::string(version) + "\n", 0755)
      .folder("./resources/")
      .file("./resources/app.txt", "resources of " + std::string(version) + "\n", 0644);
  return t;
}

std::string app_archive(std::string_view version) { return gzip(app_tar(version).finish()); }

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing path, a plain file or a symlink to a folder gives an empty map rather than an error.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    // lstat describes a link by itself and not by its target; an entry that vanishes during the
    // walk is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::string rel = fs::relative(it->path(), dir).string();
    char mode[8];
    // Only the permission bits, as four octal digits: a file whose st_mode is 0100755 gives 0755.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string desc;
    if (S_ISLNK(st.st_mode)) {
      desc = "link -> " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      desc = std::string("folder ") + mode;
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      // A regular file's description carries its whole content, for example "file 0644 resources
      // of 2.0\n".
      desc = std::string("file ") + mode + " " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      desc = std::string("other ") + mode;
    }
    out[rel] = desc;
  }
  return out;
}

std::string run_program(const std::vector<std::string>& argv, int* status) {
  os::SpawnRequest request;
  request.program = argv.at(0);
  // A bare name such as sh is looked up on PATH, and anything with a slash is used as given; an
  // empty argv throws from at().
  request.search_path = argv.at(0).find('/') == std::string::npos;
  request.argv = argv;
  request.env = os::current_environment();
  // Standard input is null, standard output is piped back here, and standard error goes to the
  // test's own.
  request.stdio = {os::Stdio::Null, os::Stdio::Pipe, os::Stdio::Inherit};
  auto child = os::spawn(request);
  if (!child) {
    if (status != nullptr) *status = -1;
    return {};
  }
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = os::read_some(child->out.get(), buf);
    // Reading stops at end of output or on a read error; the wait then reaps the child, and a
    // failed spawn or wait reports status -1.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto waited = os::wait_pid(child->pid);
  if (status != nullptr) *status = waited ? *waited : -1;
  return out;
}

}  // namespace vl::fw::updater::testing
