#include "vl/shell/plugins.hpp"

#include "vl/fw/ipc/acl.hpp"
#include "vl/fw/ipc/args.hpp"
#include "vl/fw/ipc/core_commands.hpp"
#include "vl/fw/ipc/permissions.hpp"
#include "vl/json/args.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"

#include <climits>
#include <cstdint>
#include "vl/shell/windows.hpp"

namespace vl::shell {
namespace {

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
class ProcessPlugin : public NamedPlugin {
public:
  ProcessPlugin() : NamedPlugin("process") {}
  bool on_invoke(fw::App& app, fw::Invocation& invocation, std::string_view command) override {
    if (command == "exit") {
      fw::InvokeArgs args(invocation, command);
      auto code = args.any_or_null("code");
      if (!code) {
        reject_text(invocation, code.error());
        return true;
      }
      std::optional<std::int64_t> value = code->is_null() ? std::optional<std::int64_t>(0) : json::get_i64(*code);
      if (!value || *value < INT32_MIN || *value > INT32_MAX) {
        reject_text(invocation, args.invalid("code", json::invalid_type_reason(*code, "i32")));
        return true;
      }
      invocation.resolver->resolve("null");
      app.exit(static_cast<int>(*value));
      return true;
    }
    if (command == "restart") {
      invocation.resolver->resolve("null");
      app.restart();
      return true;
    }
    return NamedPlugin::on_invoke(app, invocation, command);
  }
};

// HTTP fetch for pages. Requests themselves are not made by this build; the address is still
// held against the scopes of the grants that let the call through, so a page learns that an
// address outside its scope is refused.
class HttpFetchPlugin : public NamedPlugin {
public:
  HttpFetchPlugin() : NamedPlugin("http") {}
  bool on_invoke(fw::App& app, fw::Invocation& invocation, std::string_view command) override {
    if (command == "fetch") {
      fw::InvokeArgs args(invocation, command);
      auto url = args.text("url");
      if (!url) {
        reject_text(invocation, url.error());
        return true;
      }
      if (!in_scope(app, invocation, *url)) {
        // The address is the page's own and may be as long as the body cap allows: cited, not
        // echoed whole.
        invocation.resolver->reject(json::quoted("url not allowed on the configured scope: ", *url, ""));
        return true;
      }
    }
    return NamedPlugin::on_invoke(app, invocation, command);
  }

private:
  static bool in_scope(fw::App& app, const fw::Invocation& invocation, std::string_view url) {
    const auto& table = app.context().permissions;
    if (!table) return false;
    for (const fw::CommandGrant* grant : invocation.grants) {
      if (!grant->scope) continue;
      auto scope = table->command_scopes.find(*grant->scope);
      if (scope != table->command_scopes.end() && fw::url_scope_allows(scope->second, url)) return true;
    }
    return false;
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
std::unique_ptr<fw::Plugin> make_child_process_plugin() { return std::make_unique<NamedPlugin>("shell"); }
std::unique_ptr<fw::Plugin> make_http_fetch_plugin() { return std::make_unique<HttpFetchPlugin>(); }
std::unique_ptr<fw::Plugin> make_updater_plugin() { return std::make_unique<NamedPlugin>("updater"); }
std::unique_ptr<fw::Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace vl::shell
