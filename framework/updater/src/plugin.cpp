/*
 * Registers the updater as a plugin. setup places one UpdaterState in the app, built from the
 * runtime and from the settings callback when one was given. on_invoke routes a command name
 * through a fixed table to one of four command functions. Each function calls the matching updater
 * operation on that shared state, turns success into a value answer through answer_of, and turns
 * failure into an error answer.
 */
#include "vl/fw/updater/plugin.hpp"

#include "commands.hpp"

namespace vl::fw::updater {
namespace {

// A failed command's answer carries only the error's message text.
Answer error_answer(const UpdateError& error) { return answer_error_text(error.message()); }

// The permission table lets these through from the main window alone; each may wait on the
// network or the disk, so each runs as a task of its own on the runtime.
constexpr CommandRow ROWS[] = {
    command<&check_command, StateOf<UpdaterState>>("check", Mode::Async),
    command<&download_command, StateOf<UpdaterState>>("download", Mode::Async),
    command<&install_command, StateOf<UpdaterState>>("install", Mode::Async),
    command<&download_and_install_command, StateOf<UpdaterState>>("download_and_install", Mode::Async),
};
// The table's size comes from ROWS, so adding a row needs no count to change.
constexpr CommandTable<std::size(ROWS)> COMMANDS(ROWS);

class UpdaterPlugin final : public Plugin {
public:
  explicit UpdaterPlugin(std::function<UpdaterSettings(App&)> settings) : m_settings(std::move(settings)) {}

  std::string_view name() const override { return PLUGIN_NAME; }

  std::expected<void, std::string> setup(App& app) override {
    (void)app.emplace<UpdaterState>(app.runtime(), m_settings ? m_settings(app) : UpdaterSettings{});
    return {};
  }

  bool on_invoke(App& app, Invocation& invocation, std::string_view command) override {
    // The result is whatever dispatch_from reports for this name against the four-row table.
    return dispatch_from(app, COMMANDS, command, invocation);
  }

private:
  std::function<UpdaterSettings(App&)> m_settings;
};

}  // namespace

Answer check_command(UpdaterState& state) {
  auto offered = state.updater.check();
  if (!offered) return error_answer(offered.error());
  return answer_value(state.updater.answer_of(*offered));
}

Answer download_command(UpdaterState& state) {
  auto downloaded = state.updater.download();
  if (!downloaded) return error_answer(downloaded.error());
  return answer_value(state.updater.answer_of(*downloaded));
}

Answer install_command(UpdaterState& state) {
  auto installed = state.updater.install();
  if (!installed) return error_answer(installed.error());
  // Unlike the other commands, the install result is moved into answer_of rather than passed as
  // is.
  return answer_value(state.updater.answer_of(std::move(*installed)));
}

Answer download_and_install_command(UpdaterState& state) {
  auto installed = state.updater.download_and_install();
  if (!installed) return error_answer(installed.error());
  return answer_value(state.updater.answer_of(*installed));
}

std::unique_ptr<Plugin> make_updater_plugin(std::function<UpdaterSettings(App&)> settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace vl::fw::updater
