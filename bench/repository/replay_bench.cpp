// The replay of a 2 MiB revision append through vl-harness: the same request line sent again (same
// commands, same idempotency keys, same content), which the repository answers with the stored
// revision. The whole road is timed: the request line, its reading, the append's checks, the
// store's replay and the answer line back, read by a client that does not read it as JSON (it
// checks the answer's head and tail). Alternated in the same run with its floor, SHA-256 of the
// request line (ratio_sha256_line).
//
// Counters: the minor page faults of the vl-harness process per measured replay
// (harness_minflt_per_call, and the most in one call), read from /proc/<pid>/stat around each
// call; a call that writes its answer, or reads its line, into fresh memory pays a fault for every
// page of it. The same for the warm-up replays before them (warmup_minflt_per_call), in which each
// worker of the application makes the buffers it keeps.
//
// Run pinned and repeated, for example:
//   taskset -c 0,1 build/bin/repository_replay_bench --benchmark_repetitions=3
#include "vl/test/harness_client.hpp"
#include "vl/test/spatial/document.hpp"
#include "vl/test/spatial/revision.hpp"

#include "harness_project.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/json/writer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

namespace {

using namespace vl;

// A snapshot's bound: the largest a revision may carry.
constexpr std::size_t SNAPSHOT_BYTES = 2u * 1024u * 1024u;

// Minor faults of the whole process so far (field 10 of /proc/<pid>/stat, every thread counted);
// nothing when it cannot be read.
std::optional<std::uint64_t> minor_faults(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  // The command name in parentheses may hold spaces: fields are counted after its closing one.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // After the name: state (3), ppid, pgrp, session, tty_nr, tpgid, flags, minflt (10).
  for (int n = 3; n <= 10; ++n) {
    if (!(fields >> field)) return std::nullopt;
  }
  return std::stoull(field);
}

// An answer of the append with this id, ok, and a replay: its head and its tail checked, its body
// not read.
bool replayed(std::optional<std::string_view> line) {
  constexpr std::string_view TAIL = R"(,"replayed":true,"activeRevisionMoved":false}})";
  return line && line->find(R"(,"ok":true,)") < 32 && line->ends_with(TAIL);
}

class Replay {
public:
  Replay() : m_client(vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH}) {
    auto revision = spatial::testing::revision_input(1, {}, spatial::testing::grown_document(SNAPSHOT_BYTES));
    m_args = R"({"ownerId":"owner-1","projectId":"proj-1","input":)" +
             json::encode_json_value(spatial::testing::revision_input_json(revision)).value() + "}";
    // The line as the client writes it (its id aside, which takes a few bytes more or less).
    m_line = R"({"op":"invoke","id":1,"cmd":"spatial_revision_append","webview":"main","args":)" + m_args + "}\n";
    if (!m_client.wait_ready()) return;
    m_ready = bench::open_project_with_revision(m_client, m_args);
  }

  bool ready() const { return m_ready; }
  pid_t pid() const { return m_client.pid(); }
  const std::string& line() const { return m_line; }
  std::size_t snapshot_bytes() const { return SNAPSHOT_BYTES; }

  // One replay of the stored append.
  bool once() { return replayed(m_client.invoke_raw_line("spatial_revision_append", m_args)); }

private:
  vl::test::HarnessClient m_client;
  std::string m_args;
  std::string m_line;
  bool m_ready = false;
};

// Replays before the measured ones: each of the application's workers (one a hardware thread)
// keeps buffers of its own (the JSON writer's, the allocator's arena), which its first large call
// makes; the replays are shared among the workers as they come, so each takes a few.
int warmup_replays() { return 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

void BM_RevisionAppendReplayThroughHarness(benchmark::State& state) {
  Replay replay;
  // The first replay is the one that may take its buffers anew: it is not counted.
  if (!replay.ready() || !replay.once()) return state.SkipWithError("repository set-up failed");
  // Faults of a call: the harness's minor page faults from before to after it.
  std::uint64_t faults = 0;
  std::uint64_t most = 0;
  std::uint64_t calls = 0;
  const auto counted = [&](auto call) {
    const auto before = minor_faults(replay.pid());
    const bool ok = call();
    const auto after = minor_faults(replay.pid());
    if (!before || !after) return false;
    faults += *after - *before;
    most = std::max(most, *after - *before);
    ++calls;
    return ok;
  };
  for (int n = warmup_replays(); n > 0; --n) {
    if (!counted([&] { return replay.once(); })) return state.SkipWithError("warm-up replay failed");
  }
  state.counters["warmup_minflt_per_call"] = static_cast<double>(faults) / static_cast<double>(calls);
  faults = most = calls = 0;

  const std::string& line = replay.line();
  bench::Alternation alternation(state, "sha256_line", [&] { benchmark::DoNotOptimize(crypto::sha256(line)); },
                                 {.unit = benchmark::kMillisecond, .warmup = 3});
  for (auto _ : state) {
    if (!alternation.subject([&] { return counted([&] { return replay.once(); }); })) break;
  }
  alternation.finish();
  if (calls > 0) {
    state.counters["harness_minflt_per_call"] = static_cast<double>(faults) / static_cast<double>(calls);
    state.counters["harness_minflt_most"] = static_cast<double>(most);
  }
  state.counters["line_MiB"] = static_cast<double>(line.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_RevisionAppendReplayThroughHarness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
