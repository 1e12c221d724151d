#include "vl/fw/app.hpp"
#include "vl/fw/headless.hpp"
#include "vl/test/one_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace vl::fw {
namespace {

using test::one_window_context;

// Two threads answer the same invocation at the same moment, many times over: exactly one
// answer is taken each time and the page receives exactly that one, on the main thread.
TEST(Resolver, AnswersOnceWhenTwoThreadsRace) {
  auto built = Builder().build(one_window_context(), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  App& app = **built;
  constexpr std::size_t ROUNDS = 2000;
  std::vector<int> delivered(ROUNDS, 0);
  std::vector<std::string> answers(ROUNDS);
  std::atomic<std::size_t> winners_total{0};
  std::atomic<bool> off_main{false};
  std::thread driver;
  app.run_return([&](App& a, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    // The application by an init-capture: `a` is this callback's parameter, gone once it returns.
    driver = std::thread([&, &a = a] {
      for (std::size_t round = 0; round < ROUNDS; ++round) {
        auto resolver = std::make_shared<Resolver>(a, [&, round](bool ok, std::string json) {
          if (!a.on_main_thread()) off_main = true;
          ++delivered[round];
          answers[round] = (ok ? "ok:" : "err:") + json;
        });
        std::barrier start(2);
        std::atomic<std::size_t> winners{0};
        auto racer = [&](bool ok) {
          start.arrive_and_wait();
          if (ok ? resolver->resolve("1") : resolver->reject("2")) ++winners;
        };
        std::thread a1(racer, true), a2(racer, false);
        a1.join();
        a2.join();
        EXPECT_EQ(winners.load(), 1u);
        EXPECT_TRUE(resolver->answered());
        winners_total += winners.load();
      }
      a.exit(0);
    });
  });
  driver.join();
  EXPECT_EQ(winners_total.load(), ROUNDS);
  EXPECT_FALSE(off_main.load());
  for (std::size_t round = 0; round < ROUNDS; ++round) {
    ASSERT_EQ(delivered[round], 1) << round;
    EXPECT_TRUE(answers[round] == "ok:1" || answers[round] == "err:2");
  }
}

}  // namespace
}  // namespace vl::fw
