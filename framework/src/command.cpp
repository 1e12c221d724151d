#include "vl/fw/command.hpp"

#include "vl/base/try.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/fw/limits.hpp"
#include "vl/json/quoted.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>

namespace vl::fw {
namespace {

// The frame's one barrier against exceptions: a body that throws is a broken invariant.
template <class F>
auto guarded(const Invocation& invocation, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    fatal("command " + invocation.command + " ended by an exception");
  }
}

// A main-first call's task is done, and its answer on its way first: later calls may be tried on
// the main thread again.
void left_task(std::atomic<std::size_t>& in_tasks) { in_tasks.fetch_sub(1, std::memory_order_acq_rel); }

// The whole call in a task of its own (`in_tasks`: a main-first call's count); the task owns the
// invocation from here on, and the main thread never waits for it.
void answer_in_task(App& app, const CommandRow& row, Invocation&& invocation, std::atomic<std::size_t>* in_tasks) {
  std::string name = invocation.command;
  app.runtime().spawn(
      [&app, &row, in_tasks, invocation = std::move(invocation)] {
        deliver_answer(invocation, run_command(app, row, invocation));
        if (in_tasks != nullptr) left_task(*in_tasks);
      },
      std::move(name));
}

// A main-first call's first body, on this (the main) thread; the second, in a task of its own, when
// the first leaves the call to it.
void try_on_main_thread(App& app, const CommandRow& row, std::unique_ptr<detail::MainFirstCall> call,
                        std::atomic<std::size_t>& in_tasks) {
  const Invocation& invocation = call->invocation();
  if (auto answer = guarded(invocation, [&] { return call->answer_now(app, row); })) {
    deliver_answer(invocation, std::move(*answer));
    return;
  }
  in_tasks.fetch_add(1, std::memory_order_acq_rel);
  std::string name = invocation.command;
  app.runtime().spawn(
      [&in_tasks, call = std::move(call)] {
        const Invocation& held = call->invocation();
        deliver_answer(held, guarded(held, [&] { return call->answer_in_task(); }));
        left_task(in_tasks);
      },
      std::move(name));
}

}  // namespace

Answer answer_value(std::string json_text) { return Answer{true, std::move(json_text)}; }
Answer answer_error(std::string json_text) { return Answer{false, std::move(json_text)}; }
Answer answer_error_text(std::string_view text) { return Answer{false, json::quoted_whole(text)}; }

Answer Refusal::answer() const {
  if (m_write != nullptr) return answer_error(m_write());
  return answer_error_text(m_text);
}

Extraction::Extraction(App& app, const Invocation& invocation, std::string_view command, BodySecrecy secrecy,
                       BodyDigest digest)
    : m_app(app), m_invocation(invocation), m_command(command), m_args(invocation, command, secrecy, digest) {}

std::expected<CallerWindow, std::string> Window::extract(Extraction& x) {
  auto window = VL_TRY(invocation_window(x.invocation()));
  x.set_window(window);
  return CallerWindow(window);
}

std::expected<CallerWebview, std::string> Webview::extract(Extraction& x) {
  return CallerWebview{x.invocation().webview_label, x.invocation().window_label};
}

Answer run_command(App& app, const CommandRow& row, const Invocation& invocation) {
  return guarded(invocation, [&] { return row.run(app, row, invocation); });
}

void deliver_answer(const Invocation& invocation, Answer answer) {
  if (answer.ok) {
    invocation.resolver->resolve(std::move(answer.json));
  } else {
    invocation.resolver->reject(std::move(answer.json));
  }
}

void dispatch_command(App& app, const CommandRow& row, Invocation&& invocation) {
  switch (row.mode) {
    case Mode::Sync: deliver_answer(invocation, run_command(app, row, invocation)); return;
    case Mode::Async: answer_in_task(app, row, std::move(invocation), nullptr); return;
    case Mode::MainFirst: break;
  }
  std::atomic<std::size_t>& in_tasks = app.m_main_first_in_tasks;
  // Only this (the main) thread adds to the count, so a count of none stays none during the try.
  if (invocation.body.size() <= MAIN_FIRST_MAX_BODY_BYTES && in_tasks.load(std::memory_order_acquire) == 0) {
    try_on_main_thread(app, row, row.hold(std::move(invocation)), in_tasks);
    return;
  }
  in_tasks.fetch_add(1, std::memory_order_acq_rel);
  answer_in_task(app, row, std::move(invocation), &in_tasks);
}

}  // namespace vl::fw
