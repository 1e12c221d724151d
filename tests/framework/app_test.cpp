/*
 * Drives the application framework against a headless backend, one scenario per test, with no real
 * windows. Each test builds an App from a Builder and one window context, runs the loop through
 * run_return, and reacts to its Ready, ExitRequested and Exit events from the main thread. Worker
 * threads, runtime tasks and pipe input show which calls may come from any thread and which work
 * is queued for the main thread, and in what order it runs. Death tests pin the messages of fatal
 * misuse, and the last test checks how the app data folder is derived from the environment.
 */
#include "vl/fw/app.hpp"
#include "vl/fw/headless.hpp"
#include "vl/fw/paths.hpp"
#include "vl/test/one_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vl::fw {
namespace {

using test::one_window_context;

// Ordered log shared by plugins, hooks and the run callback; tests compare it whole, so the order
// of the pushes is what is checked.
struct Trace {
  std::vector<std::string> steps;
};

// Plugin whose setup only records its name and always succeeds, so the trace shows when and in
// what order plugins are set up.
class TracingPlugin : public Plugin {
public:
  TracingPlugin(std::string name, Trace& trace) : m_name(std::move(name)), m_trace(trace) {}
  std::string_view name() const override { return m_name; }
  std::expected<void, std::string> setup(App&) override {
    m_trace.steps.push_back("plugin-setup:" + m_name);
    return {};
  }

private:
  std::string m_name;
  // Held by reference, so the Trace must outlive the plugin; each test keeps it on the stack for
  // the whole run.
  Trace& m_trace;
};

// Gives the short labels used in the expected trace; the final return covers a value outside the
// three enumerators.
const char* kind_name(RunEvent::Kind kind) {
  switch (kind) {
    case RunEvent::Kind::Ready: return "ready";
    case RunEvent::Kind::ExitRequested: return "exit-requested";
    case RunEvent::Kind::Exit: return "exit";
  }
  return "?";
}

// The expected trace fixes the start-up order: plugins in registration order, then the asset hook,
// then the builder's setup hook, both already seeing one window. Ready follows, and an exit asked
// from another thread still reaches the callback on the main thread.
TEST(App, LoopOrderThenExitRequestedFromAnotherThread) {
  Trace trace;
  Builder builder;
  builder.plugin(std::make_unique<TracingPlugin>("first", trace))
      .plugin(std::make_unique<TracingPlugin>("second", trace))
      .setup([&](App& app) -> std::expected<void, std::string> {
        // Windows exist before the setup hook runs.
        trace.steps.push_back("setup:" + std::to_string(app.backend().window_labels().size()));
        return {};
      });
  auto built = std::move(builder).build(one_window_context(), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built) << built.error();
  App& app = **built;
  // Set after build but before run; the expected trace shows it running before the builder's setup
  // hook.
  app.set_asset_setup(
      [&](App& a) { trace.steps.push_back("assets:" + std::to_string(a.backend().window_labels().size())); });

  std::thread other;
  int code = app.run_return([&](App& a, const RunEvent& event) {
    std::string step = kind_name(event.kind);
    // The code is appended only when the event carries one, which gives "exit-requested:7" and
    // "exit:7".
    if (event.code) step += ":" + std::to_string(*event.code);
    trace.steps.push_back(step);
    if (event.kind == RunEvent::Kind::Ready) {
      EXPECT_TRUE(a.on_main_thread());
      // The thread holds a reference to the app, which lives until the test ends; it is joined
      // only after run_return has returned.
      other = std::thread([&a] { a.exit(7); });
    } else {
      EXPECT_TRUE(a.on_main_thread());  // the exit path runs on the main thread
    }
  });
  // A std::thread that is still joinable when destroyed calls std::terminate, so the join is
  // needed even though the loop has ended.
  other.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"plugin-setup:first", "plugin-setup:second", "assets:1", "setup:1",
                                                   "ready", "exit-requested:7", "exit:7"}));
}

// Only the first exit code counts and the Exit event arrives once, even though exit is called
// twice from the Ready event.
TEST(App, SecondExitRequestDoesNotRunTheExitPathAgain) {
  auto built = Builder().build(one_window_context(), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  App& app = **built;
  int exits = 0;
  int code = app.run_return([&](App& a, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) {
      a.exit(3);
      a.exit(4);
    }
    if (event.kind == RunEvent::Kind::Exit) ++exits;
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(exits, 1);
}

// A user-closed last window yields ExitRequested with no code, and run_return then returns 0.
TEST(App, ClosingTheLastWindowRequestsExitWithoutCode) {
  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* headless = backend.get();
  auto built = Builder().build(one_window_context(), std::move(backend));
  ASSERT_TRUE(built);
  std::vector<std::optional<int>> codes;
  int code = (*built)->run_return([&](App&, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) {
      // On failure ASSERT_TRUE returns from this callback only, not from the test.
      ASSERT_TRUE(headless->close_window("main"));
    }
    if (event.kind == RunEvent::Kind::ExitRequested) codes.push_back(event.code);
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(codes.size(), 1u);
  // The empty optional sets this exit apart from an explicit exit(0), which would carry a code.
  EXPECT_FALSE(codes[0].has_value());
}

// Work posted from a worker runs on the main thread in posting order, and the test expects all
// 1000 tasks to run before the exit posted after them ends the loop.
TEST(App, PostMainKeepsFifoOrderAcrossThreads) {
  auto built = Builder().build(one_window_context(), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  App& app = **built;
  std::vector<int> seen;
  std::thread producer;
  app.run_return([&](App& a, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    producer = std::thread([&a, &seen] {
      // Each task captures i by value, so it records its own index; seen is touched only on the
      // main thread, so it needs no lock.
      for (int i = 0; i < 1000; ++i) a.post_main([&seen, i] { seen.push_back(i); });
      a.exit(0);
    });
  });
  producer.join();
  std::vector<int> expected(1000);
  std::iota(expected.begin(), expected.end(), 0);
  ASSERT_EQ(seen, expected);
}

// The loop's own input (how vl-harness reads its requests): a turn comes after the work posted
// before it, a turn that asks for more gets one after the work it posted, and the end of input
// is seen as a readable descriptor.
TEST(HeadlessLoop, InputTakesItsTurnAfterThePostedWorkAndAsksForMore) {
  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* headless = backend.get();
  auto built = Builder().build(one_window_context(), std::move(backend));
  ASSERT_TRUE(built);
  App& app = **built;
  int fds[2];
  // One byte is in the pipe before the loop starts, so the first readable turn has data to read.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  std::vector<std::string> seen;
  app.post_main([&seen] { seen.push_back("posted before"); });
  // The callback gets whether the descriptor is readable; returning true asks for another turn.
  // Trace: unreadable turn gives "first turn", readable turn reads "x" and returns true, the
  // posted task runs, unreadable turn gives "more", then a readable turn at end of input gives
  // "end".
  headless->watch_input(fds[0], [&](bool readable) {
    if (!readable) {
      // The previous entry tells the two unreadable turns apart: after "posted during" it is the
      // extra turn asked for, otherwise the first.
      seen.push_back(seen.back() == "posted during" ? "more" : "first turn");
      return false;
    }
    char got[8];
    const ssize_t n = ::read(fds[0], got, sizeof got);
    // Once the write end is closed and the byte consumed, read returns 0, so end of input is
    // reported as readable with nothing to read.
    if (n <= 0) {
      seen.push_back("end");
      // The watch is removed before exit so no further turn calls this callback.
      headless->watch_input(-1, nullptr);
      app.exit(0);
      return false;
    }
    seen.push_back("read " + std::string(got, static_cast<std::size_t>(n)));
    ::close(fds[1]);  // the end of input follows
    app.post_main([&seen] { seen.push_back("posted during"); });
    // The next turn comes only after the task posted just above has run, which puts "posted
    // during" before "more".
    return true;
  });
  EXPECT_EQ(app.run_return([](App&, const RunEvent&) {}), 0);
  ::close(fds[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{"posted before", "first turn", "read x", "posted during", "more", "end"}));
}

// Plain value type used to show that managed state is keyed by its type.
struct Counter {
  int value = 0;
};

// The first record of a type wins: a later manage returns false and leaves the value at 1.
// try_state returns null for an unmanaged type, and managing a new type at run time succeeds.
TEST(AppState, RuntimeManageDropsDuplicateAndLookupIsByType) {
  auto built = Builder().manage(Counter{1}).build(one_window_context(), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  App& app = **built;
  EXPECT_EQ(app.state<Counter>().value, 1);
  EXPECT_FALSE(app.manage(Counter{2}));
  EXPECT_EQ(app.state<Counter>().value, 1);
  EXPECT_EQ(app.try_state<std::string>(), nullptr);
  EXPECT_TRUE(app.manage(std::string("late")));
  EXPECT_EQ(app.state<std::string>(), "late");
}

// EXPECT_DEATH matches its regex against the dying process's stderr, so the builder's abort must
// say "already managed".
TEST(AppStateDeathTest, BuilderRefusesASecondRecordOfAType) {
  EXPECT_DEATH({ Builder().manage(Counter{1}).manage(Counter{2}); }, "already managed");
}

// state<T> on an unmanaged type ends the process; try_state is the call that reports absence
// without dying.
TEST(AppStateDeathTest, LookingUpAnUnmanagedTypeIsFatal) {
  EXPECT_DEATH(
      {
        auto built = Builder().build(one_window_context(), std::make_unique<HeadlessBackend>());
        (void)(*built)->state<Counter>();
      },
      "not managed");
}

// The setup hook's error text must appear in the fatal message; the Ready branch only writes a
// line to stderr if the loop gets that far.
TEST(AppDeathTest, SetupHookErrorIsFatalAndReadyNeverArrives) {
  EXPECT_DEATH(
      {
        auto built = Builder()
                         .setup([](App&) -> std::expected<void, std::string> { return std::unexpected("disk gone"); })
                         .build(one_window_context(), std::make_unique<HeadlessBackend>());
        (*built)->run_return([](App&, const RunEvent& e) {
          if (e.kind == RunEvent::Kind::Ready) std::fprintf(stderr, "ready reached\n");
        });
      },
      "disk gone");
}

// Repeated 200 times so the two threads often collide: both wait on one gate, one resolves and one
// rejects, and the bools they return must add up to exactly one. The answer is queued for the main
// thread, so drain_main delivers it without a running loop.
TEST(Resolver, AnswersOnceWhenTwoThreadsRaceWithoutTheLoop) {
  auto built = Builder().build(one_window_context(), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  App& app = **built;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<bool, std::string>> answers;
    auto resolver = std::make_shared<Resolver>(app, [&](bool ok, std::string json) { answers.emplace_back(ok, json); });
    std::promise<void> go;
    // A shared_future lets both threads wait on the same promise and start together.
    auto gate = go.get_future().share();
    std::atomic<int> won{0};
    std::thread a([&] {
      gate.wait();
      won += resolver->resolve("1");
    });
    std::thread b([&] {
      gate.wait();
      won += resolver->reject("\"no\"");
    });
    go.set_value();
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
    // Runs the queued main-thread work here, since no loop is running; one answer must arrive per
    // round.
    app.drain_main();
    ASSERT_EQ(answers.size(), 1u);
  }
}

TEST(AppTeardown, ATaskStillRunningWhenTheAppEndsFindsEverythingAlive) {
  // A 200 ms task spawned just before exit outlives the loop; the application is destroyed while
  // it runs. It still uses the managed state, the main queue and the event hub, and a long task
  // is told to stop. (Built with -fsanitize=address this was a heap-use-after-free in post_main.)
  auto backend = std::make_unique<HeadlessBackend>();
  auto built = Builder().manage(Counter{0}).build(one_window_context(), std::move(backend));
  ASSERT_TRUE(built);
  // Held in a unique_ptr so the test can pick the moment the app is destroyed with reset.
  std::unique_ptr<App> app = std::move(*built);
  app->events().listen("main", "vl://late");
  std::atomic<bool> short_task_done{false};
  std::atomic<bool> long_task_stopped{false};
  int code = app->run_return([&](App& a, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    // The sleep keeps this task running after run_return returns, so its use of state, the main
    // queue and emit happens during destruction.
    a.runtime().spawn([&a, &short_task_done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      a.state<Counter>().value = 5;
      a.post_main([] {});
      EXPECT_TRUE(a.emit("vl://late", "1"));
      short_task_done = true;
    });
    a.runtime().spawn([&long_task_stopped](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so this wait ends only when the task's stop token is
      // requested.
      cv.wait(lock, stop, [] { return false; });
      long_task_stopped = true;
    });
    a.exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(short_task_done.load()) << "the loop ended before the task did";
  // The expectations after this line show that destroying the app waited for the short task and
  // requested stop for the long one.
  app.reset();
  EXPECT_TRUE(short_task_done.load());
  EXPECT_TRUE(long_task_stopped.load());
}

TEST(AppEvents, AWorkerEmitsWithoutWaitingAndEventsKeepTheirPlaceBeforeLaterAnswers) {
  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* headless = backend.get();
  auto built = Builder().build(one_window_context(), std::move(backend));
  ASSERT_TRUE(built);
  App& app = **built;
  std::vector<std::string> arrived;  // main thread only
  headless->on_event([&](const std::string& webview, const HeadlessBackend::Event& event) {
    arrived.push_back(webview + " " + event.name + " " + event.payload);
  });
  app.events().listen("main", "vl://tick");
  // The same webview listening twice to one name still gets one delivery per emit.
  app.events().listen("main", "vl://tick");  // a second handler: still one delivery
  std::vector<std::shared_ptr<Resolver>> resolvers;
  for (int i = 0; i < 3; ++i) {
    resolvers.push_back(std::make_shared<Resolver>(
        app, [&arrived, i](bool, std::string json) { arrived.push_back("answer " + std::to_string(i) + " " + json); }));
  }

  std::promise<void> worker_done;
  auto worker_finished = worker_done.get_future();
  bool main_was_busy_throughout = false;
  app.run_return([&](App& a, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    a.runtime().spawn([&a, &resolvers, &worker_done] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(a.emit("vl://tick", std::to_string(i)));
        // An event name with no listener is still accepted, and nothing is delivered for it.
        EXPECT_TRUE(a.emit("vl://nobody-listens", "0"));
        resolvers[static_cast<std::size_t>(i)]->resolve("\"r" + std::to_string(i) + "\"");
      }
      // An invalid event name is refused at once with false.
      EXPECT_FALSE(a.emit("bad name!", "0"));
      worker_done.set_value();
    });
    // The main thread stays busy until the worker has emitted everything: a worker that waited
    // for the main thread would never finish, and this wait would time out.
    main_was_busy_throughout = worker_finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(arrived.empty()) << "nothing is delivered while the main thread is busy";
    // Exit is posted, not called, so it runs after the deliveries queued by the worker.
    a.post_main([&a] { a.exit(0); });
  });
  EXPECT_TRUE(main_was_busy_throughout);
  // Each event is delivered before the answer resolved after it, in the worker's order.
  EXPECT_EQ(arrived, (std::vector<std::string>{"main vl://tick 0", "answer 0 \"r0\"", "main vl://tick 1",
                                               "answer 1 \"r1\"", "main vl://tick 2", "answer 2 \"r2\""}));
}

// The emit to every webview, from a worker while the main thread is busy: the worker never waits,
// each event reaches every webview open at its turn (listening or not), in order, each before the
// answer given after it; a webview closed before the turn of an event gets nothing.
TEST(AppEvents, AWorkerEmitsToEveryWebviewWithoutWaiting) {
  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* headless = backend.get();
  auto built = Builder().build(one_window_context(), std::move(backend));
  ASSERT_TRUE(built);
  App& app = **built;
  std::vector<std::string> arrived;  // main thread only
  headless->on_event([&](const std::string& webview, const HeadlessBackend::Event& event) {
    arrived.push_back(webview + " " + event.name + " " + event.payload);
  });
  std::vector<std::shared_ptr<Resolver>> resolvers;
  for (int i = 0; i < 3; ++i) {
    resolvers.push_back(std::make_shared<Resolver>(
        app, [&arrived, i](bool, std::string json) { arrived.push_back("answer " + std::to_string(i) + " " + json); }));
  }

  bool main_was_busy_throughout = false;
  app.run_return([&](App& a, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    // Opened with no listener anywhere, yet the broadcast still reaches it while it is open.
    ASSERT_TRUE(headless->open_window("call-1", "index.html"));  // nobody listens anywhere
    std::promise<void> first_done;
    std::promise<void> second_done;
    auto first = first_done.get_future();
    auto second = second_done.get_future();
    std::promise<void> closed;
    auto call_closed = closed.get_future().share();
    // The promises are locals of the Ready callback, captured by reference; the callback waits on
    // both futures before returning, so they outlive the worker's use.
    a.runtime().spawn([&a, &resolvers, &first_done, &second_done, call_closed] {
      EXPECT_TRUE(a.emit_to_every_webview("vl://broadcast", "{\"n\":0}"));
      resolvers[0]->resolve("\"r0\"");
      EXPECT_TRUE(a.emit_to_every_webview("vl://broadcast", "{\"n\":1}"));
      EXPECT_FALSE(a.emit_to_every_webview("bad name!", "0"));
      resolvers[1]->resolve("\"r1\"");
      first_done.set_value();
      // The worker's third broadcast waits until the main thread has closed call-1.
      call_closed.wait();
      EXPECT_TRUE(a.emit_to_every_webview("vl://broadcast", "{\"n\":2}"));
      resolvers[2]->resolve("\"r2\"");
      second_done.set_value();
    });
    // A worker that waited for the main thread would never finish, and this wait would time out.
    main_was_busy_throughout = first.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(arrived.empty()) << "nothing is delivered while the main thread is busy";
    // Queued, not yet delivered: the window closes before the turn of the first two events.
    ASSERT_TRUE(headless->close_window("call-1"));
    closed.set_value();
    EXPECT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(arrived.empty());
    a.post_main([&a] { a.exit(0); });
  });
  EXPECT_TRUE(main_was_busy_throughout);
  EXPECT_EQ(arrived, (std::vector<std::string>{"main vl://broadcast {\"n\":0}", "answer 0 \"r0\"",
                                               "main vl://broadcast {\"n\":1}", "answer 1 \"r1\"",
                                               "main vl://broadcast {\"n\":2}", "answer 2 \"r2\""}));

  // Every open webview, with or without a listener, at the event's turn.
  arrived.clear();
  auto again = Builder().build(one_window_context(), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(again);
  // The cast holds because this app was built with a HeadlessBackend.
  auto* second_backend = static_cast<HeadlessBackend*>(&(*again)->backend());
  second_backend->on_event([&](const std::string& webview, const HeadlessBackend::Event& event) {
    arrived.push_back(webview + " " + event.payload);
  });
  (*again)->run_return([&](App& a, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    ASSERT_TRUE(second_backend->open_window("call-1", "index.html"));
    a.events().listen("call-1", "vl://broadcast");
    // Even on the main thread the broadcast is queued, so nothing has arrived right after it.
    EXPECT_TRUE(a.emit_to_every_webview("vl://broadcast", "1"));  // from the main thread: queued too
    EXPECT_TRUE(arrived.empty());
    // Opened after the emit but before its turn, so call-2 still receives it.
    ASSERT_TRUE(second_backend->open_window("call-2", "index.html"));  // open at the event's turn
    a.post_main([&a] { a.exit(0); });
  });
  // Sorted because only which webviews receive the event is checked, not their order.
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, (std::vector<std::string>{"call-1 1", "call-2 1", "main 1"}));
}

TEST(AppEvents, TargetsAndListenersThatGoWithTheirWebview) {
  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* headless = backend.get();
  auto built = Builder().build(one_window_context(), std::move(backend));
  ASSERT_TRUE(built);
  App& app = **built;
  std::vector<std::string> arrived;
  headless->on_event([&](const std::string& webview, const HeadlessBackend::Event& event) {
    arrived.push_back(webview + " " + event.payload);
  });
  app.run_return([&](App& a, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    ASSERT_TRUE(headless->open_window("call-1", "index.html"));
    a.events().listen("main", "vl://e");
    auto other = a.events().listen("call-1", "vl://e");
    // The third argument sends only to call-1, though main listens too.
    EXPECT_TRUE(a.emit("vl://e", "1", "call-1"));  // only the target
    EXPECT_TRUE(a.emit("vl://e", "2"));
    // A handle from call-1's listen does not remove anything when given with main's label.
    a.events().unlisten("main", "vl://e", other);  // not main's own: nothing changes
    ASSERT_TRUE(headless->close_window("call-1"));
    // call-1 is gone, so its listener goes and only main receives "3".
    EXPECT_TRUE(a.emit("vl://e", "3"));  // call-1 is gone: its listener goes
    // With no target, targets lists only webviews still listening, here just main.
    EXPECT_EQ(a.events().targets("vl://e", std::nullopt), std::vector<std::string>{"main"});
    a.exit(0);
  });
  EXPECT_EQ(arrived, (std::vector<std::string>{"call-1 1", "main 2", "call-1 2", "main 3"}));
}

TEST(AppWindows, AnyThreadSeesWhichWindowsAreOpen) {
  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* headless = backend.get();
  auto built = Builder().build(one_window_context(), std::move(backend));
  ASSERT_TRUE(built);
  App& app = **built;
  // Windows are created by the loop, so none exists before run_return.
  EXPECT_FALSE(app.window_exists("main")) << "no window before the loop creates it";
  std::vector<std::string> seen;
  app.run_return([&](App& a, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    // Asked from a worker while the main thread waits for the answer.
    auto from_worker = [&a] {
      std::promise<std::string> answer;
      auto future = answer.get_future();
      a.runtime().spawn([&a, answer = std::move(answer)]() mutable {
        answer.set_value(std::string(a.window_exists("main") ? "main" : "-") + "," +
                         (a.window_exists("call-1") ? "call-1" : "-"));
      });
      return future.get();
    };
    seen.push_back(from_worker());
    ASSERT_TRUE(headless->open_window("call-1", "index.html"));
    seen.push_back(from_worker());
    ASSERT_TRUE(headless->close_window("call-1"));
    seen.push_back(from_worker());
    // After the last window closes, the worker already sees no main window.
    ASSERT_TRUE(headless->close_window("main"));  // the last window: an exit request follows
    seen.push_back(from_worker());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"main,-", "main,call-1", "main,-", "-,-"}));
}

// The fatal message must name the command; the regex does not include the exception's own text.
TEST(AppDeathTest, ACommandThatThrowsIsFatalAndNamed) {
  EXPECT_DEATH(
      {
        auto built = Builder()
                         .invoke_handler([](App&, Invocation&) -> bool { throw std::runtime_error("private text"); })
                         .build(one_window_context(), std::make_unique<HeadlessBackend>());
        (*built)->run_return([](App& a, const RunEvent& e) {
          if (e.kind != RunEvent::Kind::Ready) return;
          PageRequest request;
          request.command = "spatial_project_get";
          // The request carries the app's invocation key, the app origin and the main webview, so
          // it is dispatched to the invoke handler.
          request.key = a.invocation_key();
          request.origin = APP_ORIGIN;
          request.webview_label = "main";
          a.handle_page_request(std::move(request), [](bool, std::string) {});
        });
      },
      "command spatial_project_get ended by an exception");
}

TEST(Paths, AppDataFolderFollowsXdgThenHome) {
  // The environment is saved first so it can be restored for later tests.
  std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/data/x", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_data_dir("app.id")->string(), "/data/x/app.id");
  // A relative XDG_DATA_HOME is ignored, so the folder falls back to HOME/.local/share.
  setenv("XDG_DATA_HOME", "relative/x", 1);  // only an absolute value counts
  EXPECT_EQ(app_data_dir("app.id")->string(), "/home/u/.local/share/app.id");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(app_data_dir("app.id")->string(), "/home/u/.local/share/app.id");
  // An empty saved value is restored as unset.
  if (saved_xdg.empty())
    unsetenv("XDG_DATA_HOME");
  else
    setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace vl::fw
