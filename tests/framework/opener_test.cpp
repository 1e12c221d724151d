// The system opener: a real child (the spawn probe standing in for xdg-open) gets the target as its
// one argument and nothing else of ours, and is reaped; what the opener would misread starts
// nothing.
#include "vl/fw/opener.hpp"

#include "opener_stand_in.hpp"
#include "vl/test/eventually.hpp"
#include "vl/test/processes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace vl::fw {
namespace {

using test::child_of_self;
using test::children_of_self;
using test::OpenerStandIn;

extern "C" void on_usr1(int) {}

using test::eventually;

// What the probe calls a descriptor of ours.
std::string kind_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return "null";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

TEST(OpenWithSystem, TheOpenerGetsTheTargetAloneAndNothingElseOfOursAndIsReaped) {
  OpenerStandIn opener;
  // What the application's own threads hold: SIGPIPE ignored, a handler, the exit signals
  // blocked, a descriptor without close-on-exec.
  struct sigaction ignore {
  }, handle{};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = on_usr1;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGUSR1, &handle, nullptr);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  // Spaces, quotes and shell syntax reach it as they are: there is no shell in between.
  const std::string target = "https://example.com/a b?q=\"x\"&r='y';$(touch z)|`w`";
  ASSERT_TRUE(open_with_system(target));
  ASSERT_TRUE(eventually([&] { return opener.report().has_value(); })) << "the opener never ran";
  auto report = *opener.report();
  EXPECT_EQ(report["argc"], "2");
  EXPECT_EQ(report["arg"], target);
  EXPECT_EQ(report["handled"], "");
  EXPECT_EQ(report["blocked"], "");
  EXPECT_EQ(report["fds"], "0 1 2");
  EXPECT_EQ(report["stdio"], "null " + kind_of(1) + " " + kind_of(2));
  pid_t pid = static_cast<pid_t>(std::stol(report["pid"]));
  EXPECT_TRUE(eventually([pid] { return !child_of_self(pid); })) << "the opener was never reaped";
  ::close(leaked);
}

TEST(OpenWithSystem, WhatTheOpenerWouldMisreadOrCannotRunStartsNothing) {
  OpenerStandIn opener;
  const std::string refused[] = {"-", "-x", "--help", "--manual", "", std::string("https://a.example/") + '\0' + "x"};
  for (const auto& target : refused) {
    EXPECT_FALSE(open_with_system(target)) << target;
    EXPECT_TRUE(children_of_self().empty()) << target;
  }
  // A leading "-" is refused only at the start.
  ASSERT_TRUE(open_with_system("mailto:a-b@example.com"));
  ASSERT_TRUE(eventually([&] { return opener.report().has_value(); }));
  auto report = *opener.report();
  EXPECT_EQ(report["arg"], "mailto:a-b@example.com");
  pid_t pid = static_cast<pid_t>(std::stol(report["pid"]));
  EXPECT_TRUE(eventually([pid] { return !child_of_self(pid); }));

  // No opener on PATH: nothing started, and the caller is told.
  OpenerStandIn missing(false);
  EXPECT_FALSE(open_with_system("https://example.com/"));
  EXPECT_TRUE(children_of_self().empty());
}

}  // namespace
}  // namespace vl::fw
