// Page -> native -> page round trips in the real window (run under Xvfb: xvfb-run -a).
//
// The page's clock is coarse (1 ms), so each call's cycle is timed on the native side: the page
// calls in a tight loop, and the time between two consecutive arrivals is one whole round trip
// (answer back to the page, the page's next call back to native). Every benchmark interleaves its
// subject with the floor, a bare WebKit script message answered by its reply, in the same page,
// and reports p50 / p99 of both and their ratios.
#include "vl/fw/app.hpp"
#include "vl/fw/gtk/gtk_backend.hpp"

#include <benchmark/benchmark.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fw = vl::fw;
using Clock = std::chrono::steady_clock;

constexpr int CALLS = 1500;  // timed calls per batch
constexpr int WARMUP = 50;   // untimed calls before them
constexpr int ROUNDS = 3;    // subject and floor batches, alternated

constexpr const char* PAGE = R"HTML(<!doctype html><html><body><p>bench</p><script>
const kinds = {
  bare: (size) => window.webkit.messageHandlers.bench_bare.postMessage(size),
  bridge: (size) => window.__VL_IPC__.invoke(size ? "bench_big" : "bench_small", size ? {size} : {}),
};
window.runBatch = async (kind, calls, size) => {
  const call = kinds[kind];
  for (let i = 0; i < calls; ++i) {
    const answer = await call(size);
    if (size && answer.length !== size) throw new Error("short answer");
  }
  await window.__VL_IPC__.invoke("bench_done", {});
};
window.__VL_IPC__.invoke("bench_ready", {});
</script></body></html>)HTML";

std::string big_answer(std::size_t size) {
  std::string text = "\"";
  text.reserve(size + 2);
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
  return text + "\"";
}

class Session {
public:
  static Session& get() {
    static Session* session = new Session();  // lives until the process ends
    return *session;
  }

  // Round-trip cycle times, in microseconds, of `calls` calls of `kind` in `webview`.
  std::vector<double> run(const std::string& webview, const std::string& kind, int calls, std::size_t size) {
    m_arrivals.clear();
    m_arrivals.reserve(static_cast<std::size_t>(calls) + WARMUP);
    m_done = false;
    std::string script =
        "runBatch('" + kind + "', " + std::to_string(calls + WARMUP) + ", " + std::to_string(size) + ")";
    (void)m_backend->eval(webview, script);
    pump([this] { return m_done; });
    std::vector<double> cycles;
    for (std::size_t i = WARMUP + 1; i < m_arrivals.size(); ++i) {
      cycles.push_back(std::chrono::duration<double, std::micro>(m_arrivals[i] - m_arrivals[i - 1]).count());
    }
    return cycles;
  }

private:
  Session() {
    fw::gtk::GtkBackendOptions options;
    options.resources = [](std::string_view) {
      fw::gtk::PageResource page;
      page.status = 200;
      page.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      page.body.assign(PAGE, PAGE + std::char_traits<char>::length(PAGE));
      return page;
    };
    auto owned = std::make_unique<fw::gtk::GtkBackend>(std::move(options));
    m_backend = owned.get();
    m_answers[1u << 20] = big_answer(1u << 20);
    m_answers[16u << 20] = big_answer(16u << 20);

    fw::Builder builder;
    builder.invoke_handler([this](fw::App&, fw::Invocation& invocation) {
      const std::string& name = invocation.command;
      if (name == "bench_small") {
        m_arrivals.push_back(Clock::now());
        invocation.resolver->resolve("\"x86_64\"");
      } else if (name == "bench_big") {
        m_arrivals.push_back(Clock::now());
        std::size_t size = invocation.body.find("16777216") != std::string::npos ? 16u << 20 : 1u << 20;
        invocation.resolver->resolve(m_answers[size]);
      } else if (name == "bench_done") {
        m_done = true;
        invocation.resolver->resolve("null");
      } else if (name == "bench_ready") {
        ++m_ready;
        invocation.resolver->resolve("null");
      } else {
        return false;
      }
      return true;
    });
    fw::Context context;
    context.identifier = "app.kestrava.bench";
    auto built = std::move(builder).build(std::move(context), std::move(owned));
    if (!built) {
      std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
      std::abort();
    }
    m_app = std::move(*built);
    fw::WindowSettings window;
    window.label = "main";
    window.url = "index.html";
    if (auto made = m_backend->create_window(*m_app, window); !made) {
      std::fprintf(stderr, "no window: %s (run under xvfb-run -a)\n", made.error().c_str());
      std::abort();
    }
    // The floor's handler lives in the page's own world, where a plain page would have it.
    WebKitWebView* view = m_backend->webkit_view("main");
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-with-reply-received::bench_bare", G_CALLBACK(on_bare), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench_bare", nullptr);
    pump([this] { return m_ready == 1; });
  }

  // The floor: WebKit's own message with reply, answered at once with the same answer text.
  static gboolean on_bare(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* self = static_cast<Session*>(data);
    self->m_arrivals.push_back(Clock::now());
    JSCContext* context = jsc_value_get_context(message);
    auto size = static_cast<std::size_t>(jsc_value_to_double(message));
    JSCValue* answer = nullptr;
    if (size == 0) {
      answer = jsc_value_new_string(context, "x86_64");
    } else {
      const std::string& text = self->m_answers[size];
      GBytes* bytes = g_bytes_new_static(text.data() + 1, text.size() - 2);
      answer = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }

  template <class Done>
  void pump(Done done) {
    auto deadline = Clock::now() + std::chrono::minutes(5);
    while (!done()) {
      g_main_context_iteration(nullptr, TRUE);
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "the page stopped answering\n");
        std::abort();
      }
    }
  }

  std::unique_ptr<fw::App> m_app;
  fw::gtk::GtkBackend* m_backend = nullptr;
  std::vector<Clock::time_point> m_arrivals;
  std::map<std::size_t, std::string> m_answers;
  bool m_done = false;
  int m_ready = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Subject and floor, alternated; p50 / p99 of each and the ratios subject / floor.
void compare(benchmark::State& state, const std::string& webview, const std::string& subject, std::size_t size,
             int calls) {
  Session& session = Session::get();
  std::vector<double> floor_cycles;
  std::vector<double> subject_cycles;
  for (auto _ : state) {
    auto started = Clock::now();
    for (int round = 0; round < ROUNDS; ++round) {
      auto f = session.run(webview, "bare", calls, size);
      floor_cycles.insert(floor_cycles.end(), f.begin(), f.end());
      auto s = session.run(webview, subject, calls, size);
      subject_cycles.insert(subject_cycles.end(), s.begin(), s.end());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
  double floor50 = percentile(floor_cycles, 0.50);
  double floor99 = percentile(floor_cycles, 0.99);
  double subject50 = percentile(subject_cycles, 0.50);
  double subject99 = percentile(subject_cycles, 0.99);
  state.counters["p50_us"] = subject50;
  state.counters["p99_us"] = subject99;
  state.counters["bare_p50_us"] = floor50;
  state.counters["bare_p99_us"] = floor99;
  state.counters["ratio_p50"] = floor50 > 0 ? subject50 / floor50 : 0;
  state.counters["ratio_p99"] = floor99 > 0 ? subject99 / floor99 : 0;
}

void BM_BridgeSmall(benchmark::State& state) { compare(state, "main", "bridge", 0, CALLS); }
void BM_BridgeAnswer1MiB(benchmark::State& state) { compare(state, "main", "bridge", 1u << 20, 100); }
void BM_BridgeAnswer16MiB(benchmark::State& state) { compare(state, "main", "bridge", 16u << 20, 12); }

BENCHMARK(BM_BridgeSmall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeAnswer1MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeAnswer16MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
