/*
 * Checks the configuration compiled into the shell: window settings, content-security-policy text,
 * build, bundle and plugin settings, extra certificate roots and the update public key. The
 * package info, the version and URL parsers, the built-in window icon and the JSON writer are also
 * covered. The config() helper builds the compiled configuration once per test and unwraps it. The
 * deployment constants are joined into expected strings through d(). The last test reads the
 * written JSON back and writes it again to prove the output has a single compact form.
 */
#include "vl/crypto/base64.hpp"
#include "vl/fw/http/tls.hpp"
#include "vl/json/reader.hpp"
#include "vl/shell/config/config_json.hpp"
#include "vl/shell/config/deployment.hpp"
#include "vl/shell/config/package_info.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vl::shell {
namespace {

// Records a failure with the builder's error text when building fails, then returns the built
// value.
CompiledConfig config() {
  auto c = build_compiled_config();
  EXPECT_TRUE(c) << c.error();
  return *c;
}

// Deployment constants are string views, and copying one into a std::string lets it join the
// expected strings with operator+.
std::string d(std::string_view v) { return std::string(v); }

TEST(CompiledConfig, IdentityAndTheOneMainWindow) {
  const CompiledConfig c = config();
  EXPECT_EQ(c.product_name, "Veloran Kestrava");
  EXPECT_EQ(c.version, "0.11.18");
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_EQ(c.identifier, deployment::IDENTIFIER);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Veloran Kestrava");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1100);
  EXPECT_EQ(w.min_height, 720);
  // These optional fields are unset: there is no maximum size and no fixed position, and the
  // window is placed by centring instead.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.theme, Theme::Dark);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible && w.focus &&
              w.focusable && w.shadow && w.drag_drop_enabled && w.allow_link_preview && w.general_autofill_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar || w.accept_first_mouse ||
               w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.javascript_disabled || w.incognito ||
               w.hidden_title);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Visible);
  EXPECT_FALSE(w.devtools || w.user_agent || w.background_color || w.proxy_url || w.parent);
}

TEST(CompiledConfig, PolicyTextInDirectiveOrderWithTheDeploymentHosts) {
  using namespace deployment;
  const CompiledConfig c = config();
  // connect-src lists 14 sources: 'self', ipc:, the local IPC origin, https and wss for the API
  // host, the second update host, two font hosts, and https plus wss wildcards for three domains.
  // Only UPDATE_HOST_2 appears here, not UPDATE_HOST_1.
  const std::string expected =
      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline' https://" + d(FONT_CSS_HOST) +
      "; font-src 'self' https://" + d(FONT_FILES_HOST) + "; connect-src 'self' ipc: http://ipc.localhost https://" +
      d(API_HOST) + " wss://" + d(API_HOST) + " https://" + d(UPDATE_HOST_2) + " https://" + d(FONT_CSS_HOST) +
      " https://" + d(FONT_FILES_HOST) + " https://*." + d(RTC_DOMAIN) + " wss://*." + d(RTC_DOMAIN) + " https://*." +
      d(CALL1_DOMAIN) + " wss://*." + d(CALL1_DOMAIN) + " https://*." + d(CALL2_DOMAIN) + " wss://*." +
      d(CALL2_DOMAIN) + "; img-src 'self' data: blob:; media-src 'self' blob: https://*." + d(RTC_DOMAIN) +
      " https://*." + d(CALL1_DOMAIN) + "; worker-src 'self' blob:; frame-src 'self' http://localhost:3344 https://" +
      d(STUDIO_HOST) + "; frame-ancestors 'none'; form-action 'none'; base-uri 'none'; object-src 'none'";
  // The policy text is built from the directive list: directives are joined by "; ", and each name
  // is followed by its space-separated sources.
  const std::string policy = content_security_policy(c.security);
  EXPECT_EQ(policy, expected);
  EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'self'"));
  EXPECT_TRUE(policy.ends_with("object-src 'none'"));
  // 13 directives, from default-src through object-src, with connect-src fifth at index 4.
  ASSERT_EQ(c.security.csp.size(), 13u);
  EXPECT_EQ(c.security.csp[4].name, "connect-src");
  EXPECT_EQ(c.security.csp[4].sources.size(), 14u);
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_TRUE(c.security.policy_modification_allowed);
  EXPECT_FALSE(c.security.freeze_prototype || c.security.asset_protocol_enabled);
  EXPECT_TRUE(c.security.asset_protocol_scope.empty() && c.security.capabilities.empty());
}

TEST(CompiledConfig, BuildPackagingAndPluginSettings) {
  const CompiledConfig c = config();
  // The dev URL keeps its text and is also split into host, port and path.
  EXPECT_EQ(c.build.dev_url.text, "http://localhost:5273/");
  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 5273);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_FALSE(c.build.remove_unused_commands);
  EXPECT_EQ(c.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.png", "icons/icon.ico", "icons/icon.icns"}));
  EXPECT_EQ(c.bundle.external_binaries,
            (std::vector<std::string>{"binaries/vl-engine", "binaries/vl-whatsapp-connector"}));
  EXPECT_EQ(c.bundle.macos_minimum_system_version, "10.13");

  // Only the shell and updater plugins are configured. The updater entry holds exactly two keys:
  // two endpoint URLs and the public key.
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins.at("shell"), json::object({{"open", true}}));
  const json::Value& updater = c.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater["endpoints"].size(), 2u);
  EXPECT_EQ(updater["endpoints"][0], "https://" + d(deployment::UPDATE_HOST_1) + "/latest.json");
  EXPECT_EQ(updater["endpoints"][1], "https://" + d(deployment::UPDATE_HOST_2) + "/latest.json");
  EXPECT_EQ(updater["pubkey"], d(deployment::UPDATE_PUBKEY));
}

// What the build compiled in is what the HTTPS clients will take: certificates only, at least one
// when a file was named (the default build names none).
TEST(CompiledConfig, ExtraRootsAreCertificatesTheClientsAccept) {
  auto roots = fw::http::TrustRoots::from_pem(deployment::EXTRA_CA_PEM);
  ASSERT_TRUE(roots.has_value()) << roots.error();
  // An empty PEM still parses, yielding no roots. A non-empty one must yield at least one
  // certificate.
  EXPECT_EQ(roots->empty(), deployment::EXTRA_CA_PEM.empty());
  EXPECT_EQ(deployment::EXTRA_CA_PEM.find('\0'), std::string_view::npos);
}

TEST(CompiledConfig, UpdateKeyIsAMinisignEd25519PublicKeyText) {
  const std::string key = d(deployment::UPDATE_PUBKEY);
  // 152 base64 characters with no padding decode to 152 / 4 * 3 = 114 bytes of text. That text is
  // two 56-character lines, each ending in a newline, at offsets 56 and 113.
  ASSERT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find('='), std::string::npos);
  const std::string text = crypto::decode_base64_text(key).value_or("");
  ASSERT_EQ(text.size(), 114u);
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  const std::string comment = text.substr(0, 56), record_b64 = text.substr(57, 56);
  // The first newline is at 56, so the comment line holds no embedded newline.
  EXPECT_EQ(text.find('\n'), 56u);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;

  const auto record = crypto::decode_base64(record_b64).value_or(std::vector<std::uint8_t>{});
  // The second line decodes to 2 + 8 + 32 = 42 bytes: the algorithm tag "Ed", an 8-byte key id and
  // a 32-byte key.
  ASSERT_EQ(record.size(), 42u);
  EXPECT_EQ(record[0], 'E');
  EXPECT_EQ(record[1], 'd');
  std::uint64_t id = 0;
  // The id is read from byte 9 down to byte 2, so byte 2 ends up as the least significant byte
  // (little-endian). For example, bytes 01 00 00 00 00 00 00 00 give id 1.
  for (int i = 9; i >= 2; --i) id = (id << 8) | record[static_cast<std::size_t>(i)];
  char hex[17];
  // 16 uppercase hex digits plus the terminator fill the 17-byte buffer. For id 1 this gives
  // "0000000000000001", which the comment line must end with.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
  EXPECT_TRUE(comment.ends_with(hex)) << comment << " vs " << hex;

  // Bytes 10 to 41 are handed to OpenSSL as a raw Ed25519 public key. A non-null result means it
  // accepts them as one.
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, record.data() + 10, 32);
  EXPECT_NE(pk, nullptr);
  EVP_PKEY_free(pk);
}

TEST(PackageInfo, ValuesAndParsedVersion) {
  auto info = build_package_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Veloran Kestrava");
  EXPECT_EQ(info->version.major, 0u);
  EXPECT_EQ(info->version.minor, 11u);
  EXPECT_EQ(info->version.patch, 18u);
  // The version carries no pre-release or build part.
  EXPECT_TRUE(info->version.pre_release.empty() && info->version.build.empty());
  EXPECT_EQ(info->authors, "Veloran");
  // The description contains an em dash, written as its three UTF-8 bytes.
  EXPECT_EQ(info->description,
            "Veloran Kestrava \xE2\x80\x94 native desktop shell for the professional "
            "Vedic-astrology app.");
  EXPECT_EQ(info->package_name, "veloran-kestrava");
}

TEST(SemVer, AcceptsTheStandardFormOnly) {
  struct Case {
    std::string_view text;
    bool ok;
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string_view pre = {}, build = {};
  };
  // The largest uint64 value is accepted as a major number, and one more is rejected as overflow.
  // A leading zero is rejected in the numeric core and in a numeric pre-release identifier, but
  // allowed in build metadata. Empty parts, a missing or extra number, a "v" prefix and leading
  // whitespace are all rejected.
  const Case cases[] = {
      {"0.11.18", true, 0, 11, 18, "", ""},
      {"1.2.3-rc.1+build.5", true, 1, 2, 3, "rc.1", "build.5"},
      {"1.2.3+001", true, 1, 2, 3, "", "001"},  // build identifiers may lead with zero
      {"18446744073709551615.0.0", true, 18446744073709551615ULL, 0, 0, "", ""},
      {"18446744073709551616.0.0", false},
      {"01.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3-", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"v1.2.3", false},
      {"1.2.x", false},
      {"", false},
      {" 1.2.3", false},
  };
  for (const Case& c : cases) {
    const auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    // Rejected cases leave their numeric fields at the default zero, so only accepted ones are
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
}

TEST(Url, ParsesHttpAddresses) {
  const auto a = parse_url("https://api.example:8443/v1/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "api.example");
  EXPECT_EQ(a->port, 8443);
  EXPECT_EQ(a->path, "/v1/x");
  const auto b = parse_url("http://localhost");
  ASSERT_TRUE(b);
  // A URL with no path is stored with "/" appended to its text.
  EXPECT_EQ(b->text, "http://localhost/");
  // Each of these is rejected: a missing scheme, a non-http scheme, an empty host, port 0, a port
  // above 65535, a non-numeric port, or a space in the host or path.
  for (std::string_view bad : {"localhost:5273", "ftp://x/", "http://:80/", "http://h:0/", "http://h:65536/",
                               "http://h:x/", "http://h o/", "http://h/a b"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(WindowIcon, OurOwn32By32Emblem) {
  const auto icon = default_window_icon();
  // 32 × 32 pixels × 4 channels = 4096 bytes, with alpha as channel 3.
  ASSERT_EQ(icon.size(), 4096u);
  // Rows are stored one after another. For example, pixel (16,16) alpha sits at (16 × 32 + 16) × 4
  // + 3 = 2115.
  auto px = [&](int x, int y, int k) { return icon[static_cast<std::size_t>((y * 32 + x) * 4 + k)]; };
  EXPECT_EQ(px(0, 0, 3), 0);  // transparent corners
  EXPECT_EQ(px(31, 31, 3), 0);
  EXPECT_EQ(px(16, 16, 3), 255);  // opaque centre
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(px(x, y, k), px(31 - x, y, k)) << x << "," << y;  // mirror-symmetric
        // Swapping x and y must give the same byte, so the icon is also symmetric about its
        // diagonal.
        ASSERT_EQ(px(x, y, k), px(y, x, k)) << x << "," << y;
      }
}

TEST(ConfigJson, WritesTheWholeConfigurationCompactly) {
  const CompiledConfig c = config();
  const auto package = build_package_info();
  ASSERT_TRUE(package);
  const auto text = config_json(c, *package);
  ASSERT_TRUE(text);
  // The writer's output must parse as JSON. Window sizes come back as unsigned numbers, and the
  // theme as lower-case text.
  const auto v = json::read_json(*text);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)["productName"], "Veloran Kestrava");
  EXPECT_EQ((*v)["identifier"], d(deployment::IDENTIFIER));
  EXPECT_EQ((*v)["version"], "0.11.18");
  EXPECT_EQ((*v)["windows"].size(), 1u);
  EXPECT_EQ((*v)["windows"][0]["width"], 1440u);
  EXPECT_EQ((*v)["windows"][0]["minHeight"], 720u);
  EXPECT_EQ((*v)["windows"][0]["theme"], "dark");
  // The security object carries both the joined policy text and the 13 separate directives.
  EXPECT_EQ((*v)["security"]["csp"], content_security_policy(c.security));
  EXPECT_EQ((*v)["security"]["cspDirectives"].size(), 13u);
  EXPECT_EQ((*v)["build"]["devUrl"], "http://localhost:5273/");
  EXPECT_EQ((*v)["plugins"].size(), 2u);
  EXPECT_EQ((*v)["plugins"]["updater"]["pubkey"], d(deployment::UPDATE_PUBKEY));
  // The package info is nested under "package", with the version split into numeric parts.
  EXPECT_EQ((*v)["package"]["version"]["minor"], 11u);
  // Reading it back and writing again gives the same bytes: one compact form, keys in order.
  EXPECT_EQ(json::encode_json_value(*v).value(), *text);
}

}  // namespace
}  // namespace vl::shell
