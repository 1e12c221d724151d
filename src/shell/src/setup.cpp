#include "setup.hpp"

#include "vl/engine/sidecar.hpp"
#include "vl/fw/paths.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"
#include "windows.hpp"

#include <memory>
#include <string_view>

namespace vl::shell {

namespace {

// Until an engine has announced its port the page must not reach for one, nor hold a token for it.
constexpr std::string_view ENGINE_BASE_SCRIPT =
    "delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = 'in-process';";

}  // namespace

std::expected<void, std::string> setup_app(fw::App& app) {
  auto app_data = fw::app_data_dir(app.context().identifier);
  if (!app_data) return std::unexpected(std::string("spatial repository app-data path unavailable"));

  // The reason of a failed check stays inside: the message is the same for every one of them.
  auto home = spatial::prepare_spatial_home(*app_data);
  if (!home) return std::unexpected(std::string("spatial repository initialization failed"));

  // Registered locked: the database is opened only when the page unlocks it.
  app.emplace<spatial::SpatialRepositoryState>(home->database, home->staging_dir,
                                               std::make_shared<spatial::RootKeyFileStore>(home->root_key));

  if (auto main = main_webview_window(app)) {
    (void)app.backend().eval(main->webview, std::string(ENGINE_BASE_SCRIPT));
  }
  engine::spawn_engine_sidecar(app);
  app.runtime().spawn([&app] { engine::supervise_engine(app); });
  return {};
}

}  // namespace vl::shell
