// Starting and ending the connector's process tree against the bare floor of the same program:
// an owned tree (own process group, three pipes, every signal reset, descriptors closed) of a
// program that exits at once, ended by terminate_tree, against posix_spawn + waitpid of it,
// alternated in each benchmark of the tree (ratio_bare_spawn_wait); BM_BarePosixSpawnWaitpid is
// the floor alone.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "vl/bench/alternate.hpp"
#include "vl/whatsapp/process_tree.hpp"

extern char** environ;

namespace {

constexpr const char* PROGRAM = "/bin/true";

// The floor's one round: the bare spawn of the program and a blocking wait for it, nothing else.
bool bare_spawn_wait() {
  char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, PROGRAM, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return true;
}

// terminate_tree as the launch and the forced kill use it: checked once, then killed. The program
// has usually not finished starting when it looks, so this mostly measures spawn + SIGKILL + reap.
// With a grace (range argument, ms) the program ends by itself first, as after a SHUTDOWN, which
// is the like-for-like comparison with the floor's wait for the natural exit.
void BM_OwnedTreeSpawnTerminate(benchmark::State& state) {
  const vl::whatsapp::TerminateTiming timing{.grace = std::chrono::milliseconds(state.range(0))};
  std::int64_t killed = 0;
  vl::bench::Alternation alternation(state, "bare_spawn_wait", bare_spawn_wait);
  for (auto _ : state) {
    bool was_killed = false;
    const bool ended = alternation.subject([&] {
      auto tree = vl::whatsapp::spawn_owned_tree(PROGRAM, {});
      if (!tree) return false;
      auto result = vl::whatsapp::terminate_tree(*tree, timing);
      if (!result) return false;
      was_killed = *result;
      return true;
    });
    if (!ended) break;
    killed += was_killed ? 1 : 0;
  }
  alternation.finish();
  // How often the program had not yet exited when terminate_tree looked (it is then killed).
  state.counters["killed"] = benchmark::Counter(static_cast<double>(killed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OwnedTreeSpawnTerminate)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor alone.
void BM_BarePosixSpawnWaitpid(benchmark::State& state) {
  for (auto _ : state) {
    if (!bare_spawn_wait()) {
      state.SkipWithError("posix_spawn");
      break;
    }
  }
}
BENCHMARK(BM_BarePosixSpawnWaitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
