#include "vl/os/files.hpp"

#include "vl/base/try.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::os {
namespace fs = std::filesystem;

namespace {

std::unexpected<ReadError> read_failed(ReadFailure failure, std::error_code cause = {}) {
  return std::unexpected(ReadError{failure, cause});
}

enum class FinalLink : std::uint8_t { Refuse, Follow };

// The file itself, opened for reading: never blocking on a FIFO or a device put in the file's
// place, and only when it is a regular file. A final link is refused, or followed only when it
// leads to a regular file.
std::expected<Fd, ReadError> open_regular(const fs::path& path, struct stat& st, FinalLink link = FinalLink::Refuse) {
  if (link == FinalLink::Follow) {
    if (::stat(path.c_str(), &st) != 0) {
      const std::error_code cause = last_error();
      return read_failed(cause.value() == ENOENT ? ReadFailure::Absent : ReadFailure::Io, cause);
    }
    if (!S_ISREG(st.st_mode)) return read_failed(ReadFailure::NotRegular);
  }
  const int no_follow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  auto fd = open_fd(path.c_str(), O_RDONLY | no_follow | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().value() == ENOENT) return read_failed(ReadFailure::Absent, fd.error());
    if (fd.error().value() == ELOOP) return read_failed(ReadFailure::Link, fd.error());
    return read_failed(ReadFailure::Io, fd.error());
  }
  if (::fstat(fd->get(), &st) != 0) return read_failed(ReadFailure::Io, last_error());
  if (!S_ISREG(st.st_mode)) return read_failed(ReadFailure::NotRegular);
  return std::move(*fd);
}

std::unexpected<WriteError> write_failed(WriteStep step, std::error_code cause) {
  return std::unexpected(WriteError{step, cause});
}

int link_status(const fs::path& path, struct stat& st) noexcept { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

std::error_code code_of(int err) noexcept { return {err, std::system_category()}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bounded reads

std::expected<Fd, ReadError> open_regular_file(const fs::path& path) {
  struct stat st {};
  return open_regular(path, st);
}

std::expected<std::size_t, ReadError> read_regular_file_into(const fs::path& path, std::span<std::uint8_t> into) {
  struct stat st {};
  auto fd = VL_TRY(open_regular(path, st));
  auto filled = read_full(fd.get(), into);
  if (!filled) return read_failed(ReadFailure::Io, filled.error());
  if (*filled < into.size()) return *filled;
  // The buffer is full: one more byte tells a file of exactly this size from a longer one. That
  // byte may be secret too, so it is wiped before it goes out of scope.
  std::uint8_t probe = 0;
  auto more = read_some(fd.get(), std::span(&probe, 1));
  ::explicit_bzero(&probe, sizeof probe);
  if (!more) return read_failed(ReadFailure::Io, more.error());
  if (*more != 0) return read_failed(ReadFailure::TooLong);
  return *filled;
}

namespace {

// Into `out`, its content replaced and its room used again: what it held is read over, never
// cleared first.
std::expected<void, ReadError> read_whole(const fs::path& path, std::size_t max_bytes, FinalLink link,
                                          std::vector<std::uint8_t>& out) {
  struct stat st {};
  auto fd = VL_TRY(open_regular(path, st, link));
  // A file that already says it is too long is refused unread: reading it up to the limit only
  // to learn that would cost up to the limit in memory and time for every such file.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return read_failed(ReadFailure::TooLong);
  // One byte past the limit is enough to know the file is too long (it may grow while it is read).
  const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  constexpr std::size_t FIRST_CHUNK = 4096;
  const auto hinted = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : FIRST_CHUNK;
  out.resize(std::min(limit, std::max(hinted, FIRST_CHUNK)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() == limit) return read_failed(ReadFailure::TooLong);
      out.resize(out.size() > limit / 2 ? limit : std::max(out.size() * 2, FIRST_CHUNK));
    }
    auto n = read_some(fd.get(), std::span(out).subspan(filled));
    if (!n) return read_failed(ReadFailure::Io, n.error());
    if (*n == 0) break;
    filled += *n;
  }
  if (filled > max_bytes) return read_failed(ReadFailure::TooLong);
  out.resize(filled);
  return {};
}

std::expected<std::vector<std::uint8_t>, ReadError> read_fresh(const fs::path& path, std::size_t max_bytes,
                                                               FinalLink link) {
  std::vector<std::uint8_t> out;
  VL_TRY(read_whole(path, max_bytes, link, out));
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ReadError> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  return read_fresh(path, max_bytes, FinalLink::Refuse);
}

std::expected<std::vector<std::uint8_t>, ReadError> read_regular_file_through_link(const fs::path& path,
                                                                                   std::size_t max_bytes) {
  return read_fresh(path, max_bytes, FinalLink::Follow);
}

std::expected<void, ReadError> read_regular_file_through_link_into(const fs::path& path, std::size_t max_bytes,
                                                                   std::vector<std::uint8_t>& into) {
  auto read = read_whole(path, max_bytes, FinalLink::Follow, into);
  if (!read) into.clear();
  return read;
}

// ---------------------------------------------------------------------------------------------
// Atomic replacement

std::expected<void, std::error_code> sync_folder(const fs::path& folder) {
  const fs::path target = folder.empty() ? fs::path(".") : folder;
  auto fd = VL_TRY(open_fd(target.c_str(), O_RDONLY | O_DIRECTORY));
  auto synced = sync_fd(fd.get());
  auto closed = fd.close();
  if (!synced) return synced;
  return closed;
}

namespace {

// Creates `path` for writing, always as a new file of this call (O_EXCL): never an existing file
// reachable through another name (a hard link) nor a link planted there. A regular leftover of an
// interrupted attempt is removed (only the name goes) and the file is created anew; a link or
// anything else at the path is refused with EEXIST and left alone.
std::expected<Fd, std::error_code> create_fresh(const fs::path& path, mode_t mode) {
  constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;
  auto opened = open_fd(path.c_str(), FLAGS, mode);
  if (!opened && opened.error().value() == EEXIST) {
    struct stat st {};
    int err = link_status(path, st);
    if (err == 0 && !S_ISREG(st.st_mode)) return std::unexpected(opened.error());
    if (err == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    opened = open_fd(path.c_str(), FLAGS, mode);
  }
  return opened;
}

int fchmod_retrying(int fd, mode_t mode) noexcept {
  int rc;
  do {
    rc = ::fchmod(fd, mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

StagedWrite::StagedWrite(StagedWrite&& other) noexcept
    : m_target(std::move(other.m_target)), m_temp(std::exchange(other.m_temp, {})) {}

StagedWrite& StagedWrite::operator=(StagedWrite&& other) noexcept {
  if (this != &other) {
    discard();
    m_target = std::move(other.m_target);
    m_temp = std::exchange(other.m_temp, {});
  }
  return *this;
}

StagedWrite::~StagedWrite() { discard(); }

void StagedWrite::discard() noexcept {
  if (m_temp.empty()) return;
  (void)::unlink(m_temp.c_str());
  m_temp.clear();
}

std::expected<void, WriteError> StagedWrite::commit() && {
  if (m_temp.empty()) return write_failed(WriteStep::Rename, code_of(ENOENT));
  if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    auto cause = last_error();
    discard();
    return write_failed(WriteStep::Rename, cause);
  }
  m_temp.clear();
  if (auto synced = sync_folder(m_target.parent_path()); !synced) {
    return write_failed(WriteStep::SyncFolder, synced.error());
  }
  return {};
}

std::expected<StagedWrite, WriteError> stage_file_atomic(const AtomicWrite& request,
                                                         std::span<const std::uint8_t> bytes) {
  fs::path temp = request.temp;
  if (temp.empty()) {
    temp = request.target;
    temp += ".tmp";
  }
  const auto mode = static_cast<mode_t>(request.mode);
  auto opened = create_fresh(temp, mode);
  if (!opened) return write_failed(WriteStep::OpenTemp, opened.error());
  Fd fd = std::move(*opened);
  // From here the temporary file is ours: every failure removes it.
  StagedWrite staged(request.target, temp);

  auto fail = [&](WriteStep step, std::error_code cause) {
    (void)fd.close();
    return write_failed(step, cause);
  };
  // The umask may have taken bits away; a file of our own gets exactly the mode asked for.
  if (request.mode_rule == ModeRule::Exact && fchmod_retrying(fd.get(), mode) != 0) {
    return fail(WriteStep::Write, last_error());
  }
  if (auto written = write_all(fd.get(), bytes); !written) return fail(WriteStep::Write, written.error());
  if (auto synced = sync_fd(fd.get()); !synced) return fail(WriteStep::SyncFile, synced.error());
  if (auto closed = fd.close(); !closed) return fail(WriteStep::CloseFile, closed.error());
  return staged;
}

std::expected<void, WriteError> write_file_atomic(const AtomicWrite& request, std::span<const std::uint8_t> bytes) {
  auto staged = VL_TRY(stage_file_atomic(request, bytes));
  return std::move(staged).commit();
}

// ---------------------------------------------------------------------------------------------
// Copies

std::expected<void, std::error_code> copy_regular_file(const fs::path& from, const fs::path& to) {
  struct stat st {};
  auto source = open_regular(from, st);
  if (!source) {
    switch (source.error().failure) {
      case ReadFailure::Link: return std::unexpected(code_of(ELOOP));
      case ReadFailure::NotRegular: return std::unexpected(code_of(EINVAL));
      default: return std::unexpected(source.error().cause);
    }
  }
  const auto mode = static_cast<mode_t>(st.st_mode & 07777);
  Fd out = VL_TRY(create_fresh(to, mode));
  auto fail = [&](std::error_code cause) -> std::expected<void, std::error_code> {
    (void)out.close();
    (void)::unlink(to.c_str());
    return std::unexpected(cause);
  };
  if (fchmod_retrying(out.get(), mode) != 0) return fail(last_error());

  // A clone shares the blocks where the file system can (btrfs, XFS); elsewhere the kernel copies.
  if (::ioctl(out.get(), FICLONE, source->get()) != 0) {
    bool kernel_copy = true;
    std::uint64_t copied = 0;
    for (;;) {
      ssize_t n = ::copy_file_range(source->get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Some file systems (and older kernels across mounts) refuse before anything was copied:
      // then the bytes go through here.
      if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        break;
      }
      return fail(last_error());
    }
    if (!kernel_copy) {
      std::vector<std::uint8_t> buffer(64 * 1024);
      for (;;) {
        auto n = read_some(source->get(), buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (auto w = write_all(out.get(), std::span<const std::uint8_t>(buffer).first(*n)); !w) return fail(w.error());
      }
    }
  }
  if (auto synced = sync_fd(out.get()); !synced) return fail(synced.error());
  if (auto closed = out.close(); !closed) return fail(closed.error());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Private folders and modes

std::expected<void, std::error_code> set_mode_no_follow(const fs::path& path, unsigned mode, ModeEntry entry) {
  const bool directory = entry == ModeEntry::FolderOnly;
  const auto wanted = static_cast<mode_t>(mode);
  auto fd = open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (directory ? O_DIRECTORY : 0));
  if (fd) {
    int rc;
    do {
      rc = ::fchmod(fd->get(), wanted);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(last_error());
    return {};
  }
  // Only an entry its owner cannot read goes by path, and then never through a link.
  if (fd.error().value() != EACCES) return std::unexpected(fd.error());
  struct stat st {};
  if (int err = link_status(path, st); err != 0) return std::unexpected(code_of(err));
  if (S_ISLNK(st.st_mode)) return std::unexpected(code_of(ELOOP));
  if (directory && !S_ISDIR(st.st_mode)) return std::unexpected(code_of(ENOTDIR));
  if (::fchmodat(AT_FDCWD, path.c_str(), wanted, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return {};
}

bool is_strictly_under(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (const auto& part : root) {
    if (c == child.end() || *c != part) return false;
    ++c;
  }
  return c != child.end();
}

std::expected<bool, std::error_code> make_folder(const fs::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(last_error());
}

std::expected<void, std::error_code> make_folder_path(const fs::path& path, unsigned mode) {
  fs::path current;
  for (const auto& part : path) {
    current /= part;
    if (auto made = make_folder(current, mode); !made) return std::unexpected(made.error());
  }
  return {};
}

std::expected<void, std::error_code> make_private_dir(const fs::path& path, Parents parents) {
  if (path.empty()) return std::unexpected(code_of(ENOENT));
  constexpr unsigned PRIVATE = 0700;
  struct stat st {};
  int err = link_status(path, st);
  if (err == ENOENT) {
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
      auto made = make_folder_path(parent, parents == Parents::Plain ? 0777u : PRIVATE);
      if (!made) return made;
    }
    // Private from its creation; the umask can only take bits away, which the tightening restores.
    if (auto made = make_folder(path, PRIVATE); !made) return std::unexpected(made.error());
    err = link_status(path, st);
  }
  if (err != 0) return std::unexpected(code_of(err));
  if (S_ISLNK(st.st_mode)) return std::unexpected(code_of(ELOOP));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(code_of(ENOTDIR));
  return set_mode_no_follow(path, PRIVATE, ModeEntry::FolderOnly);
}

}  // namespace vl::os

namespace vl::os {

// ---------------------------------------------------------------------------------------------
// Entries that others may have made or replaced

std::expected<FileIdentity, std::error_code> identity_of(const fs::path& path) {
  struct stat st {};
  if (int err = link_status(path, st); err != 0) return std::unexpected(code_of(err));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<bool, std::error_code> remove_if_same(const fs::path& path, FileIdentity identity) {
  auto now = identity_of(path);
  if (!now) {
    if (now.error().value() == ENOENT) return false;
    return std::unexpected(now.error());
  }
  if (*now != identity) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
  }
  return true;
}

std::expected<void, std::error_code> check_own_folder(const fs::path& path, FolderRule rule) {
  struct stat st {};
  if (int err = link_status(path, st); err != 0) return std::unexpected(code_of(err));
  if (S_ISLNK(st.st_mode)) return std::unexpected(code_of(ELOOP));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(code_of(ENOTDIR));
  if (st.st_uid != ::geteuid()) return std::unexpected(code_of(EPERM));
  const mode_t mode = st.st_mode & 07777;
  const bool accepted = rule == FolderRule::Private ? mode == 0700 : (mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!accepted) return std::unexpected(code_of(EACCES));
  return {};
}

std::expected<void, std::error_code> make_own_private_folder(const fs::path& path) {
  if (path.empty()) return std::unexpected(code_of(ENOENT));
  auto made = make_folder(path, 0700);
  if (!made) return std::unexpected(made.error());
  // Ours from its creation; a umask that took the owner's bits away is undone on that folder only.
  if (*made) {
    if (auto set = set_mode_no_follow(path, 0700, ModeEntry::FolderOnly); !set) return set;
  }
  return check_own_folder(path, FolderRule::Private);
}

std::expected<Fd, std::error_code> lock_file_exclusive(const fs::path& path) {
  // Non-blocking open: a FIFO put in the file's place must not hold the caller up.
  auto fd = VL_TRY(open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(code_of(EINVAL));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace vl::os
