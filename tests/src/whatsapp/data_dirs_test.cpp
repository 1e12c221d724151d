// The connector's data folders on a real file system: what a launch prepares, what the session
// check answers, and every link, stray file, loose mode or replaced folder in their places.
#include "vl/whatsapp/data_dirs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>

#include "vl/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::whatsapp;

using vl::test::mode_of;

// The temporary stream is closed at the end of the statement, so the one-byte file is complete
// before the next step.
void make_file(const fs::path& path) { std::ofstream(path) << "x"; }

// Every missing parent is created, but only the last folder gets the mode; parents keep whatever
// the umask gives. A failing chmod is not reported.
void make_dir(const fs::path& path, unsigned mode = 0755) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

// The application-data folder sits two levels below the scratch folder, so its parents are made too.
struct Home {
  // scratch must be declared before root, because root's initializer reads scratch.path().
  vl::test::TempDir scratch;
  fs::path root = scratch.path() / "data" / "app.test";
  fs::path auth() const { return root / "whatsapp-auth"; }
  fs::path session() const { return root / "whatsapp-auth" / "session-veloran"; }
  fs::path cache() const { return root / "whatsapp-web-cache"; }
};

// Each case builds a layout with arrange, then records two expected answers. An absent has_session
// means the session check refuses with the store code.
struct Case {
  const char* name;
  std::function<void(Home&)> arrange;
  // What the launch's preparation answers, and what the session check answers (nothing: refused).
  bool launch_ok;
  std::optional<bool> has_session;
};

// Every case is built twice, in two fresh homes: preparing a launch creates folders and tightens
// modes, which would change what the session check then sees.
const Case CASES[] = {
    {"fresh home", [](Home&) {}, true, false},
    {"session present", [](Home& h) { make_dir(h.session(), 0700); }, true, true},
    {"loose modes are tightened",
     [](Home& h) {
       // All three folders are made at 0755, so a success proves that preparation tightened each
       // of them to 0700.
       make_dir(h.root);
       make_dir(h.auth());
       make_dir(h.cache());
       ::chmod(h.root.c_str(), 0755);
     },
     true, false},
    {"root is a link",
     [](Home& h) {
       // The link's parent is created first so the link can take the root's place. Its target lies
       // outside the application-data folder.
       make_dir(h.scratch.path() / "elsewhere");
       fs::create_directories(h.root.parent_path());
       fs::create_directory_symlink(h.scratch.path() / "elsewhere", h.root);
     },
     false, std::nullopt},
    {"root is a file",
     [](Home& h) {
       fs::create_directories(h.root.parent_path());
       make_file(h.root);
     },
     false, std::nullopt},
    {"root's parent is a file", [](Home& h) { make_file(h.root.parent_path()); }, false, std::nullopt},
    {"cache is a link inside the root",
     [](Home& h) {
       // The session check still answers false here: a link at the cache refuses a launch but does
       // not stop the session check.
       make_dir(h.root / "real-cache");
       fs::create_directory_symlink(h.root / "real-cache", h.cache());
     },
     false, false},
    {"cache is a dangling link",
     [](Home& h) {
       make_dir(h.root);
       fs::create_directory_symlink(h.root / "missing", h.cache());
     },
     false, false},
    {"cache is a file",
     [](Home& h) {
       make_dir(h.root);
       make_file(h.cache());
     },
     false, false},
    {"auth is a link inside the root",
     [](Home& h) {
       make_dir(h.root / "real-auth");
       fs::create_directory_symlink(h.root / "real-auth", h.auth());
     },
     false, std::nullopt},
    {"auth is a file",
     [](Home& h) {
       make_dir(h.root);
       make_file(h.auth());
     },
     false, std::nullopt},
    {"session is a link inside the root",
     [](Home& h) {
       // A link at the session folder refuses both the launch and the session check, even though
       // its target lies inside auth.
       make_dir(h.auth() / "real-session");
       fs::create_directory_symlink(h.auth() / "real-session", h.session());
     },
     false, std::nullopt},
    {"session is a file",
     [](Home& h) {
       make_dir(h.auth());
       make_file(h.session());
     },
     false, std::nullopt},
};

// Per case: preparation must succeed or fail as listed, always failing with the store code. On
// success the record must hold the path, its canonical form and an open descriptor.
TEST(ConnectorDataDirs, LaunchPreparationAndSessionCheck) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    {
      Home home;
      c.arrange(home);
      auto launch = prepare_launch_data_root(home.root);
      ASSERT_EQ(launch.has_value(), c.launch_ok);
      if (!launch) {
        EXPECT_EQ(launch.error(), WhatsAppErrorCode::store);
      } else {
        // The expected value holds a pointer-like record, so it is dereferenced twice.
        const ConnectorDataRoot& root = **launch;
        EXPECT_EQ(root.path, home.root);
        EXPECT_EQ(root.canonical_path, fs::canonical(home.root));
        EXPECT_TRUE(root.fd.valid());
        // Root, auth and cache all end at 0700. The session folder exists afterwards only if
        // arrange made it.
        for (const fs::path& dir : {home.root, home.auth(), home.cache()}) {
          EXPECT_EQ(mode_of(dir), 0700u) << dir;
        }
        // The session folder is the connector's: never made here.
        EXPECT_EQ(fs::exists(home.session()), c.has_session.value_or(false));
      }
    }
    {
      Home home;
      c.arrange(home);
      auto has = has_local_session(home.root);
      ASSERT_EQ(has.has_value(), c.has_session.has_value());
      if (has) {
        EXPECT_EQ(*has, *c.has_session);
        // A session check that answers also leaves the root at 0700.
        EXPECT_EQ(mode_of(home.root), 0700u);
      } else {
        EXPECT_EQ(has.error(), WhatsAppErrorCode::store);
      }
    }
  }
}

// A link above the application-data folder (a home folder that is itself a link, say) is the
// user's business: the canonical path records where the folder really is.
TEST(ConnectorDataDirs, LinkAboveTheRootIsFollowed) {
  vl::test::TempDir scratch;
  make_dir(scratch.path() / "real-data");
  // The data folder above the root is a link, so the canonical path must pass through real-data.
  // The target keeps its 0755 from make_dir.
  fs::create_directory_symlink(scratch.path() / "real-data", scratch.path() / "data");
  const fs::path app = scratch.path() / "data" / "app.test";
  auto root = prepare_launch_data_root(app);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->canonical_path, fs::canonical(scratch.path()) / "real-data" / "app.test");
  EXPECT_TRUE(verify_connector_data_root(**root));
  EXPECT_EQ(mode_of(scratch.path() / "real-data"), 0755u) << "only our own folder is made private";
}

// Our folders end private whatever the process's file-creation mask.
TEST(ConnectorDataDirs, FoldersArePrivateUnderAnyMask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Home home;
    const mode_t previous = ::umask(mask);
    // The mask is restored before the ASSERT below, because a failing ASSERT returns at once and
    // would leave the process mask changed for later tests.
    auto root = prepare_launch_data_root(home.root);
    ::umask(previous);
    ASSERT_TRUE(root);
    for (const fs::path& dir : {home.root, home.auth(), home.cache()}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
}

// The record stays bound to the folder it checked: a folder put in its place, a link put in its
// place, or a vanished folder all fail the check.
TEST(ConnectorDataDirs, ReplacedRootFailsVerification) {
  struct Swap {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& aside)> swap;
  };
  // After each swap the path either names another object or nothing, so verification must fail
  // with the store code. In the first two swaps the renamed original folder is still there under
  // aside.
  const Swap swaps[] = {
      {"new folder",
       [](const fs::path& root, const fs::path& aside) {
         fs::rename(root, aside);
         make_dir(root, 0700);
       }},
      {"link to the old folder",
       [](const fs::path& root, const fs::path& aside) {
         fs::rename(root, aside);
         fs::create_directory_symlink(aside, root);
       }},
      {"gone", [](const fs::path& root, const fs::path& aside) { fs::rename(root, aside); }},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.name);
    Home home;
    auto root = prepare_launch_data_root(home.root);
    ASSERT_TRUE(root);
    ASSERT_TRUE(verify_connector_data_root(**root));
    s.swap(home.root, home.scratch.path() / "aside");
    auto verified = verify_connector_data_root(**root);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), WhatsAppErrorCode::store);
  }
}

TEST(ConnectorDataDirs, SessionFolderResolvesWhetherPresentOrNot) {
  Home home;
  auto root = prepare_launch_data_root(home.root);
  ASSERT_TRUE(root);
  // The session path is resolved under the canonical root whether or not the folder exists, and
  // both answers are the same path.
  const fs::path expected = (*root)->canonical_path / "whatsapp-auth" / "session-veloran";
  auto absent = resolve_session_dir((*root)->canonical_path);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, expected);
  make_dir(home.session(), 0700);
  auto present = resolve_session_dir((*root)->canonical_path);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, expected);
}

TEST(ConnectorDataDirs, OpenDirNoFollow) {
  vl::test::TempDir scratch;
  make_dir(scratch.path() / "dir");
  make_file(scratch.path() / "file");
  fs::create_directory_symlink(scratch.path() / "dir", scratch.path() / "link");

  auto dir = open_dir_nofollow(scratch.path() / "dir", WhenMissing::Refuse);
  ASSERT_TRUE(dir && *dir);
  struct stat st {};
  // The opened record's device and inode match a plain stat of the same folder, so it names that
  // very folder.
  ASSERT_EQ(::stat((scratch.path() / "dir").c_str(), &st), 0);
  EXPECT_EQ((*dir)->device, st.st_dev);
  EXPECT_EQ((*dir)->inode, st.st_ino);

  // A missing folder with Allow is a success holding nothing, which is why the check is on
  // *missing_allowed.
  auto missing_allowed = open_dir_nofollow(scratch.path() / "missing", WhenMissing::Allow);
  ASSERT_TRUE(missing_allowed);
  EXPECT_FALSE(*missing_allowed);
  for (const char* refused : {"missing", "file", "link"}) {
    SCOPED_TRACE(refused);
    // A missing folder is tried with Refuse. A file and a link are tried with Allow, showing they
    // are refused even when absence is allowed.
    auto r = open_dir_nofollow(scratch.path() / refused,
                               refused == std::string("missing") ? WhenMissing::Refuse : WhenMissing::Allow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WhatsAppErrorCode::store);
  }
  // A missing path and a regular file both pass reject_symlink; only the link fails it.
  EXPECT_TRUE(reject_symlink(scratch.path() / "missing"));
  EXPECT_TRUE(reject_symlink(scratch.path() / "file"));
  EXPECT_FALSE(reject_symlink(scratch.path() / "link"));
  // "below" lies under a regular file, so the status lookup fails with an error other than
  // not-found, and that failure is refused too.
  EXPECT_FALSE(reject_symlink(scratch.path() / "file" / "below")) << "a status failure other than not-found";
}

}  // namespace
