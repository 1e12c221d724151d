#include "context.hpp"

#include "capabilities.hpp"
#include "vl/assets/embedded.hpp"
#include "vl/fw/assets/asset_table.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/shell/config/package_info.hpp"
#include "vl/shell/run_app.hpp"

namespace vl::shell {

AppContext build_context() {
  // The configuration's constants (identity, window, policy, build, packaging and plugin
  // settings), then the package information with the parsed version; neither fails with the
  // values compiled in, and a failure would leave nothing to start.
  auto config = build_compiled_config();
  if (!config) fw::fatal("failed to build the compiled-in context: " + config.error());
  auto package = build_package_info();
  if (!package) fw::fatal("failed to build the compiled-in context: " + package.error());

  AppContext built;
  fw::Context& context = built.framework;
  context.product_name = config->product_name;
  context.version = config->version;
  context.identifier = config->identifier;
  context.windows = config->windows;
  context.permissions = build_permission_table();
  context.assets = std::make_shared<const fw::AssetTable>(assets::embedded_asset_data());
  const auto icon = default_window_icon();
  context.default_icon_rgba.assign(icon.begin(), icon.end());
  // The whole record goes with it: the window backend's asset server reads the policy from it, the
  // plugins their settings.
  built.config = std::move(*config);
  return built;
}

}  // namespace vl::shell
