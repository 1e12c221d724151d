/*
 * Assembles the compiled configuration from literals, the limits header and the deployment
 * constants. Small helpers turn hosts and domains into policy sources, main_window fills the
 * single window record, and policy_directives lists the content security policy that
 * content_security_policy later joins into text. build_compiled_config is the only entry that can
 * fail, and only if the development address does not pass parse_url.
 */
#include "vl/shell/config/compiled_config.hpp"

#include "limits.hpp"
#include "vl/base/try.hpp"
#include "vl/fw/windows.hpp"
#include "vl/shell/config/deployment.hpp"
#include "vl/whatsapp/pinned.hpp"

namespace vl::shell {
namespace {

std::string https(std::string_view host) { return "https://" + std::string(host); }
std::string wss(std::string_view host) { return "wss://" + std::string(host); }
std::string https_any(std::string_view domain) { return "https://*." + std::string(domain); }
std::string wss_any(std::string_view domain) { return "wss://*." + std::string(domain); }

WindowSettings main_window() {
  using namespace config_limits;
  WindowSettings w;
  w.label = std::string(fw::MAIN_WINDOW_LABEL);
  w.create = true;
  w.url = "index.html";
  w.title = "Veloran Kestrava";
  w.width = MAIN_WINDOW_WIDTH;
  w.height = MAIN_WINDOW_HEIGHT;
  w.min_width = MAIN_WINDOW_MIN_WIDTH;
  w.min_height = MAIN_WINDOW_MIN_HEIGHT;
  w.center = true;
  w.theme = Theme::Dark;  // whatever the system appearance
  // Everything else keeps the record's defaults: resizable, decorated, visible and focused,
  // shadowed, standard title bar, drag and drop on, zoom shortcuts and extensions off.
  return w;
}

// The directive order here is the order of the policy text and of the cspDirectives list in the
// JSON form; each directive's sources also keep the order they are listed in.
std::vector<CspDirective> policy_directives() {
  using namespace deployment;
  return {
      {"default-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'", https(FONT_CSS_HOST)}},
      {"font-src", {"'self'", https(FONT_FILES_HOST)}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", https(API_HOST), wss(API_HOST), https(UPDATE_HOST_2),
        https(FONT_CSS_HOST), https(FONT_FILES_HOST), https_any(RTC_DOMAIN), wss_any(RTC_DOMAIN),
        https_any(CALL1_DOMAIN), wss_any(CALL1_DOMAIN), https_any(CALL2_DOMAIN), wss_any(CALL2_DOMAIN)}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"media-src", {"'self'", "blob:", https_any(RTC_DOMAIN), https_any(CALL1_DOMAIN)}},
      {"worker-src", {"'self'", "blob:"}},
      {"frame-src", {"'self'", "http://localhost:3344", https(STUDIO_HOST)}},
      {"frame-ancestors", {"'none'"}},
      {"form-action", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"object-src", {"'none'"}},
  };
}

}  // namespace

// Directives are separated by "; " and each source gets one space before it, so {default-src:
// 'none'}, {script-src: 'self'} gives "default-src 'none'; script-src 'self'". A directive with no
// sources is written as its bare name, and an empty list gives an empty string.
std::string content_security_policy(const SecuritySettings& security) {
  std::string out;
  for (const CspDirective& d : security.csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::expected<CompiledConfig, std::string> build_compiled_config() {
  using namespace config_limits;
  CompiledConfig c;
  c.product_name = "Veloran Kestrava";
  c.version = "0.11.18";
  c.identifier = std::string(deployment::IDENTIFIER);

  c.windows.push_back(main_window());

  c.security.csp = policy_directives();

  auto dev_url = VL_TRY(parse_url("http://localhost:5273/"));
  c.build.dev_url = std::move(dev_url);
  c.build.frontend_dist = "../dist";

  c.bundle.icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png",  "icons/icon.ico",  "icons/icon.icns"};
  c.bundle.external_binaries = {"binaries/vl-engine", "binaries/vl-whatsapp-connector"};
  c.bundle.macos_minimum_system_version = "10.13";
  c.bundle.dmg_window_width = DMG_WINDOW_WIDTH;
  c.bundle.dmg_window_height = DMG_WINDOW_HEIGHT;
  c.bundle.dmg_app_x = DMG_APP_X;
  c.bundle.dmg_app_y = DMG_APP_Y;
  c.bundle.dmg_applications_x = DMG_APPLICATIONS_X;
  c.bundle.dmg_applications_y = DMG_APPLICATIONS_Y;

  c.browser_archive_sha256 = std::string(whatsapp::PINNED_CONNECTOR.browser_archive_sha256);

  // The child-process plugin's open command, with its standard address check.
  c.plugins["shell"] = json::object({{"open", true}});
  // The map orders its keys, so "shell" comes before "updater" wherever the map is iterated; the
  // two update endpoints keep the order written here.
  c.plugins["updater"] = json::object({{"endpoints", json::array({https(deployment::UPDATE_HOST_1) + "/latest.json",
                                                                  https(deployment::UPDATE_HOST_2) + "/latest.json"})},
                                       {"pubkey", deployment::UPDATE_PUBKEY}});
  return c;
}

}  // namespace vl::shell
