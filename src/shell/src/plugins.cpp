#include "vl/shell/plugins.hpp"

#include "vl/shell/windows.hpp"

namespace vl::shell {
namespace {

class NamedPlugin : public fw::Plugin {
public:
  explicit NamedPlugin(std::string name) : m_name(std::move(name)) {}
  std::string_view name() const override { return m_name; }

private:
  std::string m_name;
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
std::unique_ptr<fw::Plugin> make_http_fetch_plugin() { return std::make_unique<NamedPlugin>("http"); }
std::unique_ptr<fw::Plugin> make_updater_plugin() { return std::make_unique<NamedPlugin>("updater"); }
std::unique_ptr<fw::Plugin> make_process_plugin() { return std::make_unique<NamedPlugin>("process"); }

}  // namespace vl::shell
