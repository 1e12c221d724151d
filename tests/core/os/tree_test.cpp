// Folder listings, tree removal that never follows a link, and read-only mappings, on the real file
// system.
#include "vl/os/tree.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/mapped.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::os {
namespace {

namespace fs = std::filesystem;
using vl::test::exists_no_follow;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// On failure it records the error and returns an empty Fd, so the test goes on and its later
// checks report the problem.
Fd open_dir(const fs::path& path) {
  auto fd = open_fd(path.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(fd) << path;
  return fd ? std::move(*fd) : Fd();
}

TEST(OsListNames, EveryNameOnceFromTheStartWhateverTheDescriptorHasRead) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "folder");
  // A dangling link and a fifo must be listed by name only: following the link fails, and opening
  // the fifo would block.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  const std::vector<std::string> all = {"dangling", "fifo", "file", "folder"};
  Fd fd = open_dir(dir.path());
  for (int round = 0; round < 3; ++round) {
    // Each listing starts from the folder's start: the stream shares the caller's read position.
    auto names = list_names_at(fd.get());
    ASSERT_TRUE(names) << names.error().message();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, all) << "round " << round;
  }
  fs::create_directory(dir.path() / "empty");
  // The temporary Fd lives until the end of the statement, so the descriptor stays open during the
  // call.
  auto none = list_names_at(open_dir(dir.path() / "empty").get());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A plain file's descriptor is refused with ENOTDIR rather than listed as empty.
  auto not_a_folder = list_names_at(open_fd((dir.path() / "file").c_str(), O_RDONLY)->get());
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().value(), ENOTDIR);
}

// A tree holding every kind of entry, links that lead out of it, and folders that keep their
// owner out; outside it, what those links point at.
TEST(OsRemoveTree, RemovesEverythingInsideAndNothingALinkPointsAt) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside", tree = dir.path() / "tree";
  fs::create_directories(outside / "sub");
  write_file(outside / "keep.txt", "keep");
  write_file(outside / "sub" / "deep.txt", "deep");
  fs::create_directories(tree / "a" / "b" / "c");
  write_file(tree / "a" / "b" / "c" / "file", "x");
  write_file(tree / "top", "y");
  // Links at two depths lead outside the tree; following either would delete or reach
  // outside/keep.txt and outside/sub.
  fs::create_symlink(outside, tree / "link-to-folder");
  fs::create_symlink(outside / "keep.txt", tree / "a" / "link-to-file");
  fs::create_symlink(tree / "nowhere", tree / "a" / "dangling");
  ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);
  fs::create_directories(tree / "closed" / "inner");
  write_file(tree / "closed" / "inner" / "f", "z");
  // With these modes the removal succeeds only if it can still enter "closed" and delete from
  // "inner", which has no write permission.
  ASSERT_EQ(::chmod((tree / "closed" / "inner").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((tree / "closed").c_str(), 0000), 0);

  Fd parent = open_dir(dir.path());
  auto removed = remove_tree_at(parent.get(), "tree");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(exists_no_follow(tree));
  // Both files outside are intact, so no link inside the tree was followed.
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(outside / "sub" / "deep.txt"), "deep");

  // Nothing there is success; a link at the name itself goes, its target stays.
  EXPECT_TRUE(remove_tree_at(parent.get(), "tree"));
  fs::create_symlink(outside, dir.path() / "named-link");
  // The link named directly is removed as a link; its target folder and contents remain.
  ASSERT_TRUE(remove_tree_at(parent.get(), "named-link"));
  EXPECT_FALSE(exists_no_follow(dir.path() / "named-link"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  write_file(dir.path() / "plain", "p");
  ASSERT_TRUE(remove_tree_at(parent.get(), "plain"));
  EXPECT_FALSE(exists_no_follow(dir.path() / "plain"));
}

TEST(OsRemoveTree, ATreeDeeperThanTheLimitIsRefusedNotOverrun) {
  TempDir dir;
  fs::path p = dir.path() / "deep";
  // The loop runs REMOVE_TREE_MAX_DEPTH + 2 times: with a limit of 3 the tree is deep/d/d/d/d/d,
  // one level past what a limit of 3 allows.
  for (int i = 0; i <= REMOVE_TREE_MAX_DEPTH + 1; ++i) p /= "d";
  fs::create_directories(p);
  Fd parent = open_dir(dir.path());
  auto removed = remove_tree_at(parent.get(), "deep");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().value(), ELOOP);
  EXPECT_TRUE(fs::is_directory(p)) << "the deepest part stays intact";
}

TEST(OsMappedFile, MapsTheWholeFileAndAnEmptyOne) {
  TempDir dir;
  std::string content(300000, '\0');
  // i * 7 cut to a byte gives a pattern that repeats only every 256 bytes, so a wrong offset or a
  // missing page shows up as a mismatch.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(dir.path() / "f", content);
  auto fd = open_fd((dir.path() / "f").c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  auto mapped = MappedFile::map(fd->get(), content.size());
  ASSERT_TRUE(mapped) << mapped.error().message();
  (void)fd->close();  // the mapping outlives the descriptor
  // The mapping is read through the moved-to object, so ownership passes with the move.
  MappedFile moved = std::move(*mapped);
  ASSERT_EQ(moved.bytes().size(), content.size());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(moved.bytes().data()), moved.bytes().size()), content);

  write_file(dir.path() / "empty", "");
  auto efd = open_fd((dir.path() / "empty").c_str(), O_RDONLY);
  ASSERT_TRUE(efd);
  // A length of 0 must still give a valid, empty mapping, although mmap itself refuses a zero
  // length.
  auto empty = MappedFile::map(efd->get(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());
}

}  // namespace
}  // namespace vl::os
