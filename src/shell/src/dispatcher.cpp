#include "dispatcher.hpp"

#include "command_table.hpp"
#include "vl/fw/command.hpp"

namespace vl::shell {

bool app_invoke_handler(fw::App& app, fw::Invocation& invocation) {
  const fw::CommandRow* row = find_command(invocation.command);
  if (row == nullptr) return false;  // the framework answers "Command <name> not found"
  fw::dispatch_command(app, *row, std::move(invocation));
  return true;
}

}  // namespace vl::shell
