// The host services in real processes: a save or a store write killed at any moment leaves one
// whole version, and without a Documents folder every command answers its own "unavailable".
#include "vl/os/spawn.hpp"

#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <sys/wait.h>

namespace vl::host::testing {
namespace {

class HostProcess : public HostFixture {
protected:
  os::Child start(const std::string& mode,
                  std::array<os::Stdio, 3> stdio = {os::Stdio::Null, os::Stdio::Null, os::Stdio::Inherit}) {
    os::SpawnRequest request;
    request.program = VL_HOST_PROBE_PATH;
    request.argv = {"host-probe", mode};
    request.env = os::current_environment();
    request.stdio = stdio;
    auto child = os::spawn(request);
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  }

  // Starts a writer, lets it run a little longer each round, kills it and checks the file.
  template <class Check>
  void kill_at_varying_moments(const std::string& mode, const fs::path& file, Check&& check) {
    for (int round = 0; round < 12; ++round) {
      os::Child child = start(mode);
      for (int i = 0; i < 5000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(400 * round));
      ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
      auto status = os::wait_pid(child.pid);
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status)) << "the writer ended by itself: " << *status;
      SCOPED_TRACE(round);
      check();
    }
  }
};

TEST_F(HostProcess, ASaveKilledAtAnyMomentLeavesOneWholeFile) {
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  const fs::path file = charts() / "k.json";
  kill_at_varying_moments("save-loop", file, [&] {
    std::string content = read_file(file);
    ASSERT_TRUE(content == a || content == b) << content.size() << " bytes";
  });
}

TEST_F(HostProcess, AStoreWriteKilledAtAnyMomentLeavesOneWholeStore) {
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  kill_at_varying_moments("store-loop", secure_store(), [&] {
    std::string content = read_file(secure_store());
    ASSERT_TRUE(content == "{\n  \"vl-astrologer-session\": \"" + a + "\"\n}" ||
                content == "{\n  \"vl-astrologer-session\": \"" + b + "\"\n}")
        << content.size() << " bytes";
    EXPECT_EQ(mode_of(secure_store()), 0600u);
  });
}

TEST_F(HostProcess, WithoutADocumentsFolderEveryCommandAnswersUnavailable) {
  os::Child child = start("no-home", {os::Stdio::Null, os::Stdio::Pipe, os::Stdio::Inherit});
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(child.out.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  auto status = os::wait_pid(child.pid);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  if (WEXITSTATUS(*status) == 77) GTEST_SKIP() << "no user namespace can be made here";
  ASSERT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(out,
            "null\n"   // vl_paths
            "false\n"  // open_vl_folder
            "opener not called\n"
            "null\nnull\n"    // saves
            "false\nfalse\n"  // deletes
            "[]\n[]\n[]\n"    // lists
            "null\n"          // vl_store_get
            "false\n"         // vl_store_set
            "false\n"         // vl_store_delete of an allowed key: nothing to delete
            "error: \"Secure storage key is not allowed\"\n"
            "null\n");  // vl_secret_get_or_create
}

}  // namespace
}  // namespace vl::host::testing
