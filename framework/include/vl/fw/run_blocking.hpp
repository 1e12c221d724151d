#pragma once
// Runs work on the runtime's blocking pool and waits for its result, for a task that must block
// (a file, a key derivation) without holding up the workers. The work is moved into the pool
// (it may own keys and other move-only values). Work that ends without a result (it threw)
// answers nothing, which each caller turns into the answer it gives a lost task.
#include "vl/fw/runtime.hpp"

#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace vl::fw {

template <class F>
requires std::is_invocable_v < std::decay_t<F>
& > &&(!std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>)auto run_blocking(Runtime& runtime, F&& work)
          -> std::optional<std::invoke_result_t<std::decay_t<F>&>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  std::promise<T> promise;
  auto future = promise.get_future();
  runtime.spawn_blocking([promise = std::move(promise), work = std::forward<F>(work)]() mutable {
    try {
      promise.set_value(work());
    } catch (...) {
      // Left unanswered on purpose: the promise is dropped and the waiter sees a lost task.
    }
  });
  try {
    return std::optional<T>(future.get());
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace vl::fw
