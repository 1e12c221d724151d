// With real processes: a runtime folder that cannot serve (relative, missing, open to others, not
// ours) sends the instance to its private folder under /tmp, where later launches find it. That
// folder is the machine's, shared by every run without a runtime folder of its own, so this test
// holds a lock on it and leaves it as it found it.
#include "vl/os/local_socket.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view IDENTIFIER = VL_TEST_IDENTIFIER;
constexpr uid_t OTHER_UID = 65534;

TEST(SingleInstanceFallback, ARuntimeFolderThatCannotServeSendsTheInstanceToItsPrivateFolderUnderTmp) {
  const fs::path fallback = "/tmp/" + std::string(IDENTIFIER) + "-" + std::to_string(::geteuid());
  const fs::path socket = fallback / (std::string(IDENTIFIER) + ".sock");
  if (os::connect_local(socket, 1s)) GTEST_SKIP() << "an instance of this user outside the tests listens at " << socket;
  const bool made_here = !exists_no_follow(fallback);

  TempDir dir;
  struct Case {
    const char* name;
    std::string value;  // XDG_RUNTIME_DIR
    mode_t mode;        // of the folder it names, when one is made
    bool others = false;
  } cases[] = {
      {"relative", "runtime", 0},
      {"missing", (dir.path() / "missing").string(), 0},
      {"world-writable", (dir.path() / "open").string(), 01777},
      {"group-writable", (dir.path() / "group").string(), 0770},
      {"another user's", (dir.path() / "theirs").string(), 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.others && ::geteuid() != 0) continue;  // only root can give a folder away
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(c.value.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(c.value.c_str(), c.mode), 0);
      if (c.others) {
        ASSERT_EQ(::chown(c.value.c_str(), OTHER_UID, OTHER_UID), 0);
      }
    }
    HarnessClient instance(HarnessClient::Options{.program = VL_HARNESS_PATH, .runtime_dir = c.value});
    ASSERT_TRUE(instance.wait_ready()) << instance.stderr_text();
    EXPECT_EQ(mode_of(fallback), 0700u);
    EXPECT_EQ(mode_of(socket), 0600u);
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    if (c.mode != 0) {
      EXPECT_TRUE(fs::is_empty(c.value)) << "nothing was put in the folder that cannot serve";
    }

    // A later launch with the same runtime value finds it there and hands over.
    HarnessClient second(HarnessClient::Options{.program = VL_HARNESS_PATH, .runtime_dir = c.value});
    auto status = second.wait_exit_for(60s);
    if (!status) second.signal(SIGKILL);
    ASSERT_TRUE(status) << "the later launch started as a second instance";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_FALSE(second.next_line(100ms)) << "the later launch printed something";

    EXPECT_EQ(WEXITSTATUS(instance.wait_exit()), 0);
    EXPECT_FALSE(exists_no_follow(socket)) << "the exit removed the socket file";
  }
  if (made_here) {
    std::error_code ignored;
    fs::remove_all(fallback, ignored);
  }
}

}  // namespace
}  // namespace vl::test
