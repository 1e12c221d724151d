#include "platform.hpp"

#include "vl/fw/assets/asset_server.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/fw/gtk/gtk_backend.hpp"
#include "vl/fw/paths.hpp"
#include "windows.hpp"

#include <string_view>

namespace vl::shell {

namespace {

// Website data (page storage, cookies, caches) of the webviews, inside the application-data folder.
constexpr std::string_view WEBVIEW_DATA_FOLDER = "webview";

}  // namespace

std::unique_ptr<fw::Backend> platform_backend(const fw::Context& context, const CompiledConfig& config) {
  if (!context.assets) fw::fatal("the application context carries no assets");
  // The server keeps the table alive with it; the pages are answered on the main thread.
  auto server = std::make_shared<fw::AssetServer>(*context.assets, content_security_policy(config.security));
  fw::gtk::GtkBackendOptions options;
  options.resources = [server, table = context.assets](std::string_view path) {
    fw::AssetResponse response = server->serve(fw::AssetRequest{path});
    fw::gtk::PageResource resource;
    resource.status = response.status;
    resource.headers = std::move(response.headers);
    resource.body = std::move(response.body);
    return resource;
  };
  options.may_use_media = may_use_media;
  // Without an application-data folder the page data stays in memory; the setup hook reports the
  // missing folder itself.
  if (auto dir = fw::app_data_dir(context.identifier)) options.data_dir = *dir / WEBVIEW_DATA_FOLDER;
  return std::make_unique<fw::gtk::GtkBackend>(std::move(options));
}

}  // namespace vl::shell
