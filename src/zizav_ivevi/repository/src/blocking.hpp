#pragma once
// Runs work on the runtime's blocking pool and waits for its result. A task that ends without
// delivering one (it threw, or was dropped) answers nothing, which each caller turns into the
// code its command gives a lost task.
#include "vl/fw/runtime.hpp"

#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vl::spatial::detail {

template <class F>
auto run_blocking(fw::Runtime& runtime, F&& work) -> std::optional<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The pool takes copyable tasks; the work may own move-only values such as keys.
  auto task = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
  runtime.spawn_blocking([promise, task]() mutable {
    try {
      promise->set_value((*task)());
    } catch (...) {
      // Left unanswered on purpose: the waiter sees a lost task.
    }
  });
  try {
    return std::optional<T>(future.get());
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace vl::spatial::detail
