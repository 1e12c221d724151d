#include "context.hpp"

#include "vl/assets/embedded.hpp"
#include "vl/fw/assets/asset_table.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/shell/capabilities.hpp"
#include "vl/shell/config/package_info.hpp"
#include "vl/shell/run_app.hpp"

namespace vl::shell {

fw::Context build_context() {
  // The configuration's constants (identity, window, policy, build, packaging and plugin
  // settings), then the package information with the parsed version; neither fails with the
  // values compiled in, and a failure would leave nothing to start.
  auto config = build_compiled_config();
  if (!config) fw::fatal("failed to build the compiled-in context: " + config.error());
  auto package = build_package_info();
  if (!package) fw::fatal("failed to build the compiled-in context: " + package.error());

  fw::Context context;
  context.product_name = config->product_name;
  context.version = config->version;
  context.identifier = config->identifier;
  for (const WindowSettings& w : config->windows) {
    fw::WindowConfig window;
    window.label = w.label;
    window.title = w.title;
    window.url = w.url;
    window.width = w.width;
    window.height = w.height;
    window.min_width = w.min_width.value_or(0);
    window.min_height = w.min_height.value_or(0);
    window.center = w.center;
    window.resizable = w.resizable;
    window.create = w.create;
    window.dark_theme = w.theme == Theme::Dark;
    window.zoom_hotkeys = w.zoom_hotkeys_enabled;
    context.windows.push_back(std::move(window));
  }
  context.permissions = build_permission_table();
  context.assets = std::make_shared<const fw::AssetTable>(assets::embedded_asset_data());
  const auto icon = default_window_icon();
  context.default_icon_rgba.assign(icon.begin(), icon.end());
  // The whole record stays with the context: the asset server reads the policy from it, the
  // plugins their settings.
  context.extra = std::make_shared<const CompiledConfig>(std::move(*config));
  return context;
}

}  // namespace vl::shell
