/*
 * Exercises the repository's filesystem helpers against real entries in temporary folders: type
 * checks, private folder creation, owner-only mode changes, log path naming and staging cleanup.
 * make_entry builds one kind of entry at a fixed name, and each table-driven test makes a fresh
 * TempDir per row, so one row's entries never reach the next. The tests expect a symbolic link to
 * be treated as the wrong type and never followed. Every refusal checked for its code is
 * INTEGRITY, and it leaves the entry and any link target as they were. Some tests set permissions
 * and the umask, and the expected modes are worked out from umask 022.
 */
#include "fs.hpp"
#include "vl/spatial/repository/limits.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using vl::test::exists_no_follow;
using vl::test::mode_of;
using vl::test::TempDir;
using vl::test::write_file;

// What can be found at a path, built fresh for each case.
enum class Entry { Absent, Regular, Folder, LinkToFile, LinkToFolder, DanglingLink, Fifo, BelowFile };

// Both link targets are created for every kind, even where unused, so LinkToFile and LinkToFolder
// point at real entries while DanglingLink points at a name never created. The path returned is
// dir/entry for every kind but BelowFile, whose path runs through a regular file.
fs::path make_entry(const TempDir& dir, Entry entry) {
  fs::path target = dir.path() / "target-file";
  fs::path target_dir = dir.path() / "target-dir";
  write_file(target, "x");
  fs::create_directory(target_dir);
  fs::path path = dir.path() / "entry";
  switch (entry) {
    case Entry::Absent: break;
    case Entry::Regular: write_file(path, "data"); break;
    case Entry::Folder: fs::create_directory(path); break;
    case Entry::LinkToFile: fs::create_symlink(target, path); break;
    case Entry::LinkToFolder: fs::create_directory_symlink(target_dir, path); break;
    case Entry::DanglingLink: fs::create_symlink(dir.path() / "nowhere", path); break;
    // A fifo stands for a special file that is neither a regular file nor a folder.
    case Entry::Fifo: ::mkfifo(path.c_str(), 0600); break;
    case Entry::BelowFile: path = target / "child"; break;  // a status error other than "not found"
  }
  return path;
}

// The expected result of each of the three checks for one kind of entry.
struct TypeCase {
  Entry entry;
  bool regular_or_absent;
  bool directory_or_absent;
  bool directory_required;
};

TEST(RepositoryFs, TypeChecksNeverFollowLinks) {
  // Absent passes both or-absent checks but fails require_directory. No link passes any check,
  // even when its target has the right type.
  const std::vector<TypeCase> cases = {
      {Entry::Absent, true, true, false},         {Entry::Regular, true, false, false},
      {Entry::Folder, false, true, true},         {Entry::LinkToFile, false, false, false},
      {Entry::LinkToFolder, false, false, false}, {Entry::DanglingLink, false, false, false},
      {Entry::Fifo, false, false, false},         {Entry::BelowFile, false, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path path = make_entry(dir, c.entry);
    // The enum's integer value labels the row in failure output.
    SCOPED_TRACE(static_cast<int>(c.entry));
    auto regular = ensure_regular_file_or_absent(path);
    EXPECT_EQ(regular.has_value(), c.regular_or_absent);
    if (!regular) {
      // The error code is checked only for the regular-file and required-folder results. The
      // folder-or-absent result is compared on success alone.
      EXPECT_EQ(regular.error(), INTEGRITY);
    }
    EXPECT_EQ(ensure_directory_or_absent(path).has_value(), c.directory_or_absent);
    auto required = require_directory(path);
    EXPECT_EQ(required.has_value(), c.directory_required);
    if (!required) {
      EXPECT_EQ(required.error(), INTEGRITY);
    }
  }
}

TEST(RepositoryFs, EnsurePrivateDirCreatesAndTightens) {
  // umask 022 is set next, so folders made the ordinary way get 0755, and that tells the private
  // leaf apart from its parents.
  TempDir dir;
  ::umask(022);
  fs::path nested = dir.path() / "a" / "b" / "c";
  // Three levels are missing, so the helper has to create the parents as well as the leaf.
  ASSERT_TRUE(ensure_private_dir(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);  // parents are created plainly, only the folder is private

  fs::path open = dir.path() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  // An existing folder that is too open is tightened, not refused.
  ASSERT_TRUE(ensure_private_dir(open));
  EXPECT_EQ(mode_of(open), 0700u);

  // The owner can make private a folder it cannot even read.
  fs::path unreadable = dir.path() / "unreadable";
  fs::create_directory(unreadable);
  ::chmod(unreadable.c_str(), 0300);
  // With 0300 the owner keeps write and search but loses read, and the mode still changes.
  ASSERT_TRUE(ensure_private_dir(unreadable));
  EXPECT_EQ(mode_of(unreadable), 0700u);
}

TEST(RepositoryFs, EnsurePrivateDirRefusesWrongTypesAndLeavesThem) {
  // Each kind here is something other than a real folder, so the helper can neither create a
  // folder in its place nor act through it.
  for (Entry entry : {Entry::Regular, Entry::LinkToFolder, Entry::LinkToFile, Entry::DanglingLink, Entry::Fifo}) {
    TempDir dir;
    // The link target folder is set to 0755 right after the entry is made, so any change made
    // through a link would show as 0700.
    fs::path path = make_entry(dir, entry);
    ::chmod((dir.path() / "target-dir").c_str(), 0755);
    SCOPED_TRACE(static_cast<int>(entry));
    auto result = ensure_private_dir(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), INTEGRITY);
    // The refused entry still exists afterwards, so a refusal neither removes nor replaces it.
    EXPECT_TRUE(exists_no_follow(path));
    EXPECT_EQ(mode_of(dir.path() / "target-dir"), 0755u);  // a link's target is never touched
  }
}

TEST(RepositoryFs, ModeChangesRefuseLinksAndMissingPaths) {
  TempDir dir;
  fs::path file = dir.path() / "file";
  write_file(file, "x");
  ::chmod(file.c_str(), 0644);
  // 0644 becomes 0600: the group and other bits are cleared and the owner's read and write are
  // kept.
  ASSERT_TRUE(set_owner_only_mode(file));
  EXPECT_EQ(mode_of(file), 0600u);

  ::chmod(file.c_str(), 0000);  // unreadable to its owner: the mode still changes
  ASSERT_TRUE(set_owner_only_mode(file));
  EXPECT_EQ(mode_of(file), 0600u);

  ::chmod(file.c_str(), 0644);
  fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  // A link to the file is refused, and the target keeps 0644, so the mode change does not pass
  // through links.
  EXPECT_EQ(set_owner_only_mode(link).error(), INTEGRITY);
  EXPECT_EQ(mode_of(file), 0644u);
  // A missing path is an error for mode changes, unlike the or-absent type checks.
  EXPECT_EQ(set_owner_only_mode(dir.path() / "missing").error(), INTEGRITY);

  fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(set_private_dir_mode(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  fs::path folder_link = dir.path() / "folder-link";
  fs::create_directory_symlink(folder, folder_link);
  ::chmod(folder.c_str(), 0755);
  // The folder was reopened to 0755 just before, so a change made through the link would be
  // visible.
  EXPECT_EQ(set_private_dir_mode(folder_link).error(), INTEGRITY);
  EXPECT_EQ(mode_of(folder), 0755u);
  // The folder mode setter refuses a regular file too.
  EXPECT_EQ(set_private_dir_mode(file).error(), INTEGRITY);
}

TEST(RepositoryFs, WalAndShmPathsAppendBytes) {
  // The suffix is added to the whole name as bytes, not put in place of an extension, so dots
  // inside the name stay as they are.
  auto [wal, shm] = database_wal_shm_paths("/data/spatial/zizav-ivevi.db");
  EXPECT_EQ(wal.native(), "/data/spatial/zizav-ivevi.db-wal");
  EXPECT_EQ(shm.native(), "/data/spatial/zizav-ivevi.db-shm");
  auto [wal2, shm2] = database_wal_shm_paths("relative/name.with.dots");
  EXPECT_EQ(wal2.native(), "relative/name.with.dots-wal");
  EXPECT_EQ(shm2.native(), "relative/name.with.dots-shm");
}

TEST(RepositoryFs, StagingCleanupRemovesOnlyStaleFilesAndLinks) {
  TempDir dir;
  fs::path staging = dir.path() / "temporary";
  fs::create_directory(staging);
  fs::path outside = dir.path() / "outside";
  write_file(outside, "keep me");

  // Only names that begin with the exact prefix, byte for byte, are candidates. The kept names
  // below miss it by one byte, a changed byte, a missing dot or bytes that are not UTF-8.
  const std::string prefix(STAGING_ENTRY_PREFIX);
  // A name equal to the prefix alone counts as stale and is removed.
  write_file(staging / prefix, "exactly the prefix");
  write_file(staging / (prefix + "upload-1"), "stale");
  // A prefixed link is removed as a link, and the file it points at outside the folder keeps its
  // content.
  fs::create_symlink(outside, staging / (prefix + "link"));
  fs::create_symlink(dir.path() / "nowhere", staging / (prefix + "dangling"));
  const std::vector<std::string> kept = {
      ".spatial-staging",    // 16 bytes: too short
      ".spatial-staging_x",  // 17th byte is not the hyphen
      "spatial-staging-x",   // no leading dot
      prefix + "\xff\xfe",   // not UTF-8
      "unrelated",
  };
  for (const auto& name : kept) write_file(staging / name, "x");
  // A prefixed folder and a prefixed fifo are both kept, and nothing inside the folder is looked
  // at, so only regular files and links are removed.
  fs::create_directory(staging / (prefix + "folder"));
  write_file(staging / (prefix + "folder") / (prefix + "inner"), "nested entries are not looked at");
  ::mkfifo((staging / (prefix + "fifo")).c_str(), 0600);

  auto removed = remove_stale_staging_entries(staging);
  ASSERT_TRUE(removed);
  // The four removed entries are the bare prefix, upload-1, link and dangling.
  EXPECT_EQ(*removed, 4u);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(staging)) left.insert(entry.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert(prefix + "folder");
  expected.insert(prefix + "fifo");
  EXPECT_EQ(left, expected);
  EXPECT_EQ(vl::test::read_file(outside), "keep me");
  EXPECT_TRUE(fs::exists(staging / (prefix + "folder") / (prefix + "inner")));

  // A second run finds nothing to do.
  EXPECT_EQ(remove_stale_staging_entries(staging).value(), 0u);
}

TEST(RepositoryFs, StagingCleanupRefusesAFolderThatIsNotOne) {
  TempDir dir;
  // A missing staging folder is an error, not zero removals.
  EXPECT_EQ(remove_stale_staging_entries(dir.path() / "missing").error(), INTEGRITY);

  fs::path real = dir.path() / "real";
  fs::create_directory(real);
  write_file(real / ".spatial-staging-x", "would be removed through the link");
  fs::path link = dir.path() / "link";
  fs::create_directory_symlink(real, link);
  // A link to a real folder is refused before anything is listed, so the prefixed file inside its
  // target survives.
  EXPECT_EQ(remove_stale_staging_entries(link).error(), INTEGRITY);
  EXPECT_TRUE(fs::exists(real / ".spatial-staging-x"));

  fs::path file = dir.path() / "file";
  write_file(file, "x");
  EXPECT_EQ(remove_stale_staging_entries(file).error(), INTEGRITY);
}

TEST(RepositoryFs, StagingCleanupReportsAnUnremovableEntry) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may remove anything";
  TempDir dir;
  fs::path staging = dir.path() / "temporary";
  fs::create_directory(staging);
  write_file(staging / ".spatial-staging-x", "x");
  ::chmod(staging.c_str(), 0500);  // listable, but entries cannot be removed
  // The call runs between the two chmods, and 0700 is restored before any ASSERT can return early,
  // so TempDir can still remove the folder.
  auto result = remove_stale_staging_entries(staging);
  ::chmod(staging.c_str(), 0700);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), INTEGRITY);
  // The failed removal is reported as INTEGRITY, not passed over, and the entry stays where it
  // was.
  EXPECT_TRUE(fs::exists(staging / ".spatial-staging-x"));
}

}  // namespace
}  // namespace vl::spatial
