#pragma once
// Update manifests: what an update endpoint answers, read strictly, and the check's answer to the
// page. A manifest is
//   {"version": "<semantic version>", "notes": "<text>", "pub_date": "<text>",
//    "platforms": {"linux-x86_64": {"url": "<address>", "signature": "<base64>"}, ...}}
// with "notes" and "pub_date" optional (absent or null) and no other member; every platform entry
// holds exactly "url" and "signature", and this build's own platform must be there.
#include "vl/fw/semver.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vl::fw::updater {

// The manifest entry this build installs.
inline constexpr std::string_view PLATFORM = "linux-x86_64";

struct Manifest {
  std::string version_text;  // as the manifest writes it
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the archive of PLATFORM
  std::string signature;  // base64 of its signature text, checked when the archive is verified
};

// Reads a manifest of at most limits::MANIFEST_MAX_BYTES. The reason says what is wrong without
// quoting the manifest.
std::expected<Manifest, std::string> read_manifest(std::string_view bytes, std::string_view platform = PLATFORM);

// True when the manifest's version ranks strictly above `current` (build metadata aside).
bool offers_newer(const Manifest& manifest, const SemVer& current) noexcept;

// The check's answer as JSON text: null when the manifest offers nothing newer than `current`,
// else {"version","currentVersion","notes","pubDate"} in this order (absent texts as null).
// `current_text` is the package version as the application writes it.
std::string check_answer(const Manifest& manifest, const SemVer& current, std::string_view current_text);

}  // namespace vl::fw::updater
