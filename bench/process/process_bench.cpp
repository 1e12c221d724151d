// Spawn to first line: a child started through the child-process plugin until its first standard
// output line arrives as an event, against the floor of a bare posix_spawn with a pipe and a
// blocking read of that line, alternated in the plugin's benchmark (ratio_bare_first_line). Both
// reap the child before the next round.
#include "vl/bench/alternate.hpp"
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

// The floor's one round.
bool bare_first_line() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char* argv[] = {const_cast<char*>(PROGRAM), const_cast<char*>("ready"), nullptr};
  pid_t pid = -1;
  const bool spawned = ::posix_spawn(&pid, PROGRAM, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string line;
  char c = 0;
  while (spawned && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  benchmark::DoNotOptimize(line);
  ::close(fds[0]);
  int status = 0;
  if (spawned) ::waitpid(pid, &status, 0);
  return spawned;
}

void BM_BarePosixSpawnFirstLine(benchmark::State& state) {
  for (auto _ : state) {
    if (!bare_first_line()) {
      state.SkipWithError("spawn");
      break;
    }
  }
}
BENCHMARK(BM_BarePosixSpawnFirstLine)->UseRealTime();

void BM_PluginFirstLine(benchmark::State& state) {
  vl::fw::ChildProcessPlugin plugin(vl::fw::ChildProcessPlugin::Settings{{}, false, {}});
  vl::bench::Alternation alternation(state, "bare_first_line", bare_first_line);
  for (auto _ : state) {
    const bool ok = alternation.subject([&] {
      vl::fw::ChildCommand command;
      command.program = PROGRAM;
      command.arg("ready");
      auto spawned = plugin.spawn(std::move(command));
      if (!spawned) return false;
      auto first = spawned->events.next();
      benchmark::DoNotOptimize(first);
      // Drain to the termination, which comes after the reap.
      while (auto event = spawned->events.next()) benchmark::DoNotOptimize(event);
      return true;
    });
    if (!ok) break;
  }
  alternation.finish();
}
BENCHMARK(BM_PluginFirstLine)->UseRealTime();

}  // namespace
