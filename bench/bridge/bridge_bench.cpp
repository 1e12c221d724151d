// One page invocation through the headless bridge (key check, permission decision, dispatch,
// extraction, body, answer through the main-thread queue) against the floor of a bare call of
// the same body and of a bare hand-off to a runtime worker; and a 64 MiB argument through the
// frame against the one pass over it that nothing can avoid (reading it as JSON) and against one
// copy of it, with the heap's high-water mark of the call over the argument's length. Each
// subject alternates with its floors in its benchmark (ratio_<floor>); the floors' own benchmarks
// are the floors alone.
#include "capabilities.hpp"
#include "dispatcher.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/fw/headless.hpp"
#include "vl/json/reader.hpp"
#include "vl/test/one_window.hpp"
#include "vl/whatsapp/state.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

// Heap accounting for the whole program: live bytes and their high-water mark.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a),
                                    (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

[[gnu::noinline]] std::string bare_host_arch() { return R"("x86_64")"; }

void BM_BareCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_host_arch());
}
BENCHMARK(BM_BareCall);

// Runs `body(app)` on the main thread of a running headless application (with "main" and
// "call-1" open).
template <class Body>
void with_app(Body body) {
  vl::fw::Context context = vl::test::one_window_context();
  context.permissions = vl::shell::build_permission_table();
  vl::fw::Builder builder;
  builder.emplace<vl::whatsapp::WhatsAppBridgeState>().invoke_handler(vl::shell::app_invoke_handler);
  vl::test::HeadlessApp(std::move(builder), std::move(context))
      .run_once([&](vl::fw::App& app, vl::fw::HeadlessBackend& headless) {
        if (!headless.open_window("call-1", "index.html")) std::abort();
        body(app);
      });
}

// One invocation from `webview`, waited for on the main thread as the real loop would.
std::string invoke(vl::fw::App& app, const char* command, std::string body, const char* webview) {
  return vl::test::page_invoke(app, command, std::move(body), webview).json;
}

// The second floor: a bare task hand-off to a runtime worker and back, with no bridge in it.
void runtime_handoff(vl::fw::App& app) {
  std::atomic<bool> done{false};
  app.runtime().spawn([&] { app.post_main([&] { done.store(true, std::memory_order_release); }); });
  while (!done.load(std::memory_order_acquire)) {
    app.drain_main();
    if (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}

// Round trips of `command`, alternated with the floor: a bare call of the body for a command run
// on the main thread, the bare hand-off for one run on a worker. Sixty-four calls to a turn:
// pausing the timer for the floor's turn costs about what one call does.
void round_trips(benchmark::State& state, const char* command, const char* body, bool on_worker,
                 const char* webview = "main") {
  with_app([&](vl::fw::App& app) {
    std::vector<vl::bench::Floor> floors;
    if (on_worker) {
      floors.push_back(vl::bench::Floor::of("runtime_handoff", [&] { runtime_handoff(app); }));
    } else {
      floors.push_back(vl::bench::Floor::of("bare_call", [] { benchmark::DoNotOptimize(bare_host_arch()); }));
    }
    vl::bench::Alternation alternation(state, std::move(floors), {.batch = 64});
    for (auto _ : state) {
      if (!alternation.subject([&] { benchmark::DoNotOptimize(invoke(app, command, body, webview)); })) break;
    }
    alternation.finish();
  });
}

void BM_RuntimeHandoff(benchmark::State& state) {
  with_app([&](vl::fw::App& app) {
    for (auto _ : state) runtime_handoff(app);
  });
}
BENCHMARK(BM_RuntimeHandoff);

void BM_SyncRoundTrip(benchmark::State& state) { round_trips(state, "host_arch", "{}", false); }
BENCHMARK(BM_SyncRoundTrip);

// An asynchronous command: its three parameters are extracted and its caller rule applied on a
// runtime worker (a call window's call is refused there, so no subsystem's body is timed), and
// the answer crosses back through the main-thread queue.
void BM_AsyncRoundTrip(benchmark::State& state) {
  round_trips(state, "whatsapp_send_command", R"({"command":{"type":"REFRESH","payload":{"limit":50}}})", true,
              "call-1");
}
BENCHMARK(BM_AsyncRoundTrip);

// The engine proxy's largest request: a 64 MiB JSON value as `body`, beside its endpoint.
constexpr std::size_t LARGE_ARGUMENT_BYTES = 64u * 1024u * 1024u;

const std::string& large_request_body() {
  static const std::string text = [] {
    std::string payload(LARGE_ARGUMENT_BYTES - 2, 'x');
    for (std::size_t i = 0; i < payload.size(); i += 61) payload[i] = static_cast<char>('a' + i % 26);
    return R"({"endpoint":"/api/echo","timeoutMs":30000,"body":")" + payload + "\"}";
  }();
  return text;
}

// The floor: reading the request body as JSON once, which every way of taking the argument apart
// must do, and letting the value go.
bool large_argument_read() {
  auto doc = vl::json::read_json(large_request_body());
  benchmark::DoNotOptimize(doc);
  return doc.has_value();
}

// What one copy of the argument costs, into a buffer already there.
void large_argument_copy(std::string& target) {
  const std::string& text = large_request_body();
  std::memcpy(target.data(), text.data(), text.size());
  benchmark::DoNotOptimize(target.data());
  benchmark::ClobberMemory();
}

void BM_LargeArgumentReadFloor(benchmark::State& state) {
  const std::string& text = large_request_body();
  for (auto _ : state) {
    if (!large_argument_read()) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LargeArgumentReadFloor)->Unit(benchmark::kMillisecond);

void BM_LargeArgumentCopyFloor(benchmark::State& state) {
  const std::string& text = large_request_body();
  std::string target(text.size(), '\0');
  for (auto _ : state) large_argument_copy(target);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LargeArgumentCopyFloor)->Unit(benchmark::kMillisecond);

// The engine proxy's command from the main window with its 64 MiB argument: the request is moved
// into the invocation, the invocation into its task, the body read once and every parameter
// extracted (the argument shares what was read), the row's body run and the answer delivered;
// the invocation's body is wiped when it ends. The heap's high-water mark over the call, less
// what was live before it (the request body included), is reported per argument byte: a copy of
// the argument as a text would show as 1 or more. Alternated with both floors (the copy's target
// is made before the call is measured, so it is not in the call's high-water mark).
void BM_LargeArgumentThroughTheFrame(benchmark::State& state) {
  const std::string& text = large_request_body();
  double peak_ratio = 0;
  std::string target(text.size(), '\0');
  with_app([&](vl::fw::App& app) {
    vl::bench::Alternation alternation(state,
                                       {vl::bench::Floor::of("read", large_argument_read),
                                        vl::bench::Floor::of("copy", [&] { large_argument_copy(target); })},
                                       {.unit = benchmark::kMillisecond});
    for (auto _ : state) {
      state.PauseTiming();
      std::string body = text;
      const std::size_t before = g_live.load();
      g_peak.store(before);
      state.ResumeTiming();
      const auto started = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(invoke(app, "engine_post", std::move(body), "main"));
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      state.PauseTiming();
      peak_ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(LARGE_ARGUMENT_BYTES);
      state.ResumeTiming();
      if (!alternation.subject_took(took)) break;
    }
    alternation.finish();
  });
  state.counters["peak_heap_per_argument_byte"] = peak_ratio;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LargeArgumentThroughTheFrame)->Unit(benchmark::kMillisecond);

}  // namespace
