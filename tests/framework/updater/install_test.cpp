// Installing on copies of an application folder: the swap, its rollback with a failure injected at
// each step, refused folders, refused downloads, and real processes killed at every step, during
// extraction, starved of disk or without the right to write.
#include "vl/fw/updater/install.hpp"
#include "errors.hpp"
#include "vl/os/spawn.hpp"

#include "updater_test_support.hpp"
#include "vl/test/temp_dir.hpp"
#include "vl/test/updater/app_folder.hpp"
#include "vl/test/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::fw::updater {
namespace {

namespace fs = std::filesystem;
using testing::app_archive;
using testing::app_tar;
using testing::EXECUTABLE;
using testing::gzip;
using testing::snapshot;
using testing::TestKey;
using vl::test::exists_no_follow;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

using Snapshot = std::map<std::string, std::string>;

// An application folder of version 1.0.0 at <tmp>/opt/kestrava, and a download beside it.
struct Fixture {
  TempDir dir;
  TestKey key;
  // These paths use dir and parent, so dir must stay declared before them; members are initialised
  // in declaration order.
  fs::path parent = dir.path() / "opt";
  fs::path app = parent / "kestrava";
  fs::path exe = app / EXECUTABLE;
  // The names beside the application folder where the tests expect the previous version and the
  // unpacked update to appear.
  fs::path previous = parent / "kestrava.previous";
  fs::path staging = parent / "kestrava.update";
  fs::path download = dir.path() / "updates" / "update.tar.gz";
  std::string signature;
  // Taken once in the constructor; a test that changes the application folder afterwards must take
  // it again.
  Snapshot old_app;

  Fixture() {
    testing::make_app_folder(app, "1.0.0");
    fs::create_directories(download.parent_path());
    old_app = snapshot(app);
  }
  // Writes the archive as the download and signs it.
  void stage(const std::string& archive) {
    write_file(download, archive);
    // The signature covers these exact bytes, so rewriting the download later leaves a signature
    // that no longer matches.
    signature = key.signature(archive);
  }
  std::expected<void, InstallError> install(std::function<std::error_code(InstallStep)> fault = {}) {
    // The fault hook is handed each InstallStep; an error code it returns makes that step fail,
    // which the rollback test relies on.
    return install_update(download, key.key(), signature, InstallTarget{exe, std::move(fault)});
  }
  // An older previous folder: a file, a link leading out, a folder its owner cannot write.
  void make_older_previous() {
    // keep lies outside the previous folder and is reached only through link-out, so finding it
    // intact shows that removing the previous folder did not follow the link.
    fs::create_directories(dir.path() / "outside");
    write_file(dir.path() / "outside" / "keep", "keep");
    fs::create_directories(previous / "closed");
    write_file(previous / "old.txt", "old");
    write_file(previous / "closed" / "f", "f");
    // With write permission gone from closed, the first test shows that replacing the previous
    // folder still succeeds.
    fs::create_symlink(dir.path() / "outside", previous / "link-out");
    ::chmod((previous / "closed").c_str(), 0500);
  }
};

// The scratch Fixture lives in its own temporary folder; its application folder is rebuilt
// directly at the given version, giving the reference that an installed folder must equal.
Snapshot expected_new_app(std::string_view version) {
  Fixture scratch;  // a folder of the same layout, written directly
  fs::remove_all(scratch.app);
  testing::make_app_folder(scratch.app, version);
  return snapshot(scratch.app);
}

using testing::run_exe;

TEST(UpdateInstall, TheNewFolderTakesTheNameAndTheOldOneBecomesPrevious) {
  Fixture f;
  // A plain file the update leaves out does not block the install, unlike an extra program (see
  // RefusedFolders...).
  write_file(f.app / "notes.txt", "a file the update does not carry, not a program");
  f.old_app = snapshot(f.app);
  f.make_older_previous();
  testing::TarBuilder t = app_tar("2.0.0");
  // A read-only folder holding a read-only file shows that the modes are set after the contents
  // are written.
  t.folder("./locked/", 0555)
      .file("./locked/data", "read only", 0444)
      .file("./shared.txt", "nobody else writes this", 0666)
      .file("./tool", "#!/bin/sh\n", 0777);
  f.stage(gzip(t.finish()));

  auto done = f.install();
  ASSERT_TRUE(done) << done.error().message();

  Snapshot expected = expected_new_app("2.0.0");
  expected["locked"] = "folder 0555";
  expected["locked/data"] = "file 0444 read only";
  expected["shared.txt"] = "file 0644 nobody else writes this";  // group and other write dropped
  // 0777 is stored as 0755, group and other write dropped as for shared.txt.
  expected["tool"] = "file 0755 #!/bin/sh\n";
  EXPECT_EQ(snapshot(f.app), expected);
  // The new folder itself gets 0755, whatever mode it had while being staged.
  EXPECT_EQ(mode_of(f.app), 0755u);
  EXPECT_EQ(snapshot(f.previous), f.old_app) << "the old folder is kept whole";
  EXPECT_EQ(read_file(f.dir.path() / "outside" / "keep"), "keep")
      << "the older previous folder's link was not followed";
  EXPECT_FALSE(exists_no_follow(f.staging));
  EXPECT_FALSE(exists_no_follow(f.download)) << "an installed download is removed";
  EXPECT_EQ(run_exe(f.exe), "2.0.0\n");

  // A second update replaces the previous folder (with its read-only folder) in turn. It carries
  // the program the first one added, or it would be refused (see RefusedFolders...).
  testing::TarBuilder third = app_tar("3.0.0");
  third.file("./tool", "#!/bin/sh\n", 0755);
  f.stage(gzip(third.finish()));
  auto again = f.install();
  ASSERT_TRUE(again) << again.error().message();
  Snapshot expected_third = expected_new_app("3.0.0");
  expected_third["tool"] = "file 0755 #!/bin/sh\n";
  EXPECT_EQ(snapshot(f.app), expected_third);
  // The previous folder is now the 2.0.0 install, including its read-only locked folder.
  EXPECT_EQ(snapshot(f.previous), expected);
  EXPECT_EQ(run_exe(f.exe), "3.0.0\n");
}

TEST(UpdateInstall, AFailureAtAnyStepLeavesTheApplicationFolderAsItWas) {
  // Each failure message is CANNOT_INSTALL, the step's reason, then ": Input/output error".
  const std::pair<InstallStep, std::string_view> steps[] = {
      {InstallStep::RemovePrevious, "the previous folder cannot be removed"},
      {InstallStep::Exchange, "the folders cannot be swapped"},
      {InstallStep::KeepPrevious, "the previous folder cannot be kept"},
  };
  for (const auto& [step, reason] : steps) {
    Fixture f;
    f.make_older_previous();
    const Snapshot older_previous = snapshot(f.previous);
    f.stage(app_archive("2.0.0"));
    // Only the chosen step fails; every other step is handed an empty error code.
    auto done = f.install(
        [at = step](InstallStep s) { return s == at ? std::make_error_code(std::errc::io_error) : std::error_code(); });
    ASSERT_FALSE(done) << reason;
    EXPECT_EQ(done.error().failure, InstallFailure::CannotInstall);
    EXPECT_EQ(done.error().message(), std::string(CANNOT_INSTALL) + std::string(reason) + ": Input/output error");
    EXPECT_EQ(snapshot(f.app), f.old_app) << reason;
    EXPECT_FALSE(exists_no_follow(f.staging)) << reason;
    EXPECT_TRUE(exists_no_follow(f.download)) << reason << ": kept for another attempt";
    // A failure at RemovePrevious touches nothing, while the later steps fail after the older
    // previous folder has already been removed.
    if (step == InstallStep::RemovePrevious) {
      EXPECT_EQ(snapshot(f.previous), older_previous);
    } else {
      EXPECT_FALSE(exists_no_follow(f.previous)) << reason << ": the older previous folder went first";
    }
    EXPECT_EQ(run_exe(f.exe), "1.0.0\n");
    // Nothing is left that stops the next attempt.
    auto again = f.install();
    // The retry must succeed with no hook, so neither staging nor a half-removed previous folder
    // may remain.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(run_exe(f.exe), "2.0.0\n");
    // After the retry, the previous folder holds the 1.0.0 folder this case started from.
    EXPECT_EQ(snapshot(f.previous), f.old_app);
  }
}

TEST(UpdateInstall, RefusedFoldersAndTargetsChangeNothing) {
  struct Case {
    std::string name;
    std::function<fs::path(Fixture&)> prepare;  // answers the executable path to install for
    std::string reason;
  } cases[] = {
      {"a program the archive does not carry",
       [](Fixture& f) {
         // Mode 0711 makes it a program, which the update does not carry, so the install is
         // refused.
         write_file(f.app / "other-tool", "#!/bin/sh\n");
         ::chmod((f.app / "other-tool").c_str(), 0711);
         return f.exe;
       },
       "the application folder holds programs that the update does not carry"},
      {"the application folder is a link",
       [](Fixture& f) {
         // The executable is given through a link to the application folder, not through the
         // folder itself.
         fs::create_symlink(f.app, f.parent / "linked");
         return f.parent / "linked" / EXECUTABLE;
       },
       "the application folder cannot be opened: Not a directory"},  // O_NOFOLLOW meets the link
      {"no application folder", [](Fixture& f) { return f.parent / "missing" / EXECUTABLE; },
       "the application folder cannot be opened: No such file or directory"},
      {"a relative executable path", [](Fixture&) { return fs::path("kestrava") / EXECUTABLE; },
       "the application folder cannot be replaced"},
      {"an executable at the root", [](Fixture&) { return fs::path("/") / EXECUTABLE; },
       "the application folder cannot be replaced"},
  };
  // The whole temporary folder is compared, so the download, the parent and the neighbouring
  // folders must all stay as they were, download included.
  for (const Case& c : cases) {
    Fixture f;
    f.stage(app_archive("2.0.0"));
    const fs::path exe = c.prepare(f);
    const Snapshot before = snapshot(f.dir.path());
    auto done = install_update(f.download, f.key.key(), f.signature, InstallTarget{exe});
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message(), std::string(CANNOT_INSTALL) + c.reason) << c.name;
    EXPECT_EQ(snapshot(f.dir.path()), before) << c.name;
  }
}

TEST(UpdateInstall, AnInvalidDownloadIsRemovedAndNothingInstalled) {
  struct Case {
    std::string name;
    std::string archive;
    // When set, the download is rewritten with one byte changed after stage() has signed the
    // original.
    bool flip_after_signing;
    InstallFailure failure;
  } cases[] = {
      {"a byte changed after signing", app_archive("2.0.0"), true, InstallFailure::Signature},
      {"a signed archive with a link",
       [] {
         testing::TarBuilder t = app_tar("2.0.0");
         t.entry({.name = "./lib", .type = '2', .linkname = "/usr/lib"});
         return gzip(t.finish());
       }(),
       false, InstallFailure::Archive},
      {"a signed archive without the executable, found out at its end",
       gzip(testing::TarBuilder().folder("./").file("./vl-engine", "x", 0755).folder("./resources/").finish()), false,
       InstallFailure::Archive},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.stage(c.archive);
    if (c.flip_after_signing) {
      std::string changed = c.archive;
      changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
      write_file(f.download, changed);
    }
    // Comparing the parent shows no staging or previous folder was created, even when the fault
    // shows only at the archive's end.
    const Snapshot before = snapshot(f.parent);
    auto done = f.install();
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().failure, c.failure) << c.name;
    EXPECT_EQ(done.error().message(), c.failure == InstallFailure::Signature ? SIGNATURE_INVALID : ARCHIVE_INVALID);
    EXPECT_EQ(snapshot(f.parent), before) << c.name;
    // An invalid download is removed, while a CannotInstall failure keeps it for another attempt.
    EXPECT_FALSE(exists_no_follow(f.download)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Real processes

struct ChildResult {
  // Stays -1 when waiting for the child fails.
  int status = -1;
  std::string out;
};

os::Child start_child(const std::string& mode, const Fixture& f, const fs::path& exe) {
  os::SpawnRequest request;
  request.program = INSTALL_CHILD_PATH;
  // Arguments in the child's usage order: mode, archive, signature, key text, executable.
  request.argv = {INSTALL_CHILD_PATH, mode, f.download.string(), f.signature, f.key.config_text(), exe.string()};
  request.env = os::current_environment();
  // stdin closed, stdout piped to read the answer, stderr shared with the test.
  request.stdio = {os::Stdio::Null, os::Stdio::Pipe, os::Stdio::Inherit};
  auto child = os::spawn(request);
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

// The pipe is read to end of file before waiting, so a child writing its answer never blocks on a
// full pipe.
ChildResult finish_child(os::Child& child) {
  ChildResult r;
  std::uint8_t buf[1024];
  for (;;) {
    auto n = os::read_some(child.out.get(), buf);
    if (!n || *n == 0) break;
    r.out.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto waited = os::wait_pid(child.pid);
  r.status = waited ? *waited : -1;
  return r;
}

ChildResult run_child(const std::string& mode, const Fixture& f) {
  os::Child child = start_child(mode, f, f.exe);
  return finish_child(child);
}

// After a kill the application folder is one complete version, and the next attempt installs.
void expect_recoverable(Fixture& f, const Snapshot& new_app, const std::string& what) {
  const Snapshot now = snapshot(f.app);
  // Any mixture of the two versions means the install was not atomic at the moment of the kill.
  EXPECT_TRUE(now == f.old_app || now == new_app) << what << ": the application folder is half of something";
  if (!exists_no_follow(f.download)) {
    // The kill came after the install had finished and consumed its download, before the child
    // could say so: the new version is in place and there is nothing left to install.
    EXPECT_EQ(now, new_app) << what << ": the download is gone but the new version is not in place";
    EXPECT_FALSE(exists_no_follow(f.staging)) << what;
    return;
  }
  // The download is still there, so a fresh install must finish what the killed one began.
  auto again = f.install();
  ASSERT_TRUE(again) << what << ": " << again.error().message();
  EXPECT_EQ(snapshot(f.app), new_app) << what;
  const Snapshot previous = snapshot(f.previous);
  // If the killed child had already swapped, the retry moves that new folder into previous, so
  // either version is acceptable there.
  EXPECT_TRUE(previous == f.old_app || previous == new_app) << what;
  EXPECT_FALSE(exists_no_follow(f.staging)) << what;
}

TEST(UpdateInstallProcess, KilledBeforeEachStepTheFolderIsWholeAndTheNextAttemptInstalls) {
  const Snapshot new_app = expected_new_app("2.0.0");
  // at is compared with the child's InstallStep values cast to int, so 0 to 2 cover the three
  // steps.
  for (int at = 0; at <= 2; ++at) {
    Fixture f;
    f.make_older_previous();
    f.stage(app_archive("2.0.0"));
    const ChildResult r = run_child("kill-at:" + std::to_string(at), f);
    // Dying by SIGKILL proves the hook was reached at that step and the install did not end first.
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << at << ": " << r.out;
    // Before the swap the old folder is in place; after it, the new one.
    EXPECT_EQ(snapshot(f.app), at < 2 ? f.old_app : new_app) << at;
    // The kill came before the install could finish, so the download must still be present.
    EXPECT_TRUE(exists_no_follow(f.download));
    expect_recoverable(f, new_app, "killed before step " + std::to_string(at));
  }
}

TEST(UpdateInstallProcess, KilledWhileUnpackingTheFolderIsWhole) {
  // About 11 MiB of poorly compressible files, each synced: unpacking takes a while.
  testing::TarBuilder t = app_tar("2.0.0");
  // 120 files of 96 KiB each, about 11 MiB.
  std::string noise(96 * 1024, '\0');
  std::uint32_t x = 12345;
  for (int i = 0; i < 120; ++i) {
    // A linear congruential generator whose top 8 bits give each byte, so the data hardly
    // compresses.
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    t.file("./resources/blob-" + std::to_string(i), noise);
  }
  const std::string archive = gzip(t.finish(), 1);
  // An undisturbed install gives the reference snapshot with the blobs and the duration printed
  // below.
  Fixture model;
  model.stage(archive);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(model.install());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const Snapshot new_app = snapshot(model.app);
  std::printf("one install takes %lld ms here\n", static_cast<long long>(took.count()));

  // Delays spread across the install, so the kills land at different points of the unpacking.
  for (int delay_ms : {1, 10, 40, 150}) {
    Fixture f;
    f.stage(archive);
    os::Child child = start_child("install", f, f.exe);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child.pid, SIGKILL);
    const ChildResult r = finish_child(child);
    // A normal exit means the child finished before the signal arrived.
    if (WIFEXITED(r.status)) {
      EXPECT_EQ(r.out, "ok\n");  // it finished before the kill
      EXPECT_EQ(snapshot(f.app), new_app);
      continue;
    }
    expect_recoverable(f, new_app, "killed after " + std::to_string(delay_ms) + " ms");
  }
}

TEST(UpdateInstallProcess, AFullDiskLeavesTheFolderAsItWas) {
  Fixture f;
  testing::TarBuilder t = app_tar("2.0.0");
  // A 1 MiB file against the 262144-byte (256 KiB) size limit given to the child below.
  t.file("./resources/large", std::string(1 << 20, 'L'));
  f.stage(gzip(t.finish()));
  const Snapshot before = snapshot(f.parent);
  const ChildResult r = run_child("fsize:262144", f);
  // The child ignores SIGXFSZ, so an oversized write fails with EFBIG instead of killing the
  // child.
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(r.out, std::string(CANNOT_INSTALL) + "writing the new folder failed: File too large\n");
  // Nothing is left beside the application folder by the write that failed.
  EXPECT_EQ(snapshot(f.parent), before);
  EXPECT_TRUE(exists_no_follow(f.download));
}

// A folder beside which we cannot write (a system package): the superuser runs the child as the
// user nobody; anyone else takes the write permission away from the parent.
TEST(UpdateInstallProcess, AFolderWeCannotWriteBesideIsRefusedUntouched) {
  Fixture f;
  f.stage(app_archive("2.0.0"));
  const bool root = ::geteuid() == 0;
  if (root) {
    // nobody must reach the download and read the application folder, and nothing more.
    ::chmod(f.dir.path().c_str(), 0755);
    ::chmod(f.download.parent_path().c_str(), 0755);
    ::chmod(f.download.c_str(), 0644);
  } else {
    ::chmod(f.parent.c_str(), 0555);
  }
  const Snapshot before = snapshot(f.dir.path());
  const ChildResult r = run_child(root ? "as-nobody" : "install", f);
  ::chmod(f.parent.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(r.out, std::string(CANNOT_INSTALL) +
                       "a new folder cannot be made beside the application folder: Permission denied\n");
  // The snapshot covers the whole temporary folder, so the download is kept as well.
  EXPECT_EQ(snapshot(f.dir.path()), before);
}

}  // namespace
}  // namespace vl::fw::updater
