#pragma once
// The application's configuration: every value is a constant compiled into the executable; no
// configuration file is read. Deployment values (identifier, hosts, release key) come from the
// build's settings.
#include "vl/fw/semver.hpp"
#include "vl/fw/windows.hpp"
#include "vl/json/value.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

// The package version is a semantic version of the framework's kind, so the updater compares it
// with a manifest's without knowing the shell.
using fw::parse_semver;
using fw::SemVer;

// An absolute http(s) address, kept with its text as given.
struct Url {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // at least "/"
};
std::expected<Url, std::string> parse_url(std::string_view text);

// The windows are described by the framework's own record, so they reach it as configured.
using fw::Theme;
using fw::TitleBarStyle;
using fw::WindowSettings;

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct SecuritySettings {
  std::vector<CspDirective> csp;       // in this order
  std::optional<std::string> dev_csp;  // none
  // The asset server may add script hashes and nonces to every directive of the policy.
  bool policy_modification_allowed = true;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;  // none: the permission table stands on its own
  bool extra_headers = false;
};

struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
  std::vector<std::string> features;
  bool remove_unused_commands = false;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  std::string macos_minimum_system_version;
  int dmg_window_width = 0, dmg_window_height = 0;
  int dmg_app_x = 0, dmg_app_y = 0;
  int dmg_applications_x = 0, dmg_applications_y = 0;
};

struct CompiledConfig {
  std::string product_name;
  std::optional<std::string> main_binary_name;  // none: the executable keeps its build name
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool macos_private_api = false;
  bool with_global_script = false;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, json::Document> plugins;  // exactly "shell" and "updater"
  // The SHA-256 of the messaging connector's browser archive that its runtime manifest must name
  // (64 lower-case hexadecimal characters; the build's setting).
  std::string browser_archive_sha256;
};

// Assembles the configuration. Fails only if a constant does not parse (it does not).
std::expected<CompiledConfig, std::string> build_compiled_config();

// The policy text: directives in order joined by "; ", each its name and " " + source per source.
std::string content_security_policy(const SecuritySettings& security);

}  // namespace vl::shell
