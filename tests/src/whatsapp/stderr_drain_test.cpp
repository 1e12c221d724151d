// The connector's diagnostic output is drained until it ends, through stray signals, on a named
// thread that closes the pipe when it is done.
#include "threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "vl/os/fd.hpp"
#include "vl/test/eventually.hpp"

namespace {

using namespace vl::whatsapp;
using namespace std::chrono_literals;

void on_signal(int) {}

// A signal that interrupts the drain's read (no SA_RESTART) must not end it: everything written
// later is still read, so the writer never meets a closed pipe.
TEST(StderrDrain, InterruptedReadsDoNotEndIt) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = 0;
  struct sigaction old_usr1 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old_usr1), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  auto pipe = vl::os::make_pipe();
  ASSERT_TRUE(pipe);
  std::thread drain([fd = std::move(pipe->read)]() mutable { drain_connector_stderr(std::move(fd)); });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(2ms);
    ::pthread_kill(drain.native_handle(), SIGUSR1);
  }
  // More than a pipe holds: only a drain that still reads lets this through.
  const std::string flood(1 << 20, 'E');
  EXPECT_TRUE(vl::os::write_all(pipe->write.get(), flood)) << "the drain stopped reading";
  pipe->write = {};
  drain.join();

  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

bool has_thread(const std::string& name) {
  for (const auto& n : thread_names()) {
    if (n == name) return true;
  }
  return false;
}

using vl::test::eventually;

TEST(StderrDrain, RunsOnItsNamedThreadAndClosesThePipeAtTheEnd) {
  auto pipe = vl::os::make_pipe();
  ASSERT_TRUE(pipe);
  const int read_fd = pipe->read.get();
  ASSERT_TRUE(run_stderr_thread(std::move(pipe->read)));
  EXPECT_TRUE(eventually([] { return has_thread("vl-wa-stderr"); }));
  EXPECT_TRUE(vl::os::write_all(pipe->write.get(), std::string(100'000, 'x')));
  pipe->write = {};
  EXPECT_TRUE(eventually([] { return !has_thread("vl-wa-stderr"); }));
  EXPECT_EQ(::fcntl(read_fd, F_GETFD), -1) << "the drain closed its descriptor";
}

TEST(NamedThreads, LongNamesAreCutToWhatLinuxKeeps) {
  // Shared with the detached thread, which may still touch them after this test's frame is gone:
  // its end is seen in /proc, which is no synchronisation a thread checker knows.
  struct Flags {
    std::atomic<bool> ran = false;
    std::atomic<bool> release = false;
  };
  auto flags = std::make_shared<Flags>();
  ASSERT_TRUE(start_detached_thread("vl-wa-qr-expiry-and-more", [flags] {
    flags->ran = true;
    while (!flags->release) std::this_thread::sleep_for(1ms);
  }));
  EXPECT_TRUE(eventually([&] { return flags->ran.load(); }));
  EXPECT_TRUE(has_thread("vl-wa-qr-expiry"));
  flags->release = true;
  EXPECT_TRUE(eventually([] { return !has_thread("vl-wa-qr-expiry"); }));
}

}  // namespace
