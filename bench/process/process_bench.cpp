// Spawn to first line: a child started through the child-process plugin until its first standard
// output line arrives as an event, against the floor of a bare posix_spawn with a pipe and a
// blocking read of that line, in the same run. Both reap the child before the next round.
#include "vl/fw/child_process.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr const char* PROGRAM = "/bin/echo";

void BM_BarePosixSpawnFirstLine(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char* argv[] = {const_cast<char*>(PROGRAM), const_cast<char*>("ready"), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, PROGRAM, &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    benchmark::DoNotOptimize(line);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BarePosixSpawnFirstLine)->UseRealTime();

void BM_PluginFirstLine(benchmark::State& state) {
  vl::fw::ChildProcessPlugin plugin(vl::fw::ChildProcessPlugin::Settings{{}, false, {}});
  for (auto _ : state) {
    vl::fw::ChildCommand command;
    command.program = PROGRAM;
    command.arg("ready");
    auto spawned = plugin.spawn(std::move(command));
    if (!spawned) state.SkipWithError("spawn");
    auto first = spawned->events.next();
    benchmark::DoNotOptimize(first);
    // Drain to the termination, which comes after the reap.
    while (auto event = spawned->events.next()) benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_PluginFirstLine)->UseRealTime();

}  // namespace
