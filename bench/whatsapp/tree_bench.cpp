// Starting and ending the connector's process tree against the bare floor of the same program:
// an owned tree (own process group, three pipes, every signal reset, descriptors closed) of a
// program that exits at once, ended by terminate_tree, against posix_spawn + waitpid of it.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "vl/whatsapp/process_tree.hpp"

extern char** environ;

namespace {

constexpr const char* PROGRAM = "/bin/true";

// terminate_tree as the launch and the forced kill use it: checked once, then killed. The program
// has usually not finished starting when it looks, so this mostly measures spawn + SIGKILL + reap.
// With a grace (range argument, ms) the program ends by itself first, as after a SHUTDOWN, which
// is the like-for-like comparison with the floor's wait for the natural exit.
void BM_OwnedTreeSpawnTerminate(benchmark::State& state) {
  const vl::whatsapp::TerminateTiming timing{.grace = std::chrono::milliseconds(state.range(0))};
  std::int64_t killed = 0;
  for (auto _ : state) {
    auto tree = vl::whatsapp::spawn_owned_tree(PROGRAM, {});
    if (!tree) {
      state.SkipWithError("spawn");
      break;
    }
    auto result = vl::whatsapp::terminate_tree(*tree, timing);
    if (!result) {
      state.SkipWithError("terminate");
      break;
    }
    killed += *result ? 1 : 0;
  }
  // How often the program had not yet exited when terminate_tree looked (it is then killed).
  state.counters["killed"] = benchmark::Counter(static_cast<double>(killed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OwnedTreeSpawnTerminate)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the bare spawn of the same program and a blocking wait for it, nothing else.
void BM_BarePosixSpawnWaitpid(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, PROGRAM, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn");
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
  }
}
BENCHMARK(BM_BarePosixSpawnWaitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
