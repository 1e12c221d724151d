/*
 * Tests the root key file: its paths derived from the database path, loading, storing and
 * refusals. A load of a missing file is a success with no value, not an error. A store goes
 * through a temporary path beside the key, ends with a 32-byte file of mode 0600 and leaves no
 * temporary file. Reads accept only a regular 32-byte file reached without following a link.
 * Writes refuse a key of another length and never follow a link at the temporary path.
 */
#include "vl/spatial/repository/root_key.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// 32 bytes is the only length the key file accepts, so this builds a valid key from one repeated
// byte.
crypto::SecretBytes key_of(char fill) { return crypto::SecretBytes::from_text(std::string(32, fill)); }

TEST(RootKeyFile, PathsReplaceTheDatabaseExtension) {
  // The key path swaps the database extension for ".rootkey", and the temporary path appends
  // ".tmp" to the key path.
  EXPECT_EQ(root_key_path_for("/d/spatial/zizav-ivevi.db").native(), "/d/spatial/zizav-ivevi.rootkey");
  EXPECT_EQ(root_key_temp_path_for("/d/spatial/zizav-ivevi.rootkey").native(), "/d/spatial/zizav-ivevi.rootkey.tmp");
}

TEST(RootKeyFile, AbsentThenStoredThenLoaded) {
  TempDir dir;
  ::umask(022);
  // The parent folder does not exist yet; the successful store below shows it is created.
  fs::path path = dir.path() / "new-parent" / "zizav-ivevi.rootkey";
  RootKeyFileStore store(path);

  auto absent = store.load();
  ASSERT_TRUE(absent);
  // Absence is reported as an empty optional inside a success, not as a failure.
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(store.store(key_of('k')));
  EXPECT_EQ(read_file(path), std::string(32, 'k'));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(root_key_temp_path_for(path)));

  auto loaded = store.load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->view(), std::string(32, 'k'));

  // Replacing keeps exactly one key file with the new bytes.
  ASSERT_TRUE(store.store(key_of('n')));
  // Storing again over an existing key replaces its bytes in place of the old ones.
  EXPECT_EQ(read_file(path), std::string(32, 'n'));
}

TEST(RootKeyFile, AnythingButThirtyTwoBytesInARegularFileIsAnError) {
  // The cases cover empty, short and long files, including one page-sized file.
  for (std::size_t length : {0u, 1u, 31u, 33u, 4096u}) {
    TempDir dir;
    fs::path path = dir.path() / "zizav-ivevi.rootkey";
    write_file(path, std::string(length, 'x'));
    SCOPED_TRACE(length);
    EXPECT_FALSE(read_root_key_file(path));
  }

  TempDir dir;
  fs::path real = dir.path() / "real.rootkey";
  write_file(real, std::string(32, 'r'));
  fs::path link = dir.path() / "link.rootkey";
  fs::create_symlink(real, link);
  // Symbolic links are refused even when the target is itself a valid key file.
  EXPECT_FALSE(read_root_key_file(link)) << "a link to a valid key is still refused";

  fs::path folder = dir.path() / "folder.rootkey";
  fs::create_directory(folder);
  EXPECT_FALSE(read_root_key_file(folder));

  // A FIFO in the key's place must neither block the read nor count as absent.
  fs::path fifo = dir.path() / "fifo.rootkey";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_root_key_file(fifo));

  // A character device behind a link (the classic hang) is refused at the link.
  fs::path device = dir.path() / "device.rootkey";
  fs::create_symlink("/dev/zero", device);
  // Reading /dev/zero would never end, so the link must be refused before anything is read through
  // it.
  EXPECT_FALSE(read_root_key_file(device));
}

TEST(RootKeyFile, LeftoverTemporaryFileIsTightenedAndReplaced) {
  TempDir dir;
  fs::path path = dir.path() / "zizav-ivevi.rootkey";
  fs::path temp = root_key_temp_path_for(path);
  // The leftover is longer than a key and world readable; the write must neither keep its extra
  // bytes nor its loose mode.
  write_file(temp, "a longer leftover from an interrupted attempt, world readable");
  ::chmod(temp.c_str(), 0644);

  // A stale temporary file does not disturb loading.
  auto absent = read_root_key_file(path);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(write_root_key_file(path, key_of('t')));
  EXPECT_EQ(read_file(path), std::string(32, 't'));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(RootKeyFile, TemporaryPathThatIsALinkIsNeverWrittenThrough) {
  TempDir dir;
  fs::path path = dir.path() / "zizav-ivevi.rootkey";
  write_file(path, std::string(32, 'o'));
  fs::path victim = dir.path() / "victim";
  write_file(victim, "untouched");
  // The temporary path is made a link to another file; a write that followed it would overwrite
  // that file.
  fs::create_symlink(victim, root_key_temp_path_for(path));

  EXPECT_FALSE(write_root_key_file(path, key_of('z')));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(path), std::string(32, 'o')) << "the previous key stays intact";
}

TEST(RootKeyFile, WrongKeyLengthIsNotWritten) {
  TempDir dir;
  fs::path path = dir.path() / "zizav-ivevi.rootkey";
  // A 5-byte key is refused before any file is created.
  EXPECT_FALSE(write_root_key_file(path, crypto::SecretBytes::from_text("short")));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vl::spatial
