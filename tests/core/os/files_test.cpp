// Bounded no-follow reads, atomic replacement (also under a kill and a full disk) and private
// folders, on the real file system.
#include "vl/os/files.hpp"
#include "vl/os/spawn.hpp"

#include "vl/test/full_disk.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::os {
namespace {

namespace fs = std::filesystem;
using vl::test::FullDisk;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// Views the characters of text as bytes without copying, so the span is only valid while the
// viewed string lives; the atomic writes below take their content this way.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each kind of entry the readers and the copier are checked against; MissingParent is the one
// whose path lies under a folder that is never made.
enum class Entry { Missing, Regular, LinkToRegular, DanglingLink, Folder, Fifo, LinkToDevice, MissingParent };

// Lays out one entry named "entry" in dir and returns its path. Links point at "target" (which
// holds content), at a missing "nowhere" or at /dev/zero, so a reader that followed them would see
// data, fail, or read without end. Missing leaves nothing at the path.
fs::path make_entry(const TempDir& dir, Entry entry, std::string_view content = "0123456789") {
  fs::path path = dir.path() / "entry";
  switch (entry) {
    case Entry::Missing: break;
    case Entry::Regular: write_file(path, content); break;
    case Entry::LinkToRegular:
      write_file(dir.path() / "target", content);
      fs::create_symlink(dir.path() / "target", path);
      break;
    case Entry::DanglingLink: fs::create_symlink(dir.path() / "nowhere", path); break;
    case Entry::Folder: fs::create_directory(path); break;
    case Entry::Fifo: ::mkfifo(path.c_str(), 0600); break;
    case Entry::LinkToDevice: fs::create_symlink("/dev/zero", path); break;
    // Returns early because this kind makes nothing and its path differs from the common one.
    case Entry::MissingParent: return dir.path() / "no-such-folder" / "entry";
  }
  return path;
}

// Both readers, the allocating read_regular_file and read_regular_file_into a caller's buffer,
// must agree on every kind. Only a plain regular file is read, and every link is refused as Link,
// even when its target is readable or absent.
TEST(OsBoundedRead, EveryKindOfEntryIsTold) {
  struct Case {
    Entry entry;
    std::optional<ReadFailure> failure;  // none: the ten bytes are read
  } cases[] = {
      {Entry::Regular, std::nullopt},
      {Entry::Missing, ReadFailure::Absent},
      {Entry::MissingParent, ReadFailure::Absent},
      {Entry::LinkToRegular, ReadFailure::Link},
      {Entry::DanglingLink, ReadFailure::Link},
      {Entry::LinkToDevice, ReadFailure::Link},
      {Entry::Folder, ReadFailure::NotRegular},
      {Entry::Fifo, ReadFailure::NotRegular},  // and the open does not block waiting for a writer
  };
  for (const auto& c : cases) {
    // A fresh TempDir for each case, so no entry from an earlier case stands at the path.
    TempDir dir;
    fs::path path = make_entry(dir, c.entry);
    SCOPED_TRACE(static_cast<int>(c.entry));
    auto whole = read_regular_file(path, 1024);
    // Thirty-two bytes leave room for the ten-byte content, so only the entry kind decides the
    // outcome here.
    std::uint8_t buffer[32] = {};
    auto into = read_regular_file_into(path, buffer);
    if (!c.failure) {
      ASSERT_TRUE(whole);
      EXPECT_EQ(std::string(whole->begin(), whole->end()), "0123456789");
      ASSERT_TRUE(into);
      EXPECT_EQ(*into, 10u);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");
      continue;
    }
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().failure, *c.failure);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().failure, *c.failure);
    // absent() must be true exactly for Absent, which includes MissingParent, and false for Link
    // and NotRegular.
    EXPECT_EQ(into.error().absent(), *c.failure == ReadFailure::Absent);
  }
}

// Pins the limit as inclusive. A file of exactly limit bytes is read and one byte more is TooLong:
// 32 bytes under a limit of 32 fits, 33 does not. An empty file fits even a limit of zero.
TEST(OsBoundedRead, LimitsAreExactAtEveryBoundary) {
  struct Case {
    std::size_t file_size;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {0, 0, true},      {0, 32, true},       {31, 32, true},     {32, 32, true},         {33, 32, false},
      {4096, 32, false}, {5000, 4999, false}, {5000, 5000, true}, {100000, 100000, true}, {100001, 100000, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path path = dir.path() / "file";
    std::string content(c.file_size, 'x');
    // A repeating alphabet rather than a single letter, so a read that lost, repeated or reordered
    // bytes would not compare equal.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    write_file(path, content);
    SCOPED_TRACE(std::to_string(c.file_size) + " bytes, limit " + std::to_string(c.limit));

    auto whole = read_regular_file(path, c.limit);
    // The buffer is exactly limit bytes long, so for this reader the buffer size is the limit, and
    // *into tells how many of its bytes the file filled.
    std::vector<std::uint8_t> buffer(c.limit);
    auto into = read_regular_file_into(path, buffer);
    if (c.fits) {
      ASSERT_TRUE(whole);
      EXPECT_EQ(std::string(whole->begin(), whole->end()), content);
      ASSERT_TRUE(into);
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*into)), content);
    } else {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().failure, ReadFailure::TooLong);
      ASSERT_FALSE(into);
      EXPECT_EQ(into.error().failure, ReadFailure::TooLong);
    }
  }
}

// One buffer read into again and again (through a final link, as a listing reads): each read
// leaves exactly the file it read, or nothing when it fails, and reuses the room of the largest.
TEST(OsBoundedRead, AReusedBufferHoldsExactlyTheLastFileRead) {
  // One folder serves all steps. Each step removes "entry" and "target" before laying out its own.
  TempDir dir;
  std::string large(100000, 'x');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  struct Step {
    std::string content;
    Entry entry;
    std::size_t limit;
    std::optional<ReadFailure> failure;  // none: the content is read
  } steps[] = {
      {large, Entry::LinkToRegular, 100000, std::nullopt},
      {"short", Entry::Regular, 100000, std::nullopt},
      {large, Entry::Regular, 99999, ReadFailure::TooLong},
      {"after a failure", Entry::LinkToRegular, 100000, std::nullopt},
      {"", Entry::Fifo, 100000, ReadFailure::NotRegular},
      {"", Entry::Regular, 100000, std::nullopt},
      {std::string("zeros\0\0", 7), Entry::LinkToRegular, 7, std::nullopt},
      {"", Entry::DanglingLink, 100000, ReadFailure::Absent},
  };
  // Starts empty. room records where its storage lies after the first read, the 100000-byte one,
  // so every later step must fit in that same allocation.
  std::vector<std::uint8_t> buffer;
  const std::uint8_t* room = nullptr;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.content.size()) + " bytes, entry " + std::to_string(static_cast<int>(step.entry)));
    // fs::remove on an absent path returns false rather than throwing, so the first step, and
    // steps that made no target, pass through.
    fs::remove(dir.path() / "entry");
    fs::remove(dir.path() / "target");
    const fs::path path = make_entry(dir, step.entry, step.content);
    // Unlike the readers above, this one follows a final link. A dangling link still fails, and it
    // is reported as Absent rather than Link, as the last step shows.
    auto read = read_regular_file_through_link_into(path, step.limit, buffer);
    if (step.failure) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().failure, *step.failure);
      // A failed read must leave the buffer empty, neither holding the previous file nor a partial
      // one.
      EXPECT_TRUE(buffer.empty());
    } else {
      ASSERT_TRUE(read);
      // Also covers the empty file, and the seven bytes with two embedded zeros read under a limit
      // of exactly seven.
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), step.content);
    }
    if (room == nullptr) {
      room = buffer.data();
    } else {
      // An unchanged data pointer means the vector was never reallocated. The first step already
      // needed the most room, so no later step has a reason to grow it.
      EXPECT_EQ(buffer.data(), room) << "the buffer was made again";
    }
  }
}

// write_file_atomic, given only a target, creates it 0600 whatever the umask. It keeps 0600 when
// it replaces the file, leaves nothing at "state.tmp", and accepts empty content.
TEST(OsAtomicWrite, CreatesPrivatelyAndReplacesWhatever) {
  TempDir dir;
  ::umask(077);  // the umask never leaves the file without its owner's bits
  fs::path target = dir.path() / "state";
  ASSERT_TRUE(write_file_atomic({target}, bytes_of("first")));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  ::umask(022);
  ASSERT_TRUE(write_file_atomic({target}, bytes_of("second, longer")));
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "state.tmp"));
  // An empty span writes a zero-length file in place of the longer content.
  ASSERT_TRUE(write_file_atomic({target}, {}));
  EXPECT_EQ(read_file(target), "");
}

// Here the temporary path is given explicitly. A leftover regular file there is reused, even a
// 0644 one longer than the new content, or a hard link to another file. Any other kind is refused
// at OpenTemp.
TEST(OsAtomicWrite, LeftoversAtTheTemporaryPath) {
  struct Case {
    const char* name;
    bool regular_leftover;  // replaced; otherwise the write is refused and the leftover stays
  } cases[] = {{"regular", true}, {"hard-link", true}, {"link", false}, {"folder", false}, {"fifo", false}};
  for (const auto& c : cases) {
    TempDir dir;
    fs::path target = dir.path() / "key";
    fs::path temp = dir.path() / "key.staged";
    fs::path victim = dir.path() / "victim";
    write_file(target, "old");
    write_file(victim, "untouched");
    std::string name = c.name;
    if (name == "regular") {
      // Longer than "new" and loosely moded, so a reuse that neither truncated nor reset the mode
      // would show in the target.
      write_file(temp, "a longer leftover from an interrupted attempt");
      ::chmod(temp.c_str(), 0644);
    } else if (name == "hard-link") {
      fs::create_hard_link(victim, temp);  // truncating it in place would write into the victim
    } else if (name == "link") {
      fs::create_symlink(victim, temp);
    } else if (name == "folder") {
      fs::create_directory(temp);
    } else {
      ::mkfifo(temp.c_str(), 0600);
    }
    SCOPED_TRACE(name);
    auto written = write_file_atomic({target, temp, 0600}, bytes_of("new"));
    // Checked for every case: neither the hard link nor the symlink may lead the write into
    // victim.
    EXPECT_EQ(read_file(victim), "untouched");
    if (c.regular_leftover) {
      ASSERT_TRUE(written) << written.error().cause.message();
      EXPECT_EQ(read_file(target), "new");
      EXPECT_EQ(mode_of(target), 0600u);
      // exists_no_follow rather than fs::exists, so a symlink left at temp still counts as
      // present.
      EXPECT_FALSE(vl::test::exists_no_follow(temp));
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().step, WriteStep::OpenTemp);
      EXPECT_EQ(read_file(target), "old");
      EXPECT_TRUE(vl::test::exists_no_follow(temp)) << "what is not ours is left alone";
    }
  }
}

// Each failing step must leave the target's old content and no file at the default temporary path.
TEST(OsAtomicWrite, FailuresLeaveTheOldContentAndNoTemporaryFile) {
  // A full disk, simulated by the file-size limit: the write itself fails (EFBIG).
  {
    TempDir dir;
    fs::path target = dir.path() / "state";
    write_file(target, "old");
    // One MiB, far past the 4096-byte cap, so the write step fails before any rename.
    std::vector<std::uint8_t> big(1 << 20, 'n');
    // FullDisk lives only inside this lambda, so the cap covers the atomic write and is lifted
    // before the checks read the target back.
    auto written = [&] {
      FullDisk full(4096);
      EXPECT_TRUE(full.active());
      return write_file_atomic({target}, big);
    }();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, WriteStep::Write);
    // EFBIG is what writing past the file-size limit reports.
    EXPECT_EQ(written.error().cause.value(), EFBIG);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "state.tmp"));
  }
  // The rename fails: a non-empty folder stands where the file should go.
  {
    TempDir dir;
    fs::path target = dir.path() / "state";
    // rename cannot put a file over a non-empty folder, so the failure comes at Rename, after the
    // temporary file was fully written.
    fs::create_directory(target);
    write_file(target / "inside", "kept");
    auto written = write_file_atomic({target}, bytes_of("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, WriteStep::Rename);
    EXPECT_EQ(read_file(target / "inside"), "kept");
    EXPECT_FALSE(fs::exists(dir.path() / "state.tmp"));
  }
  // No folder to write into.
  {
    TempDir dir;
    // The parent folder is absent, so the temporary file cannot be opened and nothing is made.
    auto written = write_file_atomic({dir.path() / "missing" / "state"}, bytes_of("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, WriteStep::OpenTemp);
    EXPECT_EQ(written.error().cause.value(), ENOENT);
  }
}

TEST(OsAtomicWrite, AWriterKilledAtAnyMomentLeavesOneWholeVersion) {
  // A real process replaces the file as fast as it can and is killed at varying moments; every
  // time, the file holds one complete version and the next writer gets past the leftover.
  TempDir dir;
  fs::path target = dir.path() / "state";
  fs::path temp = dir.path() / "state.tmp";
  // 64 KiB each, so a torn write would show as a wrong length or a mix of both letters.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  for (int round = 0; round < 12; ++round) {
    SpawnRequest request;
    // The probe's "atomic-writer" mode replaces target through temp. Its program path comes from
    // the build.
    request.program = VL_OS_PROBE_PATH;
    request.argv = {"probe", "atomic-writer", target.string(), temp.string()};
    request.env = current_environment();
    auto child = spawn(request);
    ASSERT_TRUE(child) << child.error().message();
    // Wait for its first complete version, then let it run a little (longer each round).
    for (int i = 0; i < 5000 && !fs::exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The delay grows by 300 µs each round, from 0 to 3300 µs, so the kills land at different
    // points of the writer's cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
    auto status = wait_pid(child->pid);
    ASSERT_TRUE(status);
    // A signaled status shows that the kill, not an early exit, ended the writer.
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the writer ended by itself: " << *status;
    std::string content = read_file(target);
    ASSERT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
  }
  // After the last kill a leftover may stand at temp. This write must get past it and leave
  // nothing there.
  ASSERT_TRUE(write_file_atomic({target, temp, 0600}, bytes_of("after")));
  EXPECT_EQ(read_file(target), "after");
  EXPECT_FALSE(fs::exists(temp));
}

// stage_file_atomic writes the temporary file but leaves the target alone until commit. A stage
// dropped without a commit removes its temporary file.
TEST(OsAtomicWrite, StagedWorkWaitsForTheCommit) {
  TempDir dir;
  fs::path target = dir.path() / "chart.json";
  fs::path temp = dir.path() / "chart.json.tmp";
  write_file(target, "old");
  {
    auto staged = stage_file_atomic({target, temp}, bytes_of("new"));
    ASSERT_TRUE(staged);
    EXPECT_EQ(read_file(temp), "new");
    EXPECT_EQ(read_file(target), "old") << "nothing replaced before the commit";
  }
  // Leaving the block dropped the stage uncommitted.
  EXPECT_FALSE(vl::test::exists_no_follow(temp)) << "an uncommitted stage is removed";
  EXPECT_EQ(read_file(target), "old");

  auto staged = stage_file_atomic({target, temp}, bytes_of("new"));
  ASSERT_TRUE(staged);
  write_file(dir.path() / "between", "work between the halves");
  // commit is called on an rvalue, so the stage is used up by it. Other work may run between
  // staging and committing.
  ASSERT_TRUE(std::move(*staged).commit());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(vl::test::exists_no_follow(temp));

  // A commit whose rename fails removes the temporary file.
  fs::path folder_target = dir.path() / "taken";
  fs::create_directory(folder_target);
  write_file(folder_target / "inside", "kept");
  // Only the target is given, so the temporary file takes the default name "taken.tmp" checked
  // below.
  auto blocked = stage_file_atomic({folder_target}, bytes_of("new"));
  ASSERT_TRUE(blocked);
  auto committed = std::move(*blocked).commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().step, WriteStep::Rename);
  // The commit failed at Rename, yet no temporary file remains.
  EXPECT_FALSE(vl::test::exists_no_follow(dir.path() / "taken.tmp"));
}

// With ModeRule::UnderUmask the umask narrows the requested mode: 0666 under 077 gives 0600, and
// under 002 gives 0664.
TEST(OsAtomicWrite, UserDocumentsKeepTheUmask) {
  TempDir dir;
  fs::path target = dir.path() / "doc";
  for (mode_t mask : {022u, 077u, 002u}) {
    ::umask(mask);
    SCOPED_TRACE(mask);
    ASSERT_TRUE(write_file_atomic({target, {}, 0666, ModeRule::UnderUmask}, bytes_of("x")));
    EXPECT_EQ(mode_of(target), 0666u & ~mask);
  }
  ::umask(022);
}

// copy_regular_file copies only a regular file and carries its mode. A link source is refused with
// ELOOP, and a fifo or folder with EINVAL, all before the destination changes.
TEST(OsCopy, CopiesRegularFilesOnlyWithTheirMode) {
  struct Case {
    Entry source;
    int error;  // 0: copied
  } cases[] = {
      {Entry::Regular, 0},          {Entry::Missing, ENOENT}, {Entry::LinkToRegular, ELOOP},
      {Entry::LinkToDevice, ELOOP}, {Entry::Fifo, EINVAL},    {Entry::Folder, EINVAL},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path from = make_entry(dir, c.source);
    // An uncommon mode, so the check on the copy's mode shows the mode was carried over.
    if (c.source == Entry::Regular) ::chmod(from.c_str(), 0640);
    fs::path to = dir.path() / "copy";
    // Longer than the ten-byte source, so a copy that did not truncate would leave a tail.
    write_file(to, "an earlier copy, longer than the new one");
    SCOPED_TRACE(static_cast<int>(c.source));
    auto copied = copy_regular_file(from, to);
    if (c.error == 0) {
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_EQ(read_file(to), "0123456789");
      EXPECT_EQ(mode_of(to), 0640u);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().value(), c.error);
      EXPECT_EQ(read_file(to), "an earlier copy, longer than the new one") << "refused before the copy began";
    }
  }
  // What stands at the destination: a regular file is replaced, a link (and its target) or a
  // folder is left alone.
  TempDir dir;
  fs::path from = dir.path() / "from";
  // 300 KiB of one letter; only the size is compared below.
  write_file(from, std::string(300 * 1024, 'z'));  // more than one chunk of any copy loop
  fs::path victim = dir.path() / "victim";
  write_file(victim, "untouched");
  fs::path link = dir.path() / "link";
  fs::create_symlink(victim, link);
  // A symlink at the destination fails the copy; the link stays a link and victim keeps its
  // content.
  auto through_link = copy_regular_file(from, link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(link));
  fs::path hard = dir.path() / "hard";
  fs::create_hard_link(victim, hard);
  // The hard link is replaced by a new file, so only hard shows the new size.
  ASSERT_TRUE(copy_regular_file(from, hard));
  EXPECT_EQ(read_file(hard).size(), 300u * 1024u);
  EXPECT_EQ(read_file(victim), "untouched") << "a hard link is replaced, never written through";
}

// make_private_dir creates missing folders and leaves the last one exactly 0700.
TEST(OsPrivateDir, CreatesAndTightensWithoutFollowingLinks) {
  TempDir dir;
  ::umask(022);
  // Under umask 022 the folders made on the way get 0755, while the last gets 0700.
  fs::path plain = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_private_dir(plain));
  EXPECT_EQ(mode_of(plain), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);

  fs::path private_parents = dir.path() / "p" / "q" / "r";
  // Parents::Private makes every missing folder on the way 0700 as well.
  ASSERT_TRUE(make_private_dir(private_parents, Parents::Private));
  EXPECT_EQ(mode_of(private_parents), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "p"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "p" / "q"), 0700u);

  ::umask(0277);  // even a umask that takes the owner's write bit leaves exactly 0700
  fs::path strict = dir.path() / "strict";
  ASSERT_TRUE(make_private_dir(strict));
  EXPECT_EQ(mode_of(strict), 0700u);
  ::umask(022);

  // An existing folder ends at exactly 0700 whatever it held, whether wider, 0000, or the
  // write-only 0300.
  for (mode_t before : {0755u, 0777u, 0300u, 0000u}) {
    fs::path existing = dir.path() / ("existing-" + std::to_string(before));
    fs::create_directory(existing);
    ::chmod(existing.c_str(), before);
    SCOPED_TRACE(before);
    ASSERT_TRUE(make_private_dir(existing));
    EXPECT_EQ(mode_of(existing), 0700u);
  }

  struct Case {
    const char* name;
    int error;
  } refused[] = {{"link-to-folder", ELOOP}, {"dangling-link", ELOOP}, {"file", ENOTDIR}, {"fifo", ENOTDIR}};
  // The link-to-folder's destination, kept at 0755 so any change through the link would show.
  fs::path target = dir.path() / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  // Every non-folder entry is refused and left standing. Any link gives ELOOP, even one to a
  // folder; a file or a fifo gives ENOTDIR.
  for (const auto& c : refused) {
    fs::path path = dir.path() / c.name;
    std::string name = c.name;
    if (name == "link-to-folder") fs::create_directory_symlink(target, path);
    if (name == "dangling-link") fs::create_symlink(dir.path() / "nowhere", path);
    if (name == "file") write_file(path, "x");
    if (name == "fifo") ::mkfifo(path.c_str(), 0644);
    SCOPED_TRACE(name);
    auto made = make_private_dir(path);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().value(), c.error);
    EXPECT_TRUE(vl::test::exists_no_follow(path));
    EXPECT_EQ(mode_of(target), 0755u) << "a link's target is never touched";
  }
}

// make_folder returns true when it made the folder and false when anything already stood at the
// path, leaving that entry unchanged.
TEST(OsFolders, MadeWithTheirModeFromCreationAndWhateverIsThereLeftAlone) {
  TempDir dir;
  // Saved so the process umask is restored at the end.
  const mode_t before = ::umask(022);
  const fs::path made_here = dir.path() / "made";
  // 0700 survives umask 022, since the umask only clears bits.
  ASSERT_EQ(make_folder(made_here, 0700), true);
  EXPECT_EQ(mode_of(made_here), 0700u);
  ::chmod(made_here.c_str(), 0755);
  EXPECT_EQ(make_folder(made_here, 0700), false) << "already there";
  EXPECT_EQ(mode_of(made_here), 0755u) << "and left as it is";

  const fs::path file = dir.path() / "file";
  write_file(file, "x");
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(made_here, link);
  // A file and a link to a folder both count as taken: the result is false and the entry is not
  // turned into a folder.
  for (const fs::path& taken : {file, link}) {
    SCOPED_TRACE(taken.filename().string());
    EXPECT_EQ(make_folder(taken, 0700), false);
    EXPECT_FALSE(fs::is_directory(fs::symlink_status(taken)));
  }
  // A missing parent is an error rather than false.
  auto orphan = make_folder(dir.path() / "missing" / "folder", 0700);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().value(), ENOENT);

  // Every missing folder on the way gets the mode; those already there keep theirs.
  ASSERT_TRUE(make_folder_path(made_here / "a" / "b", 0700));
  EXPECT_EQ(mode_of(made_here), 0755u);
  EXPECT_EQ(mode_of(made_here / "a"), 0700u);
  EXPECT_EQ(mode_of(made_here / "a" / "b"), 0700u);
  // The umask narrows the mode, as mkdir does.
  ASSERT_TRUE(make_folder_path(dir.path() / "plain" / "child", 0777));
  EXPECT_EQ(mode_of(dir.path() / "plain"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "plain" / "child"), 0755u);
  // A regular file on the way stops it with ENOTDIR.
  auto through_file = make_folder_path(file / "below", 0700);
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().value(), ENOTDIR);
  ::umask(before);
}

// is_strictly_under compares whole components, not characters. "/ab" is not under "/a" though its
// string begins the same, the root is not under itself, and a relative path is never under an
// absolute one.
TEST(OsPaths, StrictlyUnderComparesWholeComponents) {
  struct Case {
    const char* child;
    const char* root;
    bool under;
  };
  const Case cases[] = {
      {"/a/b", "/a", true},     {"/a/b/c", "/a", true}, {"a/b", "a", true},    {"/a", "/a", false},  // the root itself
      {"/ab", "/a", false},  // a name that only begins alike
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},  {"/b/a", "/a", false}, {"a/b", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_strictly_under(c.child, c.root), c.under) << c.child << " under " << c.root;
}

// set_mode_no_follow changes the mode of the entry itself. It refuses a link whether or not its
// target is readable, and the target's mode stays as it was.
TEST(OsPrivateDir, ModeChangesNeverFollowALink) {
  TempDir dir;
  fs::path file = dir.path() / "file";
  write_file(file, "x");
  ::chmod(file.c_str(), 0000);  // unreadable to its owner: the mode still changes
  ASSERT_TRUE(set_mode_no_follow(file, 0600, ModeEntry::Any));
  EXPECT_EQ(mode_of(file), 0600u);
  fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  ::chmod(file.c_str(), 0644);
  // The target is 0644 here, so only the link itself makes this fail.
  EXPECT_FALSE(set_mode_no_follow(link, 0600, ModeEntry::Any));
  ::chmod(file.c_str(), 0000);
  auto unreadable_through_link = set_mode_no_follow(link, 0600, ModeEntry::Any);
  ASSERT_FALSE(unreadable_through_link);
  EXPECT_EQ(mode_of(file), 0000u);
  ::chmod(file.c_str(), 0644);
  // FolderOnly refuses a regular file with ENOTDIR and leaves its mode as it was.
  auto not_folder = set_mode_no_follow(file, 0700, ModeEntry::FolderOnly);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().value(), ENOTDIR);
  EXPECT_EQ(mode_of(file), 0644u);
}

}  // namespace
}  // namespace vl::os
