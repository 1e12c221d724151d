// The child-process plugin with real children: what a child inherits, its output as lines with the
// cap on a line's length, the termination as the last event (after the reap, not at the end of the
// output), kills that never reach a reaped pid, and no zombie left behind.
#include "vl/fw/child_process.hpp"

#include "opener_stand_in.hpp"
#include "vl/test/processes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace vl::fw {
namespace {

using namespace std::chrono_literals;
using test::children_of_self;
using test::OpenerStandIn;

// sidecar() accepts only the names in the first list; the third field, empty here, is the
// directory they are resolved in.
ChildProcessPlugin plugin() {
  return ChildProcessPlugin(
      ChildProcessPlugin::Settings{{"binaries/vl-engine", "binaries/vl-whatsapp-connector"}, false, {}});
}

// Runs the script through /bin/sh -c, so tests can use redirection, background jobs, exit codes
// and kill.
ChildCommand shell(std::string script) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.arg("-c").arg(std::move(script));
  return command;
}

// Every event up to and including the termination, failing the test after 20 s.
std::vector<ChildEvent> all_events(ChildEvents& events) {
  std::vector<ChildEvent> out;
  // One deadline for the whole wait, not one per event.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (auto event = events.next_until(until)) {
    out.push_back(std::move(*event));
    // Stopping at the termination means no further event is waited for.
    if (out.back().kind == ChildEvent::Kind::Terminated) break;
  }
  EXPECT_TRUE(!out.empty() && out.back().kind == ChildEvent::Kind::Terminated) << "no termination within 20 s";
  return out;
}

std::vector<std::string> lines_of(const std::vector<ChildEvent>& events, ChildEvent::Kind kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Keeps the order within one stream; the interleaving of stdout and stderr is not compared.
    if (e.kind == kind) out.push_back(e.text);
  }
  return out;
}

// Children of this process, zombies included, must be none once every termination was seen.
void expect_no_child_left() {
  // The reap happens before the termination is sent, so nothing is left to wait for.
  EXPECT_TRUE(children_of_self().empty());
}

// "VmHWM: 1234 kB"; stoul stops at the unit.
std::size_t peak_rss_kib() { return std::stoul(test::status_field(::getpid(), "VmHWM")); }

TEST(ChildProcess, TheChildInheritsDefaultSignalsAnEmptyMaskThreePipesAndTheMergedEnvironment) {
  // What our own threads hold: SIGPIPE ignored, the exit signals blocked, a descriptor that a
  // library opened without close-on-exec.
  struct sigaction ignore {};
  // Each setting here is one the child must not inherit: the report expects no handled signals, an
  // empty blocked set, and only descriptors 0 to 2.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  // The descriptor is opened without O_CLOEXEC; at least 3 because 0 to 2 are already taken.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ::setenv("VL_CHILD_TWICE", "ours", 1);

  vl::test::TempDir dir;
  auto report = dir.path() / "report";
  ChildCommand command;
  command.program = VL_OS_PROBE_PATH;
  command.arg("describe").arg(report.string()).current_dir(dir.path());
  // Overrides the inherited VL_CHILD_TWICE value set above.
  command.set_env("VL_CHILD_TWICE", "theirs").set_env("VL_CHILD_SECRET", "s3cret");
  auto p = plugin();
  auto spawned = p.spawn(std::move(command));
  ASSERT_TRUE(spawned) << spawned.error();
  auto events = all_events(spawned->events);
  EXPECT_EQ(events.back().code, 0);
  ::close(leaked);

  std::ifstream in(report);
  std::map<std::string, std::string> lines;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    // Each report line is "name: values", split at its first colon, so each value keeps its
    // leading space, as in " 0 1 2".
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 1);
  }
  EXPECT_EQ(lines["handled"], "");
  EXPECT_EQ(lines["blocked"], "");
  EXPECT_EQ(lines["fds"], " 0 1 2");
  EXPECT_EQ(lines["stdio"], " pipe pipe pipe");
  EXPECT_EQ(lines["cwd"], " " + std::filesystem::canonical(dir.path()).string());
  // The trailing space lets " NAME=value " match a whole entry, including the last one.
  std::string env = lines["env"] + " ";
  EXPECT_NE(env.find(" VL_CHILD_TWICE=theirs "), std::string::npos);
  EXPECT_EQ(env.find("VL_CHILD_TWICE=ours"), std::string::npos);
  // If the first and last match are at the same place, the variable appears only once.
  EXPECT_EQ(env.find("VL_CHILD_TWICE="), env.rfind("VL_CHILD_TWICE="));
  EXPECT_NE(env.find(" VL_CHILD_SECRET=s3cret "), std::string::npos);
  EXPECT_NE(env.find(" PATH="), std::string::npos);  // the inherited environment is kept
  expect_no_child_left();
}

TEST(ChildProcess, OutputArrivesAsLinesInOrderAndTheTerminationComesLast) {
  struct Case {
    const char* script;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"echo one; echo two >&2; printf 'three\\nfour'; exit 5", {"one", "three", "four"}, {"two"}, 5, std::nullopt},
      {"printf '\\n\\nx\\n'", {"", "", "x"}, {}, 0, std::nullopt},
      {"echo before; kill -9 $$", {"before"}, {}, std::nullopt, SIGKILL},
  };
  auto p = plugin();
  for (const auto& c : cases) {
    auto spawned = p.spawn(shell(c.script));
    ASSERT_TRUE(spawned) << spawned.error();
    auto events = all_events(spawned->events);
    EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stdout), c.out) << c.script;
    EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stderr), c.err) << c.script;
    EXPECT_EQ(events.back().code, c.code) << c.script;
    EXPECT_EQ(events.back().signal, c.signal) << c.script;
    EXPECT_TRUE(spawned->events.ended());
    // After the termination the stream has ended and yields nothing more.
    EXPECT_FALSE(spawned->events.next().has_value());
  }
  expect_no_child_left();
}

TEST(ChildProcess, ALineFarOverTheCapIsDroppedWithoutBeingHeldAndTheNextLineArrives) {
  // VmHWM is a high-water mark, so the difference is what the whole run added at its peak.
  const std::size_t before = peak_rss_kib();
  auto p = plugin();
  // 256 MiB without a line feed, then a short line; a line of exactly the cap still arrives.
  auto spawned =
      p.spawn(shell("head -c 268435456 /dev/zero | tr '\\0' x; echo; echo short; "
                    "head -c 65536 /dev/zero | tr '\\0' y; echo"));
  ASSERT_TRUE(spawned) << spawned.error();
  auto events = all_events(spawned->events);
  auto out = lines_of(events, ChildEvent::Kind::Stdout);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "short");
  // The 65536-byte line must arrive whole, which ties MAX_LINE to that length.
  EXPECT_EQ(out[1], std::string(ChildProcessPlugin::MAX_LINE, 'y'));
  // Holding the long line would have cost its 256 MiB at least.
  EXPECT_LT(peak_rss_kib() - before, 32u * 1024u);
  expect_no_child_left();
}

TEST(ChildProcess, TheTerminationIsSentAfterTheReapEvenWhileAGrandchildHoldsTheOutput) {
  auto p = plugin();
  auto started = std::chrono::steady_clock::now();
  // The background sleep inherits the pipes and keeps them open for 60 s after the shell exits
  // with 7; $! prints the grandchild's pid.
  auto spawned = p.spawn(shell("sleep 60 & echo $!; exit 7"));
  ASSERT_TRUE(spawned) << spawned.error();
  auto events = all_events(spawned->events);
  // Well under the grandchild's 60 s, so the termination did not wait for the pipes to close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(events.back().code, 7);
  auto out = lines_of(events, ChildEvent::Kind::Stdout);
  ASSERT_EQ(out.size(), 1u);
  pid_t grandchild = std::stoi(out[0]);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild still runs and holds the pipe";
  ::kill(grandchild, SIGKILL);
  expect_no_child_left();
}

TEST(ChildProcess, KillWorksWhileTheChildRunsAndNeverAfterTheReap) {
  auto p = plugin();
  // exec makes sleep replace the shell, so the kill reaches the sleeping process itself.
  auto spawned = p.spawn(shell("exec sleep 60"));
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_GT(spawned->child.pid(), 0);
  EXPECT_TRUE(spawned->child.kill());
  auto events = all_events(spawned->events);
  EXPECT_EQ(events.back().signal, SIGKILL);
  EXPECT_TRUE(spawned->child.reaped());
  auto again = spawned->child.kill();
  ASSERT_FALSE(again);
  // After the reap a second kill reports ESRCH instead of signalling that pid.
  EXPECT_EQ(again.error(), std::error_code(ESRCH, std::system_category()));
  expect_no_child_left();
}

TEST(ChildProcess, StandardInputIsWrittenAndDroppingTheHandleClosesItWithoutKilling) {
  auto p = plugin();
  {
    ChildCommand echo;
    echo.program = VL_OS_PROBE_PATH;
    // In this mode the probe copies its input lines to stdout, writes "to stderr" to stderr and
    // exits with 3, as checked below.
    echo.arg("echo");
    auto spawned = p.spawn(std::move(echo));
    ASSERT_TRUE(spawned) << spawned.error();
    ASSERT_TRUE(spawned->child.write("first\nsecond\n"));
    // Closing stdin gives the child end of input, so the later write must fail.
    spawned->child.close_stdin();
    EXPECT_FALSE(spawned->child.write("late"));
    auto events = all_events(spawned->events);
    EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stdout), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stderr), std::vector<std::string>{"to stderr"});
    EXPECT_EQ(events.back().code, 3);
  }
  ChildCommand waits;
  waits.program = VL_OS_PROBE_PATH;
  waits.arg("wait-stdin");
  auto spawned = p.spawn(std::move(waits));
  ASSERT_TRUE(spawned) << spawned.error();
  // The events are moved out first so they outlive the child handle dropped below.
  ChildEvents events = std::move(spawned->events);
  {
    // The handle goes: the child reads the end of its input and exits by itself.
    ChildProcess dropped = std::move(spawned->child);
  }
  auto seen = all_events(events);
  // Exit 0 and no signal: dropping the handle closed stdin and did not kill the child.
  EXPECT_EQ(seen.back().code, 0);
  EXPECT_EQ(seen.back().signal, std::nullopt);
  expect_no_child_left();
}

TEST(ChildProcess, SidecarsAreTheShippedNamesBesideTheExecutableAndNothingElse) {
  ChildProcessPlugin p(
      ChildProcessPlugin::Settings{{"binaries/vl-engine", "binaries/vl-whatsapp-connector"}, false, {}});
  auto engine = p.sidecar("vl-engine");
  ASSERT_TRUE(engine) << engine.error();
  // The sidecar is resolved by its base name in the directory of the running executable.
  EXPECT_EQ(engine->program, launch_image().executable.parent_path() / "vl-engine");
  EXPECT_TRUE(p.sidecar("vl-whatsapp-connector"));
  // Unlisted names, the empty name, the directory, the listed relative path itself, a
  // parent-directory path and system programs are all refused.
  for (const char* name : {"vl-other", "", "binaries", "binaries/vl-engine", "../vl-engine", "sh", "/bin/sh"}) {
    EXPECT_FALSE(p.sidecar(name)) << name;
  }
  // A nonempty third field replaces the executable's directory.
  ChildProcessPlugin elsewhere(ChildProcessPlugin::Settings{{"binaries/vl-engine"}, false, "/opt/sidecars"});
  EXPECT_EQ(elsewhere.sidecar("vl-engine")->program, std::filesystem::path("/opt/sidecars/vl-engine"));
  // A program that is not there: the spawn fails, and nothing is left.
  auto missing = p.spawn(*p.sidecar("vl-engine"));
  EXPECT_FALSE(missing);
  expect_no_child_left();
}

TEST(ChildProcess, TheExitKillsAndReapsEveryChildStillAlive) {
  auto p = plugin();
  std::vector<SpawnedChild> alive;
  for (int i = 0; i < 3; ++i) {
    auto spawned = p.spawn(shell("exec sleep 60"));
    ASSERT_TRUE(spawned) << spawned.error();
    alive.push_back(std::move(*spawned));
  }
  auto started = std::chrono::steady_clock::now();
  p.kill_all_and_reap();
  // The three sleeps are killed, not waited out for 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (auto& child : alive) EXPECT_TRUE(child.child.reaped());
  expect_no_child_left();
  // Each stream still ends with a termination carrying SIGKILL after the shared reap.
  for (auto& child : alive) EXPECT_EQ(all_events(child.events).back().signal, SIGKILL);
}

TEST(LaunchImage, IsThisExecutableAndItsArguments) {
  const auto& image = launch_image();
  // The executable is compared with the kernel's /proc/self/exe link.
  EXPECT_EQ(image.executable, std::filesystem::read_symlink("/proc/self/exe"));
  ASSERT_FALSE(image.arguments.empty());
  // The same object on every call.
  EXPECT_EQ(&image, &launch_image());
}

}  // namespace
}  // namespace vl::fw
