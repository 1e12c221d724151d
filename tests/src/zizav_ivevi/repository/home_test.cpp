/*
 * Exercises the home helpers directly: spatial_paths_for joins the four repository paths onto an
 * app data folder, and prepare_spatial_home creates the app, spatial and staging folders at 0700,
 * tightens looser modes, removes stale staging entries and returns those paths. When any of those
 * folders or the database path has the wrong type or is a link, or when the path contains a parent
 * component, it returns INTEGRITY instead. Each test works in its own TempDir, and none of them
 * creates the database or root key.
 */
#include "vl/spatial/repository/home.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using vl::test::exists_no_follow;
using vl::test::mode_of;
using vl::test::TempDir;
using vl::test::write_file;

TEST(SpatialHome, PathsOfTheHome) {
  // The input folder is never created here; only the joined path strings are compared.
  auto paths = spatial_paths_for("/data/app.kestrava.desktop");
  EXPECT_EQ(paths.spatial_dir.native(), "/data/app.kestrava.desktop/spatial");
  EXPECT_EQ(paths.database.native(), "/data/app.kestrava.desktop/spatial/zizav-ivevi.db");
  EXPECT_EQ(paths.staging_dir.native(), "/data/app.kestrava.desktop/spatial/temporary");
  EXPECT_EQ(paths.root_key.native(), "/data/app.kestrava.desktop/spatial/zizav-ivevi.rootkey");
}

TEST(SpatialHome, FreshHomeGetsThreePrivateFoldersAndNoFiles) {
  TempDir dir;
  ::umask(022);
  // Neither share nor the app folder exists yet, so preparation must also create the missing
  // parents.
  fs::path app_data = dir.path() / "share" / "app.kestrava.desktop";
  auto prepared = prepare_spatial_home(app_data);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(mode_of(app_data), 0700u);
  EXPECT_EQ(mode_of(app_data / "spatial"), 0700u);
  EXPECT_EQ(mode_of(app_data / "spatial" / "temporary"), 0700u);
  // The returned paths name the database and root key, but preparation creates neither file.
  EXPECT_FALSE(exists_no_follow(prepared->database));
  EXPECT_FALSE(exists_no_follow(prepared->root_key));
  EXPECT_TRUE(fs::is_empty(app_data / "spatial" / "temporary"));

  // Preparing again is harmless and tightens what was loosened meanwhile.
  ::chmod((app_data / "spatial").c_str(), 0755);
  ::chmod((app_data / "spatial" / "temporary").c_str(), 0777);
  // A second call on an existing tree succeeds and resets spatial from 0755 and staging from 0777
  // back to 0700.
  ASSERT_TRUE(prepare_spatial_home(app_data));
  EXPECT_EQ(mode_of(app_data / "spatial"), 0700u);
  EXPECT_EQ(mode_of(app_data / "spatial" / "temporary"), 0700u);
}

TEST(SpatialHome, StaleStagingEntriesGoOthersStay) {
  TempDir dir;
  fs::path app_data = dir.path() / "app";
  fs::path staging = app_data / "spatial" / "temporary";
  fs::create_directories(staging);
  // A database that already exists must survive preparation untouched.
  write_file(app_data / "spatial" / "zizav-ivevi.db", "an existing database stays");
  write_file(staging / ".spatial-staging-abc", "stale");
  // This link points at the real database, so removing the link must leave its target, as checked
  // below.
  fs::create_symlink(app_data / "spatial" / "zizav-ivevi.db", staging / ".spatial-staging-link");
  write_file(staging / "keep.txt", "kept");
  // A folder carrying the stale prefix stays; only files and links with that prefix are removed.
  fs::create_directory(staging / ".spatial-staging-dir");

  ASSERT_TRUE(prepare_spatial_home(app_data));
  EXPECT_FALSE(exists_no_follow(staging / ".spatial-staging-abc"));
  EXPECT_FALSE(exists_no_follow(staging / ".spatial-staging-link"));
  EXPECT_TRUE(fs::exists(app_data / "spatial" / "zizav-ivevi.db"));
  EXPECT_TRUE(fs::exists(staging / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(staging / ".spatial-staging-dir"));
}

TEST(SpatialHome, WrongTypesAndLinksAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& app_data)> arrange;
  };
  // Each case breaks one level of the home (app data, spatial, database or staging) by making it a
  // file, a folder or a link where another type belongs.
  const std::vector<Case> cases = {
      {"app data is a link to a folder",
       [](const fs::path& root, const fs::path& app) {
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", app);
       }},
      {"app data is a file", [](const fs::path&, const fs::path& app) { write_file(app, "x"); }},
      {"spatial is a file",
       [](const fs::path&, const fs::path& app) {
         fs::create_directory(app);
         write_file(app / "spatial", "x");
       }},
      {"spatial is a link to a folder",
       [](const fs::path& root, const fs::path& app) {
         fs::create_directory(app);
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", app / "spatial");
       }},
      {"database is a folder",
       [](const fs::path&, const fs::path& app) { fs::create_directories(app / "spatial" / "zizav-ivevi.db"); }},
      {"database is a link to a file",
       [](const fs::path& root, const fs::path& app) {
         fs::create_directories(app / "spatial");
         write_file(root / "real.db", "x");
         fs::create_symlink(root / "real.db", app / "spatial" / "zizav-ivevi.db");
       }},
      {"staging is a file",
       [](const fs::path&, const fs::path& app) {
         fs::create_directories(app / "spatial");
         write_file(app / "spatial" / "temporary", "x");
       }},
      {"staging is a link to a folder",
       [](const fs::path& root, const fs::path& app) {
         fs::create_directories(app / "spatial");
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", app / "spatial" / "temporary");
       }},
  };
  for (const auto& c : cases) {
    // A fresh TempDir per case keeps one arrangement from leaking into the next.
    TempDir dir;
    fs::path app_data = dir.path() / "app";
    c.arrange(dir.path(), app_data);
    SCOPED_TRACE(c.name);
    auto prepared = prepare_spatial_home(app_data);
    ASSERT_FALSE(prepared);
    // Every case fails with INTEGRITY, never with a filesystem error or a partial success.
    EXPECT_EQ(prepared.error(), INTEGRITY);
  }
}

TEST(SpatialHome, ParentComponentsAreRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  fs::create_directory(dir.path() / "a");
  // This path resolves to dir/app, but the ".." alone is enough for refusal, and the check below
  // shows nothing was created at the resolved place.
  fs::path app_data = dir.path() / "a" / ".." / "app";
  EXPECT_EQ(prepare_spatial_home(app_data).error(), INTEGRITY);
  EXPECT_FALSE(exists_no_follow(dir.path() / "app"));
}

TEST(SpatialHome, LinkedAncestorsOfTheHomeAreAccepted) {
  // Only the home's own folders must not be links; where the user's data folder lives is theirs.
  TempDir dir;
  fs::create_directory(dir.path() / "real-share");
  fs::create_directory_symlink(dir.path() / "real-share", dir.path() / "share");
  // The link sits above the app folder, so preparation follows it and creates the whole tree under
  // real-share.
  ASSERT_TRUE(prepare_spatial_home(dir.path() / "share" / "app"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "real-share" / "app" / "spatial" / "temporary"));
}

}  // namespace
}  // namespace vl::spatial
