#include "vl/shell/dispatcher.hpp"

#include "vl/shell/command_table.hpp"

namespace vl::shell {

bool app_invoke_handler(fw::App& app, fw::Invocation& invocation) {
  const CommandEntry* entry = find_command(invocation.command);
  if (entry == nullptr) return false;  // the framework answers "Command <name> not found"
  if (entry->mode == Mode::Sync) {
    deliver_answer(invocation, run_command(app, *entry, invocation));
    return true;
  }
  // The task owns the invocation from here on; the main thread never waits for it.
  std::string name = invocation.command;
  app.runtime().spawn(
      [&app, entry, invocation = std::move(invocation)] {
        deliver_answer(invocation, run_command(app, *entry, invocation));
      },
      std::move(name));
  return true;
}

}  // namespace vl::shell
