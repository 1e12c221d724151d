#include "vl/shell/dispatcher.hpp"

#include "vl/shell/command_table.hpp"

namespace vl::shell {

bool app_invoke_handler(fw::App& app, fw::Invocation& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (spec == nullptr) return false;  // the framework answers "Command <name> not found"
  if (spec->mode == Mode::Sync) {
    deliver_answer(invocation, run_command(app, *spec, invocation));
    return true;
  }
  // The task owns the invocation from here on; the main thread never waits for it.
  app.runtime().spawn([&app, spec, invocation = std::move(invocation)] {
    deliver_answer(invocation, run_command(app, *spec, invocation));
  });
  return true;
}

}  // namespace vl::shell
