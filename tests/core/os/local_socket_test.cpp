// Local sockets and the file rules of a place that others could share: folders judged by owner and
// mode without following links, an exclusive lock file, removal of only the file one made, and
// sockets whose files are never looser than asked, on the real file system and kernel.
#include "vl/os/local_socket.hpp"
#include "vl/os/files.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::mode_of;
using vl::test::TempDir;
using vl::test::write_file;

// A user id that is not ours, for entries only root can give away.
constexpr uid_t OTHER_UID = 65534;

// Kinds of entry laid out at a checked path; OthersFolder can only be made by root, since it needs
// chown.
enum class Made { Nothing, Folder, LinkToOwnFolder, File, Fifo, OthersFolder };

// Puts an entry of `kind` with `mode` at `path`; false when this process cannot make it (another
// user's folder needs root).
bool make(const fs::path& path, Made kind, mode_t mode) {
  // The std::filesystem calls throw on failure, so false comes only from chmod, mkfifo or chown
  // failing, or from not being root.
  switch (kind) {
    case Made::Nothing: return true;
    case Made::Folder: fs::create_directory(path); return ::chmod(path.c_str(), mode) == 0;
    case Made::LinkToOwnFolder: {
      // The target is a sibling named "<name>-target" and made 0700, so it would pass every check
      // itself; only the link makes the case fail.
      fs::path target = path.parent_path() / (path.filename().string() + "-target");
      fs::create_directory(target);
      ::chmod(target.c_str(), 0700);
      fs::create_directory_symlink(target, path);
      return true;
    }
    case Made::File: write_file(path, "x"); return ::chmod(path.c_str(), mode) == 0;
    case Made::Fifo: return ::mkfifo(path.c_str(), mode) == 0;
    case Made::OthersFolder:
      // Without root no folder can be given to OTHER_UID, so the caller skips this case.
      if (::geteuid() != 0) return false;
      fs::create_directory(path);
      return ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), OTHER_UID, OTHER_UID) == 0;
  }
  return false;
}

// Under NotWritableByOthers a folder of ours passes while neither group nor others may write,
// sticky bit or not. Private also refuses 0755 and 0500 with EACCES and accepts 0700.
TEST(OsOwnFolder, JudgedByKindOwnerAndModeWithoutFollowingLinks) {
  struct Case {
    const char* name;
    Made kind;
    mode_t mode;
    int not_writable_by_others;  // 0: accepted, else the error
    int private_only;
  } cases[] = {
      {"0700", Made::Folder, 0700, 0, 0},
      {"0755", Made::Folder, 0755, 0, EACCES},
      {"0500", Made::Folder, 0500, 0, EACCES},
      {"group-writable", Made::Folder, 0770, EACCES, EACCES},
      {"world-writable", Made::Folder, 0777, EACCES, EACCES},
      {"world-writable-sticky", Made::Folder, 01777, EACCES, EACCES},
      {"absent", Made::Nothing, 0, ENOENT, ENOENT},
      {"link-to-own-folder", Made::LinkToOwnFolder, 0, ELOOP, ELOOP},
      {"file", Made::File, 0700, ENOTDIR, ENOTDIR},
      {"fifo", Made::Fifo, 0600, ENOTDIR, ENOTDIR},
      {"another-users", Made::OthersFolder, 0700, EPERM, EPERM},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    // The only case allowed to go unbuilt is the root-only one; any other failure to lay out fails
    // the test.
    if (!make(path, c.kind, c.mode)) {
      EXPECT_EQ(c.kind, Made::OthersFolder) << "could not lay out the case";
      continue;
    }
    // Each entry is checked under both rules, each with its own expected error.
    for (auto [rule, expected] : {std::pair{FolderRule::NotWritableByOthers, c.not_writable_by_others},
                                  std::pair{FolderRule::Private, c.private_only}}) {
      auto checked = check_own_folder(path, rule);
      if (expected == 0) {
        EXPECT_TRUE(checked);
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().value(), expected);
      }
    }
  }
}

// make_own_private_folder creates a missing folder 0700, or accepts one of ours that is already
// 0700. Any other mode is refused, never tightened.
TEST(OsOwnFolder, MadePrivateOrAcceptedOnlyWhenPrivateAlready) {
  struct Case {
    const char* name;
    Made kind;
    mode_t mode;
    int error;  // 0: the folder is ours and 0700 afterwards
  } cases[] = {
      {"absent", Made::Nothing, 0, 0},
      {"own-0700", Made::Folder, 0700, 0},
      // Never adopted by tightening: the folder may have been put there for us to use.
      {"own-0755", Made::Folder, 0755, EACCES},
      {"own-0777", Made::Folder, 0777, EACCES},
      {"link-to-own-folder", Made::LinkToOwnFolder, 0, ELOOP},
      {"file", Made::File, 0600, ENOTDIR},
      {"another-users", Made::OthersFolder, 0700, EPERM},
  };
  TempDir dir;
  // Under 0277 a plain mkdir of 0700 would give 0500, and under 0000 it is left as asked; either
  // way the folder must end at 0700.
  for (mode_t umask_value : {0022u, 0277u, 0000u}) {
    const mode_t before = ::umask(umask_value);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " under umask " + std::to_string(umask_value));
      // The umask is part of the name, so each pass lays out fresh entries.
      const fs::path path = dir.path() / (std::string(c.name) + "-" + std::to_string(umask_value));
      if (!make(path, c.kind, c.mode)) {
        EXPECT_EQ(c.kind, Made::OthersFolder) << "could not lay out the case";
        continue;
      }
      const mode_t mode_before = mode_of(path);
      auto made = make_own_private_folder(path);
      if (c.error == 0) {
        EXPECT_TRUE(made);
        EXPECT_EQ(mode_of(path), 0700u);
      } else {
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().value(), c.error);
        // A refused folder must keep its mode, so a wide folder is never quietly tightened.
        EXPECT_EQ(mode_of(path), mode_before) << "a refused entry is left as it was";
      }
    }
    ::umask(before);
  }
  auto no_parent = make_own_private_folder(dir.path() / "missing" / "folder");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().value(), ENOENT);
}

// lock_file_exclusive creates a 0600 close-on-exec lock file, and the flock it takes blocks every
// other open until it is released.
TEST(OsLockFile, ExclusiveAcrossOpensAndOnlyOnARegularFile) {
  TempDir dir;
  const fs::path path = dir.path() / "place.lock";
  // umask 0, so the 0600 comes from the call and not from the umask.
  const mode_t before = ::umask(0);
  auto held = lock_file_exclusive(path);
  ::umask(before);
  ASSERT_TRUE(held);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_NE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC, 0);

  // A second holder waits until the first lets go.
  std::atomic<bool> second_has_it{false};
  // The second thread blocks inside lock_file_exclusive until held is closed; the flag records
  // that it has returned.
  std::thread second([&] {
    auto lock = lock_file_exclusive(path);
    EXPECT_TRUE(lock);
    second_has_it = true;
  });
  {
    // A separate open gives a separate file description, so a non-blocking LOCK_EX on it fails
    // with EWOULDBLOCK while held has the lock.
    auto probe = open_fd(path.c_str(), O_RDWR);
    ASSERT_TRUE(probe);
    EXPECT_NE(::flock(probe->get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  EXPECT_FALSE(second_has_it);
  // Closing held's descriptor releases the flock and lets the second thread through.
  ASSERT_TRUE(held->close());
  second.join();
  EXPECT_TRUE(second_has_it);

  struct Case {
    const char* name;
    Made kind;
    int error;
  } refused[] = {
      {"link", Made::LinkToOwnFolder, ELOOP}, {"fifo", Made::Fifo, EINVAL}, {"folder", Made::Folder, EISDIR}};
  // Each non-regular entry is refused with its own error rather than locked: ELOOP for a link,
  // EINVAL for a fifo, EISDIR for a folder.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const fs::path entry = dir.path() / c.name;
    ASSERT_TRUE(make(entry, c.kind, 0700));
    auto lock = lock_file_exclusive(entry);  // a FIFO must not hold this up
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().value(), c.error);
  }
}

// remove_if_same removes the entry only when its identity matches the one given. It returns true
// when it removed it, and false when the entry differs or is gone.
TEST(OsRemoveIfSame, RemovesOnlyTheFileItNames) {
  TempDir dir;
  const fs::path path = dir.path() / "entry";
  write_file(path, "first");
  auto first = identity_of(path);
  ASSERT_TRUE(first);

  // Replaced by another file: kept.
  fs::rename(path, dir.path() / "moved");
  write_file(path, "second");
  auto kept = remove_if_same(path, *first);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(vl::test::read_file(path), "second");

  auto second = identity_of(path);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  auto removed = remove_if_same(path, *second);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(vl::test::exists_no_follow(path));

  // An entry already gone is not an error: the result is false.
  auto absent = remove_if_same(path, *second);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// ---------------------------------------------------------------------------------------------
// Sockets

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// With no peer waiting, accept fails at once with EAGAIN instead of blocking. Both ends and the
// listener are close-on-exec, and the accepted end is non-blocking. Since the client is this
// process, its credentials equal our own.
TEST(OsLocalSocket, AListenerAndAPeerMeetWithTheirCredentials) {
  TempDir dir;
  const fs::path path = dir.path() / "s.sock";
  auto listener = listen_local(path, 0600, 4);
  ASSERT_TRUE(listener);
  auto nobody = accept_local(listener->fd.get());
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().value(), EAGAIN);

  auto client = connect_local(path, 1s);
  ASSERT_TRUE(client);
  auto server = accept_local(listener->fd.get());
  ASSERT_TRUE(server);
  for (int fd : {listener->fd.get(), client->get(), server->get()}) EXPECT_TRUE(close_on_exec(fd));
  EXPECT_NE(::fcntl(server->get(), F_GETFL) & O_NONBLOCK, 0);

  auto peer = peer_credentials(server->get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->gid, ::getegid());

  ASSERT_TRUE(send_all(client->get(), "hello\n"));
  char got[16] = {};
  // Six bytes, with the buffer zeroed so EXPECT_STREQ finds the end.
  EXPECT_EQ(::read(server->get(), got, sizeof got), 6);
  EXPECT_STREQ(got, "hello\n");

  // The listener records the identity of the socket file it made at path.
  auto identity = identity_of(path);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, listener->identity);
}

// The socket file gets exactly the asked bits whatever the umask. For example, umask 0277 must not
// strip the owner's write bit from 0600.
TEST(OsLocalSocket, TheSocketFileHasExactlyTheModeAskedWhateverTheUmask) {
  TempDir dir;
  struct Case {
    mode_t umask_value;
    unsigned mode;
  } cases[] = {{0000, 0600}, {0022, 0600}, {0277, 0600}, {0077, 0600}, {0000, 0660}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask_value) + " " + std::to_string(c.mode));
    const fs::path path = dir.path() / ("s" + std::to_string(n++));
    const mode_t before = ::umask(c.umask_value);
    auto listener = listen_local(path, c.mode, 1);
    ::umask(before);
    ASSERT_TRUE(listener);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 07777 drops the file-type bits, so any setuid, setgid or sticky bit would still count
    // against the mode.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // The owner can always connect, whatever the umask took.
    EXPECT_TRUE(connect_local(path, 1s));
  }
}

TEST(OsLocalSocket, ConnectFailuresTellAStaleSocketFromNothing) {
  TempDir dir;
  const fs::path left = dir.path() / "left.sock";
  {
    // Dropped without unlinking, so the socket file stays with no listener behind it.
    auto gone = listen_local(left, 0600, 1);
    ASSERT_TRUE(gone);
  }  // closed without removing its file, as a killed process leaves it
  write_file(dir.path() / "file", "x");
  // The name alone has LOCAL_SOCKET_PATH_MAX bytes, so the full path is longer than a local
  // address can hold.
  const std::string long_name(LOCAL_SOCKET_PATH_MAX, 'n');
  struct Case {
    const char* name;
    fs::path path;
    int error;
  } cases[] = {
      {"absent", dir.path() / "absent.sock", ENOENT},
      {"left by a closed listener", left, ECONNREFUSED},
      {"a regular file", dir.path() / "file", ECONNREFUSED},
      {"too long for an address", dir.path() / long_name, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = connect_local(c.path, 1s);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().value(), c.error);
  }
  // A socket file already at the path makes a new listen fail with EADDRINUSE.
  auto in_use = listen_local(left, 0600, 1);
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().value(), EADDRINUSE);
  auto too_long = listen_local(dir.path() / long_name, 0600, 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().value(), ENAMETOOLONG);
}

// With a backlog of 0 and nothing accepted, connects succeed only until the queue is full. The
// next one waits out its 100 ms and fails with EAGAIN.
TEST(OsLocalSocket, AFullListenerQueueEndsTheConnectAfterItsTimeout) {
  TempDir dir;
  const fs::path path = dir.path() / "full.sock";
  auto listener = listen_local(path, 0600, 0);
  ASSERT_TRUE(listener);
  // Nothing is ever accepted: the queue fills, and the next connect gives up instead of waiting.
  std::vector<Fd> queued;
  std::optional<std::error_code> refused;
  // At most 64 tries. queued keeps each connected descriptor open, so its slot in the queue stays
  // taken.
  for (int i = 0; i < 64 && !refused; ++i) {
    auto connected = connect_local(path, 100ms);
    if (connected) {
      queued.push_back(std::move(*connected));
    } else {
      refused = connected.error();
    }
  }
  ASSERT_TRUE(refused) << "the queue never filled";
  EXPECT_EQ(refused->value(), EAGAIN);
}

// Once the accepted end has closed, a large send must fail with EPIPE, and the process must not
// end.
TEST(OsLocalSocket, SendingToAPeerThatHasGoneFailsWithoutTheSignal) {
  TempDir dir;
  const fs::path path = dir.path() / "s.sock";
  auto listener = listen_local(path, 0600, 1);
  ASSERT_TRUE(listener);
  auto client = connect_local(path, 1s);
  ASSERT_TRUE(client);
  {
    auto server = accept_local(listener->fd.get());
    ASSERT_TRUE(server);
  }  // the peer closes at once
  // Without MSG_NOSIGNAL this process would end by SIGPIPE here.
  auto sent = send_all(client->get(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value(), EPIPE);
}

}  // namespace
}  // namespace vl::os
