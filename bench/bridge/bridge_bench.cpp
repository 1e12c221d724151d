// One page invocation through the headless bridge (key check, permission decision, dispatch,
// extraction, body, answer through the main-thread queue) against the floor of a bare call of
// the same body.
#include "vl/fw/headless.hpp"
#include "vl/shell/capabilities.hpp"
#include "vl/shell/dispatcher.hpp"
#include "vl/shell/state.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

[[gnu::noinline]] std::string bare_host_arch() { return R"("x86_64")"; }

void BM_BareCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_host_arch());
}
BENCHMARK(BM_BareCall);

// Runs `body(app)` on the main thread of a running headless application.
template <class Body>
void with_app(Body body) {
  vl::fw::Context context;
  vl::fw::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  context.windows.push_back(main);
  context.permissions = vl::shell::build_permission_table();
  vl::fw::Builder builder;
  builder.emplace<vl::shell::WhatsAppBridgeState>().invoke_handler(vl::shell::app_invoke_handler);
  auto backend = std::make_unique<vl::fw::HeadlessBackend>();
  auto* headless = backend.get();
  auto built = std::move(builder).build(std::move(context), std::move(backend));
  if (!built) std::abort();
  (*built)->run_return([&](vl::fw::App& app, const vl::fw::RunEvent& event) {
    if (event.kind != vl::fw::RunEvent::Kind::Ready) return;
    if (!headless->open_window("call-1", "index.html")) std::abort();
    body(app);
    app.exit(0);
  });
}

void round_trips(benchmark::State& state, const char* command, const char* body, const char* webview = "main") {
  with_app([&](vl::fw::App& app) {
    std::atomic<bool> done{false};
    std::string answer;
    for (auto _ : state) {
      done.store(false, std::memory_order_relaxed);
      vl::fw::PageRequest request;
      request.command = command;
      request.body = body;
      request.webview_label = webview;
      request.origin = vl::fw::APP_ORIGIN;
      request.key = app.invocation_key();
      app.handle_page_request(std::move(request), [&](bool, std::string json) {
        answer = std::move(json);
        done.store(true, std::memory_order_release);
      });
      // The answer comes back through the main-thread queue, as it does under the real loop.
      while (!done.load(std::memory_order_acquire)) {
        app.drain_main();
        if (!done.load(std::memory_order_acquire)) std::this_thread::yield();
      }
      benchmark::DoNotOptimize(answer);
    }
  });
}

// The second floor: a bare task hand-off to a runtime worker and back, with no bridge in it.
void BM_RuntimeHandoff(benchmark::State& state) {
  with_app([&](vl::fw::App& app) {
    std::atomic<bool> done{false};
    for (auto _ : state) {
      done.store(false, std::memory_order_relaxed);
      app.runtime().spawn([&] { app.post_main([&] { done.store(true, std::memory_order_release); }); });
      while (!done.load(std::memory_order_acquire)) {
        app.drain_main();
        if (!done.load(std::memory_order_acquire)) std::this_thread::yield();
      }
    }
  });
}
BENCHMARK(BM_RuntimeHandoff);

void BM_SyncRoundTrip(benchmark::State& state) { round_trips(state, "host_arch", "{}"); }
BENCHMARK(BM_SyncRoundTrip);

// An asynchronous command: its three parameters are extracted and its caller rule applied on a
// runtime worker (a call window's call is refused there, so no subsystem's body is timed), and
// the answer crosses back through the main-thread queue.
void BM_AsyncRoundTrip(benchmark::State& state) {
  round_trips(state, "whatsapp_send_command", R"({"command":{"type":"REFRESH","payload":{"limit":50}}})", "call-1");
}
BENCHMARK(BM_AsyncRoundTrip);

}  // namespace
