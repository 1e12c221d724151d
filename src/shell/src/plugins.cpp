#include "vl/shell/plugins.hpp"

#include "vl/fw/child_process.hpp"
#include "vl/fw/command.hpp"
#include "vl/fw/ipc/acl.hpp"
#include "vl/fw/ipc/core_commands.hpp"
#include "vl/fw/ipc/permissions.hpp"
#include "vl/json/quoted.hpp"
#include "vl/shell/config/compiled_config.hpp"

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

// HTTP fetch for pages. Requests themselves are not made by this build; the address is still
// held against the scopes of the grants that let the call through, so a page learns that an
// address outside its scope is refused.
bool in_fetch_scope(fw::App& app, fw::Grants grants, std::string_view url) {
  const auto& table = app.context().permissions;
  if (!table) return false;
  for (const fw::CommandGrant* grant : grants) {
    if (!grant->scope) continue;
    auto scope = table->command_scopes.find(*grant->scope);
    if (scope != table->command_scopes.end() && fw::url_scope_allows(scope->second, url)) return true;
  }
  return false;
}

Answer http_fetch(fw::App& app, fw::Grants grants, std::string url) {
  if (!in_fetch_scope(app, grants, url)) {
    // The address is the page's own and may be as long as the body cap allows: cited, not
    // echoed whole.
    return fw::answer_error(json::quoted("url not allowed on the configured scope: ", url, ""));
  }
  return fw::answer_error_text(fw::CORE_NOT_SUPPORTED);
}

constexpr fw::CommandRow HTTP_ROWS[] = {
    fw::command<&http_fetch, fw::AppRef, fw::CallGrants, fw::Text<"url">>("fetch", fw::Mode::Sync),
};
constexpr fw::CommandTable<std::size(HTTP_ROWS)> HTTP_COMMANDS(HTTP_ROWS);

class HttpFetchPlugin : public NamedPlugin {
public:
  HttpFetchPlugin() : NamedPlugin("http") {}
  bool on_invoke(fw::App& app, fw::Invocation& invocation, std::string_view command) override {
    if (fw::dispatch_from(app, HTTP_COMMANDS, command, invocation)) return true;
    return NamedPlugin::on_invoke(app, invocation, command);
  }
};

// Hands a second launch over to the running instance. The callback is kept for the hand-over.
class SingleInstancePlugin : public NamedPlugin {
public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback)
      : NamedPlugin("single-instance"), m_callback(std::move(callback)) {}

private:
  SecondInstanceCallback m_callback;
};

}  // namespace

std::unique_ptr<fw::Plugin> make_single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}
std::unique_ptr<fw::Plugin> make_opener_plugin() { return std::make_unique<NamedPlugin>("opener"); }
std::unique_ptr<fw::Plugin> make_child_process_plugin() {
  // The sidecars are the packaging's external binaries; `open` follows the plugin's settings entry.
  return std::make_unique<fw::ChildProcessPlugin>([](fw::App& app) {
    fw::ChildProcessPlugin::Settings settings;
    const auto* config = static_cast<const CompiledConfig*>(app.context().extra.get());
    if (config == nullptr) return settings;
    settings.sidecars = config->bundle.external_binaries;
    if (auto entry = config->plugins.find("shell"); entry != config->plugins.end()) {
      const json::Value* open = entry->second.find("open");
      settings.open = open != nullptr && open->is_boolean() && open->as_bool();
    }
    return settings;
  });
}
std::unique_ptr<fw::Plugin> make_http_fetch_plugin() { return std::make_unique<HttpFetchPlugin>(); }
std::unique_ptr<fw::Plugin> make_updater_plugin() { return std::make_unique<NamedPlugin>("updater"); }
std::unique_ptr<fw::Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace vl::shell
