#pragma once
// The connector build this host was made for. The launch accepts a runtime manifest only when it
// carries exactly these values, and a connector's HELLO only when it announces the same protocol,
// versions and capabilities. They are the contract with the connector bundle and stay byte for byte
// as that bundle writes them, its platform, architecture and browser path included.
#include <array>
#include <cstdint>
#include <string_view>

#include "vl/whatsapp/browser_archive.hpp"

namespace vl::whatsapp {

struct PinnedConnector {
  std::uint64_t protocol_version;
  std::string_view connector_version;
  std::string_view whatsapp_web_js_version;
  std::string_view puppeteer_version;
  // In this order; another order, a missing, extra or repeated entry is a different connector.
  std::array<std::string_view, 5> capabilities;
  std::string_view browser_revision;
  std::string_view browser_version;
  // The SHA-256 of the browser archive the bundle was made from, as 64 lower-case hexadecimal
  // characters: compiled in from the build's settings, since each release ships its own archive.
  std::string_view browser_archive_sha256;
  // From the connector's folder to the browser executable it drives.
  std::string_view relative_browser_executable;
  std::string_view platform;
  std::string_view architecture;
};

inline constexpr PinnedConnector PINNED_CONNECTOR{
    .protocol_version = 1,
    .connector_version = "0.1.0",
    .whatsapp_web_js_version = "1.34.7",
    .puppeteer_version = "24.38.0",
    .capabilities = {"qr_pairing", "paged_sync", "live_message_deltas", "ordered_send", "profile_erasure"},
    .browser_revision = "1582197",
    .browser_version = "146.0.7680.31",
    .browser_archive_sha256 = COMPILED_BROWSER_ARCHIVE_SHA256,
    .relative_browser_executable =
        "../whatsapp-browser/chrome-mac-x64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
    .platform = "darwin",
    .architecture = "x64",
};
static_assert(PINNED_CONNECTOR.relative_browser_executable.size() == 105);

}  // namespace vl::whatsapp
