#pragma once
// A subject and its floors measured inside one benchmark, alternated, so that a machine that slows
// down or speeds up during the run weighs on both alike: a ratio of two benchmarks run one after
// the other says as much about the machine's load in between as about the code.
//
// Inside `for (auto _ : state)`, each `subject(call)` runs the subject once, measured by the
// benchmark as before (its real and CPU times stay the subject's alone); after every `batch`
// subject calls, each floor runs `batch` times in turn with the benchmark's timer paused. Calls
// of a few microseconds take batches, so that pausing the timer (a few system calls) is spread
// over many of them. When the benchmark ends (finish(), or the destructor), it gets counters: the
// median over the turns of one call's time in the turn, of the subject and of each floor
// (`subject_p50_<unit>`, `<floor>_p50_<unit>`); `ratio_<floor>`, the subject's median over the
// floor's; and `mean_ratio_<floor>`, the subject's mean over the floor's, for work whose cost
// comes in rare large steps (a checkpoint every few hundred writes) that a median leaves out.
//
// A call answers `bool` or nothing (whether it went well; it is timed here: a subject call alone,
// a floor's turn as a whole), or `double` / `std::optional<double>`: its own seconds, for a call
// part of which must not count (its set-up, a clean-up) or whose time is read from what it
// received; nothing when it failed. A failed call skips the benchmark with an error naming the
// side, and `subject` answers false: break the loop.
//
// The alternation is declared after everything its floors use, so it reports before they go.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vl::bench {

// One call's time in seconds; nothing when the call failed.
using Seconds = std::optional<double>;

// Runs `call` once and answers its time: measured here around it, or as it answers itself.
template <class F>
Seconds timed_call(F& call) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result> || std::is_same_v<Result, bool>) {
    const auto started = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<Result>) {
      call();
    } else if (!call()) {
      return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  } else {
    return Seconds(call());
  }
}

struct Floor {
  // Names its counters: `<name>_p50_<unit>` and `ratio_<name>`.
  std::string name;
  // Runs the floor `calls` times in a row; their whole time, or nothing when one failed. A floor
  // timed here is timed around the whole turn, so that even a call of nanoseconds is measured.
  std::function<Seconds(int calls)> turn;

  template <class F>
  static Floor of(std::string name, F call) {
    return Floor{std::move(name), [call = std::move(call)](int calls) mutable -> Seconds {
                   using Result = std::invoke_result_t<F&>;
                   if constexpr (std::is_void_v<Result> || std::is_same_v<Result, bool>) {
                     auto whole = [&] {
                       for (int n = 0; n < calls; ++n) {
                         if constexpr (std::is_void_v<Result>) {
                           call();
                         } else if (!call()) {
                           return false;
                         }
                       }
                       return true;
                     };
                     return timed_call(whole);
                   } else {
                     double total = 0;
                     for (int n = 0; n < calls; ++n) {
                       const Seconds took = call();
                       if (!took) return std::nullopt;
                       total += *took;
                     }
                     return total;
                   }
                 }};
  }
};

class Alternation {
public:
  struct Options {
    // Subject calls between two turns of the floors, and floor calls in each turn.
    int batch = 1;
    // The unit of the time counters.
    benchmark::TimeUnit unit = benchmark::kMicrosecond;
    // For a benchmark with UseManualTime: each subject call's seconds are its iteration's time.
    bool manual_time = false;
    // Untimed calls of each floor before the first, which would otherwise pay for memory and
    // connections that the later calls find in place (the subject warms itself as it did alone).
    int warmup = 1;
  };

  Alternation(benchmark::State& state, std::vector<Floor> floors, Options options)
      : m_state(state), m_floors(std::move(floors)), m_options(options) {
    if (m_options.batch < 1) m_options.batch = 1;
    m_floor_samples.resize(m_floors.size());
    m_floor_totals.resize(m_floors.size());
    for (std::size_t i = 0; i < m_floors.size() && m_error.empty(); ++i) {
      if (m_options.warmup > 0 && !m_floors[i].turn(m_options.warmup)) {
        m_error = "the floor '" + m_floors[i].name + "' failed";
      }
    }
    if (!m_error.empty()) m_state.SkipWithError(m_error.c_str());
  }
  Alternation(benchmark::State& state, std::vector<Floor> floors) : Alternation(state, std::move(floors), Options{}) {}

  // One floor, named `name`.
  template <class F>
  Alternation(benchmark::State& state, std::string name, F floor, Options options = {})
      : Alternation(state, std::vector<Floor>{Floor::of(std::move(name), std::move(floor))}, options) {}

  Alternation(const Alternation&) = delete;
  Alternation& operator=(const Alternation&) = delete;
  ~Alternation() { finish(); }

  // One subject call, inside the benchmark's loop. False when it or a floor failed (the benchmark
  // is then skipped with an error): the caller leaves the loop.
  template <class F>
  bool subject(F&& call) {
    if (!m_error.empty()) return false;
    const Seconds took = timed_call(call);
    if (!took) return fail("the subject failed");
    return subject_took(*took);
  }

  // The same for a subject call made in the loop itself, which took `seconds`.
  bool subject_took(double seconds) {
    if (!m_error.empty() || m_state.error_occurred()) return false;
    if (m_options.manual_time) m_state.SetIterationTime(seconds);
    m_pending_seconds += seconds;
    if (++m_pending_calls < m_options.batch) return true;
    m_state.PauseTiming();
    const bool ok = floors_turn();
    m_state.ResumeTiming();
    return ok || fail(m_error);
  }

  // After the benchmark's loop: the floors' turn for subject calls still without one, then the
  // counters. Nothing more is run once the benchmark failed.
  void finish() {
    if (m_finished) return;
    m_finished = true;
    if (m_error.empty() && !m_state.error_occurred() && m_pending_calls > 0 && !floors_turn()) {
      m_state.SkipWithError(m_error.c_str());
    }
    if (!m_error.empty() || m_state.error_occurred() || m_subject_samples.empty()) return;
    const double subject = subject_p50();
    m_state.counters["subject_p50_" + unit_name()] = subject * unit_scale();
    for (std::size_t i = 0; i < m_floors.size(); ++i) {
      const double floor = median(m_floor_samples[i]);
      m_state.counters[m_floors[i].name + "_p50_" + unit_name()] = floor * unit_scale();
      m_state.counters["ratio_" + m_floors[i].name] = floor > 0 ? subject / floor : 0;
      // Both totals are over the same number of calls.
      m_state.counters["mean_ratio_" + m_floors[i].name] =
          m_floor_totals[i] > 0 ? m_subject_total / m_floor_totals[i] : 0;
    }
  }

  // Medians of one call so far, in seconds: the subject's, and the floor's named `name` (0 for
  // none), for a benchmark that reports ratios of its own between floors.
  double subject_p50() const { return median(m_subject_samples); }
  double floor_p50(std::string_view name) const {
    for (std::size_t i = 0; i < m_floors.size(); ++i) {
      if (m_floors[i].name == name) return median(m_floor_samples[i]);
    }
    return 0;
  }

private:
  // Each floor as many times as the subject ran since the last turn; one sample of each side is
  // the mean of its calls in the turn.
  bool floors_turn() {
    const int calls = m_pending_calls;
    for (std::size_t i = 0; i < m_floors.size(); ++i) {
      const Seconds took = m_floors[i].turn(calls);
      if (!took) {
        m_error = "the floor '" + m_floors[i].name + "' failed";
        return false;
      }
      m_floor_samples[i].push_back(*took / calls);
      m_floor_totals[i] += *took;
    }
    m_subject_samples.push_back(m_pending_seconds / calls);
    m_subject_total += m_pending_seconds;
    m_pending_seconds = 0;
    m_pending_calls = 0;
    return true;
  }

  bool fail(const std::string& what) {
    m_error = what;
    m_state.SkipWithError(m_error.c_str());
    return false;
  }

  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return *middle;
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
  }

  std::string unit_name() const {
    switch (m_options.unit) {
      case benchmark::kNanosecond: return "ns";
      case benchmark::kMillisecond: return "ms";
      case benchmark::kSecond: return "s";
      default: return "us";
    }
  }
  double unit_scale() const {
    switch (m_options.unit) {
      case benchmark::kNanosecond: return 1e9;
      case benchmark::kMillisecond: return 1e3;
      case benchmark::kSecond: return 1;
      default: return 1e6;
    }
  }

  benchmark::State& m_state;
  std::vector<Floor> m_floors;
  Options m_options;
  std::vector<double> m_subject_samples;
  std::vector<std::vector<double>> m_floor_samples;
  // All the time of each side, over the same calls: their means' ratio.
  double m_subject_total = 0;
  std::vector<double> m_floor_totals;
  double m_pending_seconds = 0;
  int m_pending_calls = 0;
  std::string m_error;
  bool m_finished = false;
};

}  // namespace vl::bench
