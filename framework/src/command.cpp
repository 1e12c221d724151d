#include "vl/fw/command.hpp"

#include "vl/base/try.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/json/quoted.hpp"

#include <exception>

namespace vl::fw {

Answer answer_value(std::string json_text) { return Answer{true, std::move(json_text)}; }
Answer answer_error(std::string json_text) { return Answer{false, std::move(json_text)}; }
Answer answer_error_text(std::string_view text) { return Answer{false, json::quoted_whole(text)}; }

Answer Refusal::answer() const {
  if (m_write != nullptr) return answer_error(m_write());
  return answer_error_text(m_text);
}

Extraction::Extraction(App& app, const Invocation& invocation, std::string_view command, BodySecrecy secrecy)
    : m_app(app), m_invocation(invocation), m_command(command), m_args(invocation, command, secrecy) {}

std::expected<CallerWindow, std::string> Window::extract(Extraction& x) {
  auto window = VL_TRY(invocation_window(x.invocation()));
  x.set_window(window);
  return CallerWindow(window);
}

std::expected<CallerWebview, std::string> Webview::extract(Extraction& x) {
  return CallerWebview{x.invocation().webview_label, x.invocation().window_label};
}

Answer run_command(App& app, const CommandRow& row, const Invocation& invocation) {
  try {
    return row.run(app, row, invocation);
  } catch (...) {
    fatal("command " + invocation.command + " ended by an exception");
  }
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
    deliver_answer(invocation, run_command(app, row, invocation));
    return;
  }
  // The task owns the invocation from here on; the main thread never waits for it.
  std::string name = invocation.command;
  app.runtime().spawn(
      [&app, &row, invocation = std::move(invocation)] {
        deliver_answer(invocation, run_command(app, row, invocation));
      },
      std::move(name));
}

}  // namespace vl::fw
