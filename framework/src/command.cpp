#include "vl/fw/command.hpp"

#include "vl/base/try.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/fw/limits.hpp"
#include "vl/json/quoted.hpp"

#include <atomic>
#include <cstddef>
#include <exception>

namespace vl::fw {

Answer answer_value(std::string json_text) { return Answer{true, std::move(json_text)}; }
Answer answer_error(std::string json_text) { return Answer{false, std::move(json_text)}; }
Answer answer_error_text(std::string_view text) { return Answer{false, json::quoted_whole(text)}; }
Answer answer_later() { return Answer{false, {}, true}; }

Answer Refusal::answer() const {
  if (m_write != nullptr) return answer_error(m_write());
  return answer_error_text(m_text);
}

Extraction::Extraction(App& app, const Invocation& invocation, std::string_view command, BodySecrecy secrecy,
                       BodyDigest digest, Turn turn)
    : m_app(app),
      m_invocation(invocation),
      m_command(command),
      m_args(invocation, command, secrecy, digest),
      m_turn(turn) {}

std::expected<CallerWindow, std::string> Window::extract(Extraction& x) {
  auto window = VL_TRY(invocation_window(x.invocation()));
  x.set_window(window);
  return CallerWindow(window);
}

std::expected<CallerWebview, std::string> Webview::extract(Extraction& x) {
  return CallerWebview{x.invocation().webview_label, x.invocation().window_label};
}

Answer run_command(App& app, const CommandRow& row, const Invocation& invocation, Turn turn) {
  Answer answer;
  try {
    answer = row.run(app, row, invocation, turn);
  } catch (...) {
    fatal("command " + invocation.command + " ended by an exception");
  }
  // Only a main-first row's try may leave its call to a task; anywhere else nothing would run it.
  if (answer.later && (row.mode != Mode::MainFirst || turn != Turn::dispatch)) {
    fatal("command " + invocation.command + " answered later where nothing runs it again");
  }
  return answer;
}

void deliver_answer(const Invocation& invocation, Answer answer) {
  if (answer.ok) {
    invocation.resolver->resolve(std::move(answer.json));
  } else {
    invocation.resolver->reject(std::move(answer.json));
  }
}

void dispatch_command(App& app, const CommandRow& row, Invocation&& invocation) {
  if (row.mode == Mode::Sync) {
    deliver_answer(invocation, run_command(app, row, invocation, Turn::dispatch));
    return;
  }
  std::atomic<std::size_t>* in_tasks = nullptr;
  if (row.mode == Mode::MainFirst) {
    in_tasks = &app.main_first_in_tasks();
    // Only this (the main) thread adds to the count, so a count of none stays none during the try.
    if (invocation.body.size() <= MAIN_FIRST_MAX_BODY_BYTES && in_tasks->load(std::memory_order_acquire) == 0) {
      Answer answer = run_command(app, row, invocation, Turn::dispatch);
      if (!answer.later) {
        deliver_answer(invocation, std::move(answer));
        return;
      }
    }
    in_tasks->fetch_add(1, std::memory_order_acq_rel);
  }
  // The task owns the invocation from here on; the main thread never waits for it.
  std::string name = invocation.command;
  app.runtime().spawn(
      [&app, &row, in_tasks, invocation = std::move(invocation)] {
        deliver_answer(invocation, run_command(app, row, invocation, Turn::task));
        // Done, and its answer on its way first: later calls may be tried on the main thread again.
        if (in_tasks != nullptr) in_tasks->fetch_sub(1, std::memory_order_acq_rel);
      },
      std::move(name));
}

}  // namespace vl::fw
