// One page invocation through the headless bridge (key check, permission decision, dispatch,
// extraction, body, answer through the main-thread queue) against the floor of a bare call of
// the same body.
#include "vl/fw/headless.hpp"
#include "vl/shell/capabilities.hpp"
#include "vl/shell/dispatcher.hpp"
#include "vl/shell/state.hpp"

#include <benchmark/benchmark.h>

#include <atomic>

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
  auto built = std::move(builder).build(std::move(context), std::make_unique<vl::fw::HeadlessBackend>());
  if (!built) std::abort();
  (*built)->run_return([&](vl::fw::App& app, const vl::fw::RunEvent& event) {
    if (event.kind != vl::fw::RunEvent::Kind::Ready) return;
    body(app);
    app.exit(0);
  });
}

void round_trips(benchmark::State& state, const char* command, const char* body) {
  with_app([&](vl::fw::App& app) {
    std::atomic<bool> done{false};
    std::string answer;
    for (auto _ : state) {
      done.store(false, std::memory_order_relaxed);
      vl::fw::PageRequest request;
      request.command = command;
      request.body = body;
      request.webview_label = "main";
      request.origin = vl::fw::APP_ORIGIN;
      request.key = app.invocation_key();
      app.handle_page_request(std::move(request), [&](bool, std::string json) {
        answer = std::move(json);
        done.store(true, std::memory_order_release);
      });
      // The answer comes back through the main-thread queue, as it does under the real loop.
      while (!done.load(std::memory_order_acquire)) app.drain_main();
      benchmark::DoNotOptimize(answer);
    }
  });
}

void BM_SyncRoundTrip(benchmark::State& state) { round_trips(state, "host_arch", "{}"); }
BENCHMARK(BM_SyncRoundTrip);

// An asynchronous command: extraction and the answer happen on a runtime worker.
void BM_AsyncRoundTrip(benchmark::State& state) {
  round_trips(state, "spatial_project_get", R"({"ownerId":"owner-1","projectId":"project-1"})");
}
BENCHMARK(BM_AsyncRoundTrip);

}  // namespace
