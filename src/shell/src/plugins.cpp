#include "plugins.hpp"

#include "vl/fw/child_process.hpp"
#include "vl/fw/command.hpp"
#include "vl/fw/core_commands.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/fw/http/plugin.hpp"
#include "vl/fw/http/tls.hpp"
#include "vl/fw/paths.hpp"
#include "vl/fw/single_instance.hpp"
#include "vl/fw/updater/plugin.hpp"
#include "vl/json/quoted.hpp"
#include "vl/shell/config/compiled_config.hpp"
#include "vl/shell/config/deployment.hpp"

#include <cstdint>
#include <optional>

namespace vl::shell {
namespace {

using fw::Answer;

void reject_text(fw::Invocation& invocation, std::string_view text) {
  invocation.resolver->reject(json::quoted_whole(text));
}

// A plugin whose page commands this platform does not provide. Every call that reaches it was let
// through by the permission table, so each is answered, plainly, as not supported.
class NamedPlugin : public fw::Plugin {
public:
  explicit NamedPlugin(std::string name) : m_name(std::move(name)) {}
  std::string_view name() const override { return m_name; }
  bool on_invoke(fw::App&, fw::Invocation& invocation, std::string_view) override {
    reject_text(invocation, fw::CORE_NOT_SUPPORTED);
    return true;
  }

private:
  std::string m_name;
};

// Process exit and restart for the main window's page.
Answer process_exit(fw::App& app, std::optional<std::int32_t> code) {
  // The answer is queued for delivery once this returns, and the exit path after it, so that the
  // page's call is answered before the application ends.
  app.post_main([&app, code = code.value_or(0)] { app.exit(code); });
  return fw::answer_value("null");
}

Answer process_restart(fw::App& app) {
  app.post_main([&app] { app.restart(); });
  return fw::answer_value("null");
}

constexpr fw::CommandRow PROCESS_ROWS[] = {
    fw::command<&process_exit, fw::AppRef, fw::OptionalI32<"code">>("exit", fw::Mode::Sync),
    fw::command<&process_restart, fw::AppRef>("restart", fw::Mode::Sync),
};
constexpr fw::CommandTable<std::size(PROCESS_ROWS)> PROCESS_COMMANDS(PROCESS_ROWS);

class ProcessPlugin : public NamedPlugin {
public:
  ProcessPlugin() : NamedPlugin("process") {}
  bool on_invoke(fw::App& app, fw::Invocation& invocation, std::string_view command) override {
    if (fw::dispatch_from(app, PROCESS_COMMANDS, command, invocation)) return true;
    return NamedPlugin::on_invoke(app, invocation, command);
  }
};

// The framework's single instance with the application's callback. It has no page commands; one
// addressed to it is answered like those of the other plugins this platform does not provide.
class SingleInstancePlugin : public fw::SingleInstancePlugin {
public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : fw::SingleInstancePlugin(std::move(callback)) {}
  bool on_invoke(fw::App&, fw::Invocation& invocation, std::string_view) override {
    reject_text(invocation, fw::CORE_NOT_SUPPORTED);
    return true;
  }
};

}  // namespace

std::shared_ptr<const fw::http::TrustRoots> extra_roots() {
  static const std::shared_ptr<const fw::http::TrustRoots> roots = [] {
    auto read = fw::http::TrustRoots::from_pem(deployment::EXTRA_CA_PEM);
    // The configure step refused a file that does not read as root certificates.
    if (!read) fw::fatal("the compiled-in extra root certificates do not read: " + read.error());
    return std::make_shared<const fw::http::TrustRoots>(std::move(*read));
  }();
  return roots;
}

fw::updater::UpdaterSettings updater_settings(fw::App& app) {
  fw::updater::UpdaterSettings settings;
  settings.roots = extra_roots();
  settings.current_version = app.context().version;
  settings.executable = fw::launch_image().executable;
  // Unavailable: the check still answers; a download says why it cannot keep anything.
  if (auto data = fw::app_data_dir(app.context().identifier)) settings.app_data_dir = std::move(*data);
  const auto* config = app.try_state<CompiledConfig>();
  if (config == nullptr) return settings;
  auto entry = config->plugins.find("updater");
  if (entry == config->plugins.end()) return settings;
  if (const json::Value* endpoints = entry->second.find("endpoints"); endpoints != nullptr && endpoints->is_array()) {
    for (const json::Value& endpoint : endpoints->items()) {
      if (endpoint.is_string()) settings.endpoints.emplace_back(endpoint.as_string());
    }
  }
  if (const json::Value* key = entry->second.find("pubkey"); key != nullptr && key->is_string()) {
    settings.pubkey = std::string(key->as_string());
  }
  return settings;
}

std::unique_ptr<fw::Plugin> make_single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}
std::unique_ptr<fw::Plugin> make_opener_plugin() { return std::make_unique<NamedPlugin>("opener"); }
std::unique_ptr<fw::Plugin> make_child_process_plugin() {
  // The sidecars are the packaging's external binaries; `open` follows the plugin's settings entry.
  return std::make_unique<fw::ChildProcessPlugin>([](fw::App& app) {
    fw::ChildProcessPlugin::Settings settings;
    const auto* config = app.try_state<CompiledConfig>();
    if (config == nullptr) return settings;
    settings.sidecars = config->bundle.external_binaries;
    if (auto entry = config->plugins.find("shell"); entry != config->plugins.end()) {
      const json::Value* open = entry->second.find("open");
      settings.open = open != nullptr && open->is_boolean() && open->as_bool();
    }
    return settings;
  });
}
// The fetch client trusts the deployment's extra roots besides the system's bundle and keeps the
// one cookie jar of the process, in memory only.
std::unique_ptr<fw::Plugin> make_http_fetch_plugin() {
  return fw::http::make_fetch_plugin({extra_roots(), std::make_shared<const fw::http::CookieJar>()});
}
// The updater checks the configured endpoints against the configured key, with the same roots as
// the fetch client and no cookie jar, keeps its downloads in the application-data folder and
// replaces the folder of the executable this process was started from.
std::unique_ptr<fw::Plugin> make_updater_plugin() {
  return fw::updater::make_updater_plugin([](fw::App& app) { return updater_settings(app); });
}
std::unique_ptr<fw::Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace vl::shell
