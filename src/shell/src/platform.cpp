#include "vl/shell/platform.hpp"

#include "vl/fw/gtk/gtk_backend.hpp"
#include "vl/fw/paths.hpp"

#include <string_view>

namespace vl::shell {

namespace {

// Website data (page storage, cookies, caches) of the webviews, inside the application-data folder.
constexpr std::string_view WEBVIEW_DATA_FOLDER = "webview";

constexpr std::string_view PLACEHOLDER_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Veloran Kestrava</title></head>"
    "<body><h1>Veloran Kestrava</h1></body></html>";

// Serves the application's pages until the embedded asset table answers them.
fw::gtk::PageResource placeholder_page(std::string_view path) {
  fw::gtk::PageResource resource;
  if (path != "/" && path != "/index.html") return resource;
  resource.status = 200;
  resource.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  resource.body.assign(PLACEHOLDER_PAGE.begin(), PLACEHOLDER_PAGE.end());
  return resource;
}

}  // namespace

std::unique_ptr<fw::Backend> platform_backend(const fw::Context& context) {
  fw::gtk::GtkBackendOptions options;
  options.resources = placeholder_page;
  // Without an application-data folder the page data stays in memory; the setup hook reports the
  // missing folder itself.
  if (auto dir = fw::app_data_dir(context.identifier)) options.data_dir = *dir / WEBVIEW_DATA_FOLDER;
  return std::make_unique<fw::gtk::GtkBackend>(std::move(options));
}

}  // namespace vl::shell
